// The hash of the embedded vocabulary's table. tools/gen_vocab_blob.py
// computes the same function when it builds the table; both must agree bit
// for bit: the length, then each 8-byte little-endian word (the last one
// zero-padded), mixed by multiply and xor-shift.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bytes.h"

namespace zx::tokenizer {

using bytes::load32;
using bytes::load64;
using bytes::load_short;

namespace hash_detail {
inline constexpr std::uint64_t kLen = 0x9E3779B97F4A7C15ull;
inline constexpr std::uint64_t kMix = 0xBF58476D1CE4E5B9ull;
inline constexpr std::uint64_t kFin = 0x94D049BB133111EBull;

inline std::uint64_t mix(std::uint64_t h, std::uint64_t word) {
  h = (h ^ word) * kMix;
  return h ^ (h >> 31);
}

inline std::uint64_t finish(std::uint64_t h) {
  h ^= h >> 29;
  h *= kFin;
  return h ^ (h >> 32);
}
}  // namespace hash_detail

// byte_hash of 1 to 8 bytes whose zero-padded little-endian word is `word`.
inline std::uint64_t short_hash(std::uint64_t word, std::size_t n) {
  using namespace hash_detail;
  return finish(mix(n * kLen, word));
}

inline std::uint64_t byte_hash(const unsigned char* p, std::size_t n) {
  using namespace hash_detail;
  std::uint64_t h = n * kLen;
  if (n < 8) {
    if (n > 0) h = mix(h, load_short(p, n));
  } else {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) h = mix(h, load64(p + i));
    // The tail: the last 8 bytes shifted so only the unread ones remain.
    if (i < n) h = mix(h, load64(p + n - 8) >> (8 * (8 - (n - i))));
  }
  return finish(h);
}

}  // namespace zx::tokenizer
