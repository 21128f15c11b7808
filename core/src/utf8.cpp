// The fast whole-text UTF-8 check: AVX2 blocks where the processor has
// them, the portable check elsewhere and for short texts.
#include "utf8.h"

#include <cstdint>
#include <cstring>

#include "cpu.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zx::utf8 {

#if defined(__x86_64__)
namespace {

// The vector check classifies each byte with its predecessors through three
// 16-entry tables indexed by nibbles (the first byte's high and low nibble,
// the second byte's high nibble); each table entry is a set of error kinds,
// and a pair of bytes is wrong when all three agree on one. Third and fourth
// bytes of long sequences must be continuation bytes, which the tables mark
// as two continuations in a row. Errors of a whole text are OR-ed together.
struct Tables {
  __m256i b1h, b1l, b2h, max_at_end;
};

ZX_TARGET_AVX2 inline void check_block(const Tables& t, __m256i input, __m256i& error, __m256i& prev,
                                       __m256i& prev_incomplete) {
  const __m256i low_nibble = _mm256_set1_epi8(0x0F);
  if (_mm256_movemask_epi8(input) == 0) {  // ASCII: only an unfinished sequence before it is wrong
    error = _mm256_or_si256(error, prev_incomplete);
    prev = input;
    prev_incomplete = _mm256_setzero_si256();
    return;
  }
  // prev1..3: the input shifted right by 1..3 bytes, with the previous block's last bytes.
  const __m256i carried = _mm256_permute2x128_si256(prev, input, 0x21);
  const __m256i prev1 = _mm256_alignr_epi8(input, carried, 15);
  const __m256i prev2 = _mm256_alignr_epi8(input, carried, 14);
  const __m256i prev3 = _mm256_alignr_epi8(input, carried, 13);
  const __m256i b1h = _mm256_shuffle_epi8(t.b1h, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), low_nibble));
  const __m256i b1l = _mm256_shuffle_epi8(t.b1l, _mm256_and_si256(prev1, low_nibble));
  const __m256i b2h = _mm256_shuffle_epi8(t.b2h, _mm256_and_si256(_mm256_srli_epi16(input, 4), low_nibble));
  const __m256i special = _mm256_and_si256(_mm256_and_si256(b1h, b1l), b2h);
  const __m256i third = _mm256_subs_epu8(prev2, _mm256_set1_epi8((char)(0xE0 - 0x80)));
  const __m256i fourth = _mm256_subs_epu8(prev3, _mm256_set1_epi8((char)(0xF0 - 0x80)));
  const __m256i must23 = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8((char)0x80));
  error = _mm256_or_si256(error, _mm256_xor_si256(must23, special));
  prev = input;
  prev_incomplete = _mm256_subs_epu8(input, t.max_at_end);
}

ZX_TARGET_AVX2 bool valid_avx2(const unsigned char* p, std::size_t n) {
  constexpr std::uint8_t TOO_SHORT = 1 << 0, TOO_LONG = 1 << 1, OVERLONG_3 = 1 << 2, TOO_LARGE = 1 << 3,
                         SURROGATE = 1 << 4, OVERLONG_2 = 1 << 5, TOO_LARGE_1000 = 1 << 6, OVERLONG_4 = 1 << 6,
                         TWO_CONTS = 1 << 7, CARRY = TOO_SHORT | TOO_LONG | TWO_CONTS;
  // clang-format off
  alignas(32) static constexpr std::uint8_t kByte1High[32] = {
      TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TWO_CONTS, TWO_CONTS, TWO_CONTS,
      TWO_CONTS, TOO_SHORT | OVERLONG_2, TOO_SHORT, TOO_SHORT | OVERLONG_3 | SURROGATE,
      TOO_SHORT | TOO_LARGE | TOO_LARGE_1000 | OVERLONG_4,
      TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TWO_CONTS, TWO_CONTS, TWO_CONTS,
      TWO_CONTS, TOO_SHORT | OVERLONG_2, TOO_SHORT, TOO_SHORT | OVERLONG_3 | SURROGATE,
      TOO_SHORT | TOO_LARGE | TOO_LARGE_1000 | OVERLONG_4};
  alignas(32) static constexpr std::uint8_t kByte1Low[32] = {
      CARRY | OVERLONG_3 | OVERLONG_2 | OVERLONG_4, CARRY | OVERLONG_2, CARRY, CARRY, CARRY | TOO_LARGE,
      CARRY | TOO_LARGE | TOO_LARGE_1000, CARRY | TOO_LARGE | TOO_LARGE_1000, CARRY | TOO_LARGE | TOO_LARGE_1000,
      CARRY | TOO_LARGE | TOO_LARGE_1000, CARRY | TOO_LARGE | TOO_LARGE_1000, CARRY | TOO_LARGE | TOO_LARGE_1000,
      CARRY | TOO_LARGE | TOO_LARGE_1000, CARRY | TOO_LARGE | TOO_LARGE_1000,
      CARRY | TOO_LARGE | TOO_LARGE_1000 | SURROGATE, CARRY | TOO_LARGE | TOO_LARGE_1000,
      CARRY | TOO_LARGE | TOO_LARGE_1000,
      CARRY | OVERLONG_3 | OVERLONG_2 | OVERLONG_4, CARRY | OVERLONG_2, CARRY, CARRY, CARRY | TOO_LARGE,
      CARRY | TOO_LARGE | TOO_LARGE_1000, CARRY | TOO_LARGE | TOO_LARGE_1000, CARRY | TOO_LARGE | TOO_LARGE_1000,
      CARRY | TOO_LARGE | TOO_LARGE_1000, CARRY | TOO_LARGE | TOO_LARGE_1000, CARRY | TOO_LARGE | TOO_LARGE_1000,
      CARRY | TOO_LARGE | TOO_LARGE_1000, CARRY | TOO_LARGE | TOO_LARGE_1000,
      CARRY | TOO_LARGE | TOO_LARGE_1000 | SURROGATE, CARRY | TOO_LARGE | TOO_LARGE_1000,
      CARRY | TOO_LARGE | TOO_LARGE_1000};
  alignas(32) static constexpr std::uint8_t kByte2High[32] = {
      TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT,
      TOO_LONG | OVERLONG_2 | TWO_CONTS | OVERLONG_3 | TOO_LARGE_1000 | OVERLONG_4,
      TOO_LONG | OVERLONG_2 | TWO_CONTS | OVERLONG_3 | TOO_LARGE,
      TOO_LONG | OVERLONG_2 | TWO_CONTS | SURROGATE | TOO_LARGE, TOO_LONG | OVERLONG_2 | TWO_CONTS | SURROGATE | TOO_LARGE,
      TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT,
      TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT,
      TOO_LONG | OVERLONG_2 | TWO_CONTS | OVERLONG_3 | TOO_LARGE_1000 | OVERLONG_4,
      TOO_LONG | OVERLONG_2 | TWO_CONTS | OVERLONG_3 | TOO_LARGE,
      TOO_LONG | OVERLONG_2 | TWO_CONTS | SURROGATE | TOO_LARGE, TOO_LONG | OVERLONG_2 | TWO_CONTS | SURROGATE | TOO_LARGE,
      TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT};
  // clang-format on
  __m256i error = _mm256_setzero_si256();
  __m256i prev = _mm256_setzero_si256();
  __m256i prev_incomplete = _mm256_setzero_si256();
  // For the last block, bytes at the end may not start a sequence needing more.
  const __m256i max_at_end =
      _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                       -1, -1, -1, -1, -1, (char)(0xF0 - 1), (char)(0xE0 - 1), (char)(0xC0 - 1));
  const Tables t{_mm256_load_si256(reinterpret_cast<const __m256i*>(kByte1High)),
                 _mm256_load_si256(reinterpret_cast<const __m256i*>(kByte1Low)),
                 _mm256_load_si256(reinterpret_cast<const __m256i*>(kByte2High)), max_at_end};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    check_block(t, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)), error, prev, prev_incomplete);
  }
  if (i < n) {
    unsigned char tail[32] = {};
    std::memcpy(tail, p + i, n - i);
    check_block(t, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tail)), error, prev, prev_incomplete);
  }
  error = _mm256_or_si256(error, prev_incomplete);
  return _mm256_testz_si256(error, error);
}

}  // namespace

bool is_valid(const unsigned char* p, std::size_t n) {
  if (n >= 64 && cpu::use_avx2()) return valid_avx2(p, n);
  return is_valid_scalar(p, n);
}

#else  // no x86-64 vector path: the scalar check

bool is_valid(const unsigned char* p, std::size_t n) { return is_valid_scalar(p, n); }

#endif

}  // namespace zx::utf8
