// Reading a decimal number with few digits exactly, without the general
// algorithm: when the digits form an integer m <= 2^53 and the power of ten
// p is within 10^+-22, both are exact doubles and one multiplication or
// division by 10^p rounds the true value correctly.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace zx::detail {

// The powers of ten that are exact doubles.
inline constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                               1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The number of digits (0 to 8) that the 8 bytes at p start with, and in
// `value` the integer those digits spell. The bytes are taken as one word:
// the digits are shifted to the top, below them come zeros, and three
// multiplications fold the eight byte values into one number.
inline int read_digits8(const char* p, std::uint64_t& value) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  // Zero for a digit byte: its high nibble is 3, and still 3 after adding 6.
  // A carry out of a byte only reaches the bytes after it, past the first
  // non-digit, so the lowest nonzero byte is always the first non-digit.
  const std::uint64_t not_digit =
      ((w & 0xF0F0F0F0F0F0F0F0ULL) | (((w + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) >> 4)) ^
      0x3333333333333333ULL;
  const int n = not_digit == 0 ? 8 : std::countr_zero(not_digit) >> 3;
  if (n == 0) {
    value = 0;
    return 0;
  }
  std::uint64_t v = (w - 0x3030303030303030ULL) << (8 * (8 - n));
  v = v * 10 + (v >> 8);
  v = (((v & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
       (((v >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
      32;
  value = v;
  return n;
}

// Reads the run of digits at [p, end) into m (m * 10^n + the digits, modulo
// 2^64) and adds their number to `count`; returns the end of the run.
[[gnu::always_inline]] inline const char* read_digit_run(const char* p, const char* end, std::uint64_t& m, int& count) {
  static constexpr std::uint64_t kScale[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
  while (end - p >= 8) {
    std::uint64_t v;
    const int n = read_digits8(p, v);
    m = m * kScale[n] + v;
    count += n;
    p += n;
    if (n < 8) return p;
  }
  for (; p < end && static_cast<unsigned>(static_cast<unsigned char>(*p) - '0') < 10; ++p, ++count) {
    m = m * 10 + static_cast<unsigned>(static_cast<unsigned char>(*p) - '0');
  }
  return p;
}

// Text of the form [-]D+[.D+][(e|E)[+|-]D+], wholly in [p, end). False when
// the text has another form or too many digits; the caller then reads it the
// general way.
inline bool read_short_decimal(const char* p, const char* end, double& out) {
  auto digit = [](char c) { return static_cast<unsigned>(static_cast<unsigned char>(c) - '0'); };
  const bool negative = p < end && *p == '-';
  if (negative) ++p;
  std::uint64_t m = 0;
  int digits = 0;
  const char* first = p;
  p = read_digit_run(p, end, m, digits);
  if (p == first) return false;
  int exp10 = 0;
  if (p < end && *p == '.') {
    const char* frac = ++p;
    p = read_digit_run(p, end, m, digits);
    if (p == frac) return false;
    exp10 = -static_cast<int>(p - frac);
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool negative_exp = false;
    if (p < end && (*p == '+' || *p == '-')) negative_exp = *p++ == '-';
    const char* exp_digits = p;
    int e = 0;
    for (; p < end && digit(*p) < 10 && p - exp_digits < 4; ++p) e = e * 10 + static_cast<int>(digit(*p));
    if (p == exp_digits || p != end) return false;
    exp10 += negative_exp ? -e : e;
  }
  if (p != end || digits > 19 || m > (std::uint64_t{1} << 53) || exp10 < -22 || exp10 > 22) return false;
  double d = static_cast<double>(m);
  d = exp10 < 0 ? d / kExactPowersOfTen[-exp10] : d * kExactPowersOfTen[exp10];
  out = negative ? -d : d;
  return true;
}

}  // namespace zx::detail
