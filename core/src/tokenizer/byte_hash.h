// The hash of the embedded vocabulary's table. tools/gen_vocab_blob.py
// computes the same function when it builds the table; both must agree bit
// for bit: the length, then each 8-byte little-endian word (the last one
// zero-padded), mixed by multiply and xor-shift.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zx::tokenizer {

inline std::uint64_t load64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline std::uint32_t load32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The n < 8 bytes at p as a zero-padded little-endian word, reading only p[0..n).
inline std::uint64_t load_short(const unsigned char* p, std::size_t n) {
  if (n >= 4) {
    // Two overlapping loads; the overlap carries the same bytes in both.
    return load32(p) | static_cast<std::uint64_t>(load32(p + n - 4)) << (8 * (n - 4));
  }
  if (n == 0) return 0;
  return p[0] | static_cast<std::uint64_t>(p[n / 2]) << (8 * (n / 2)) |
         static_cast<std::uint64_t>(p[n - 1]) << (8 * (n - 1));
}

inline std::uint64_t byte_hash(const unsigned char* p, std::size_t n) {
  constexpr std::uint64_t kLen = 0x9E3779B97F4A7C15ull;
  constexpr std::uint64_t kMix = 0xBF58476D1CE4E5B9ull;
  constexpr std::uint64_t kFin = 0x94D049BB133111EBull;
  std::uint64_t h = n * kLen;
  auto mix = [&h](std::uint64_t word) {
    h = (h ^ word) * kMix;
    h ^= h >> 31;
  };
  if (n < 8) {
    if (n > 0) mix(load_short(p, n));
  } else {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) mix(load64(p + i));
    // The tail: the last 8 bytes shifted so only the unread ones remain.
    if (i < n) mix(load64(p + n - 8) >> (8 * (8 - (n - i))));
  }
  h ^= h >> 29;
  h *= kFin;
  return h ^ (h >> 32);
}

}  // namespace zx::tokenizer
