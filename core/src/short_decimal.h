// Reading a decimal number with few digits exactly, without the general
// algorithm: when the digits form an integer m <= 2^53 and the power of ten
// p is within 10^+-22, both are exact doubles and one multiplication or
// division by 10^p rounds the true value correctly.
#pragma once

#include <cstdint>

namespace zx::detail {

// Text of the form [-]D+[.D+][(e|E)[+|-]D+], wholly in [p, end). False when
// the text has another form or too many digits; the caller then reads it the
// general way.
inline bool read_short_decimal(const char* p, const char* end, double& out) {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                      1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  auto digit = [](char c) { return static_cast<unsigned>(static_cast<unsigned char>(c) - '0'); };
  const bool negative = p < end && *p == '-';
  if (negative) ++p;
  std::uint64_t m = 0;
  int digits = 0;
  const char* first = p;
  for (; p < end && digit(*p) < 10; ++p, ++digits) m = m * 10 + digit(*p);
  if (p == first) return false;
  int exp10 = 0;
  if (p < end && *p == '.') {
    const char* frac = ++p;
    for (; p < end && digit(*p) < 10; ++p, ++digits) m = m * 10 + digit(*p);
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
  d = exp10 < 0 ? d / kPow10[-exp10] : d * kPow10[exp10];
  out = negative ? -d : d;
  return true;
}

}  // namespace zx::detail
