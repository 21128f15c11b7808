// Byte primitives shared by the readers, writers and the counter: unaligned
// word loads, the marks of bytes within a 64-bit word, and Bytes16, sixteen
// bytes compared at once. The processor-specific code of these scanners lives
// here alone: SSE2 where the compiler targets it, a portable form elsewhere,
// with the same results.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zx::bytes {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

inline std::uint64_t load64(const void* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

inline std::uint32_t load32(const void* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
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

// Marks (in the high bit of each byte) the bytes of w equal to b. The lowest
// marked byte is always a true match; higher marks may be false positives.
inline std::uint64_t bytes_equal(std::uint64_t w, unsigned char b) {
  const std::uint64_t x = w ^ (kOnes * b);
  return (x - kOnes) & ~x & kHighBits;
}

// Marks the bytes of w below n (n <= 0x80), with the same lowest-match rule.
inline std::uint64_t bytes_below(std::uint64_t w, unsigned char n) { return (w - kOnes * n) & ~w & kHighBits; }

// Whether p[0..n) is all ASCII.
inline bool is_ascii(const unsigned char* p, std::size_t n) {
  std::uint64_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) high |= load64(p + i);
  for (; i < n; ++i) high |= p[i];
  return (high & kHighBits) == 0;
}

// The end of the ASCII prefix of s[i..n), read a word at a time.
inline std::size_t skip_ascii(const unsigned char* s, std::size_t n, std::size_t i) {
  while (i + 16 <= n) {
    if (((load64(s + i) | load64(s + i + 8)) & kHighBits) != 0) break;
    i += 16;
  }
  while (i + 8 <= n && (load64(s + i) & kHighBits) == 0) i += 8;
  while (i < n && s[i] < 0x80) ++i;
  return i;
}

// Sixteen bytes compared at once. Each comparison gives a Bytes16 whose bytes
// are 0xFF where it holds and 0 elsewhere; mask() gathers their high bits,
// bit i for byte i. Scanners load a block, combine comparisons with |, and
// look at the lowest bit of the mask.
class Bytes16 {
 public:
  static Bytes16 load(const void* p) {
#if defined(__SSE2__)
    return Bytes16(_mm_loadu_si128(static_cast<const __m128i*>(p)));
#else
    Bytes16 b;
    std::memcpy(b.v_, p, 16);
    return b;
#endif
  }

  // The bytes equal to c.
  Bytes16 eq(char c) const {
#if defined(__SSE2__)
    return Bytes16(_mm_cmpeq_epi8(v_, _mm_set1_epi8(c)));
#else
    return each([c](unsigned char x) { return x == static_cast<unsigned char>(c); });
#endif
  }

  // The bytes at most c, unsigned.
  Bytes16 at_most(unsigned char c) const {
#if defined(__SSE2__)
    return Bytes16(_mm_cmpeq_epi8(_mm_min_epu8(v_, _mm_set1_epi8(static_cast<char>(c))), v_));
#else
    return each([c](unsigned char x) { return x <= c; });
#endif
  }

  // The bytes from lo to hi, unsigned.
  Bytes16 between(unsigned char lo, unsigned char hi) const {
#if defined(__SSE2__)
    const __m128i offset = _mm_sub_epi8(v_, _mm_set1_epi8(static_cast<char>(lo)));
    return Bytes16(_mm_cmpeq_epi8(_mm_min_epu8(offset, _mm_set1_epi8(static_cast<char>(hi - lo))), offset));
#else
    return each([lo, hi](unsigned char x) { return x >= lo && x <= hi; });
#endif
  }

  // The bytes with bit 5 set: folds "[" onto "{", "]" onto "}" and upper
  // case ASCII letters onto lower case.
  Bytes16 with_bit5() const {
#if defined(__SSE2__)
    return Bytes16(_mm_or_si128(v_, _mm_set1_epi8(0x20)));
#else
    Bytes16 b;
    for (int i = 0; i < 16; ++i) b.v_[i] = static_cast<unsigned char>(v_[i] | 0x20);
    return b;
#endif
  }

  void store(void* p) const {
#if defined(__SSE2__)
    _mm_storeu_si128(static_cast<__m128i*>(p), v_);
#else
    std::memcpy(p, v_, 16);
#endif
  }

  friend Bytes16 operator|(Bytes16 a, Bytes16 b) {
#if defined(__SSE2__)
    return Bytes16(_mm_or_si128(a.v_, b.v_));
#else
    for (int i = 0; i < 16; ++i) a.v_[i] |= b.v_[i];
    return a;
#endif
  }

  // The high bit of each byte, bit i for byte i: for a comparison, the bytes
  // where it holds; for loaded bytes, the non-ASCII ones.
  unsigned mask() const {
#if defined(__SSE2__)
    return static_cast<unsigned>(_mm_movemask_epi8(v_));
#else
    unsigned m = 0;
    for (int i = 0; i < 16; ++i) m |= static_cast<unsigned>(v_[i] >> 7) << i;
    return m;
#endif
  }

 private:
#if defined(__SSE2__)
  explicit Bytes16(__m128i v) : v_(v) {}
  __m128i v_;
#else
  Bytes16() = default;
  template <class Test>
  Bytes16 each(Test test) const {
    Bytes16 b;
    for (int i = 0; i < 16; ++i) b.v_[i] = test(v_[i]) ? 0xFF : 0;
    return b;
  }
  unsigned char v_[16];
#endif
};

// Whether the 16-byte kernels are vector code on this build: scanners that
// have a faster word-at-a-time form use it where they are not.
inline constexpr bool kVectorBytes16 =
#if defined(__SSE2__)
    true;
#else
    false;
#endif

// The first bit set in a nonzero mask, as a byte offset.
inline std::size_t first_marked(unsigned mask) { return static_cast<std::size_t>(std::countr_zero(mask)); }

}  // namespace zx::bytes
