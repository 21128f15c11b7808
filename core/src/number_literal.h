// Number literals as decimal values: whether a double holds a literal's value
// exactly, and whether two literals spell the same value. The JSON value
// model keeps the literal of a number that no double holds (see json.h); the
// JSON and TOON readers decide with these which literals to keep, and value
// equality compares kept literals with them.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

namespace zx::detail {

// A literal of the JSON grammar, [-](0|[1-9]D*)[.D+][(e|E)[+|-]D+], split
// into its parts.
struct DecimalParts {
  bool negative = false;
  std::string_view whole;     // the digits before the point
  std::string_view fraction;  // the digits after it, if any
  std::int64_t exponent = 0;  // saturated far beyond any double's range

  std::size_t digits() const { return whole.size() + fraction.size(); }
  // The i-th digit of whole and fraction together.
  char digit(std::size_t i) const { return i < whole.size() ? whole[i] : fraction[i - whole.size()]; }
};

inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// An exponent's digits so far, `e`, followed by the digit `c`. Exponents past
// 2^58 all count as 2^58: no double comes near them, and neither the next
// step nor sums with digit positions can overflow.
inline std::int64_t saturated_exponent(std::int64_t e, char c) {
  constexpr std::int64_t kSaturated = std::int64_t{1} << 58;
  return std::min(e * 10 + (c - '0'), kSaturated);
}

// False when `s` is not a literal of the JSON grammar.
inline bool split_decimal(std::string_view s, DecimalParts& out) {
  std::size_t i = 0;
  auto digit_run = [&] {
    const std::size_t start = i;
    while (i < s.size() && is_ascii_digit(s[i])) ++i;
    return s.substr(start, i - start);
  };
  out = DecimalParts{};
  out.negative = i < s.size() && s[i] == '-';
  if (out.negative) ++i;
  out.whole = digit_run();
  if (out.whole.empty() || (out.whole.size() > 1 && out.whole[0] == '0')) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    out.fraction = digit_run();
    if (out.fraction.empty()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    const bool negative_exp = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::string_view exp = digit_run();
    if (exp.empty()) return false;
    std::int64_t e = 0;
    for (char c : exp) e = saturated_exponent(e, c);
    out.exponent = negative_exp ? -e : e;
  }
  return i == s.size();
}

inline bool is_json_number(std::string_view s) {
  DecimalParts parts;
  return split_decimal(s, parts);
}

// The significant digits of a literal: from its first nonzero digit to its
// last, and the decimal exponent of the first. Zero has none.
struct Significand {
  std::size_t first = 0, last = 0;  // digit positions, last inclusive
  bool zero = true;
  std::int64_t scale = 0;  // the value is 0.d[first]...d[last] * 10^scale

  explicit Significand(const DecimalParts& p) {
    const std::size_t n = p.digits();
    while (first < n && p.digit(first) == '0') ++first;
    if (first == n) return;
    zero = false;
    last = n - 1;
    while (p.digit(last) == '0') --last;
    scale = static_cast<std::int64_t>(p.whole.size()) - static_cast<std::int64_t>(first) + p.exponent;
  }
  std::size_t count() const { return zero ? 0 : last - first + 1; }
};

// Whether two literals of the JSON grammar denote the same decimal value
// (zeros of either sign are equal). Literals that do not split are equal
// only as the same text.
inline bool same_decimal_value(std::string_view a, std::string_view b) {
  DecimalParts pa, pb;
  if (!split_decimal(a, pa) || !split_decimal(b, pb)) return a == b;
  const Significand sa(pa), sb(pb);
  if (sa.zero || sb.zero) return sa.zero == sb.zero;
  if (pa.negative != pb.negative || sa.scale != sb.scale || sa.count() != sb.count()) return false;
  for (std::size_t i = 0; i < sa.count(); ++i) {
    if (pa.digit(sa.first + i) != pb.digit(sb.first + i)) return false;
  }
  return true;
}

// The leading significant digits of a number literal of the JSON grammar,
// or of std::to_chars' scientific form, read in one pass: enough of them to
// tell whether a double's shortest form (at most 17 digits) spells the same
// value.
struct LeadingDigits {
  static constexpr int kMax = 17;
  char digits[kMax];
  int count = 0;      // significant digits kept, trailing zeros not counted
  bool more = false;  // a nonzero digit beyond the first kMax
  bool negative = false;
  std::int64_t scale = 0;  // the value is 0.d1d2... * 10^scale

  explicit LeadingDigits(std::string_view s) {
    const char* p = s.data();
    const char* const end = p + s.size();
    negative = p < end && *p == '-';
    p += negative;
    int seen = 0;            // significant digits seen, trailing zeros included
    std::int64_t whole = 0;  // digits before the point, leading zeros excluded
    bool in_fraction = false;
    std::int64_t leading_fraction_zeros = 0;
    for (; p < end; ++p) {
      const char c = *p;
      if (c == '.') {
        in_fraction = true;
        continue;
      }
      if (!is_ascii_digit(c)) break;
      if (seen == 0 && c == '0') {
        leading_fraction_zeros += in_fraction;
        continue;
      }
      if (!in_fraction) ++whole;
      if (seen < kMax) {
        digits[seen] = c;
        if (c != '0') count = seen + 1;
      } else if (c != '0') {
        more = true;
      }
      ++seen;
    }
    std::int64_t exponent = 0;
    if (p < end && (*p == 'e' || *p == 'E')) {
      ++p;
      const bool negative_exp = p < end && *p == '-';
      if (p < end && (*p == '+' || *p == '-')) ++p;
      for (; p < end && is_ascii_digit(*p); ++p) exponent = saturated_exponent(exponent, *p);
      if (negative_exp) exponent = -exponent;
    }
    scale = (whole > 0 ? whole : -leading_fraction_zeros) + exponent;
  }

  bool zero() const { return count == 0 && !more; }
};

// Whether the shortest form of `d`, the double a JSON number literal reads
// as, denotes the literal's decimal value, so that writing `d` loses nothing.
// A literal of at most 15 significant digits in the normal range always
// comes back (binary64 keeps 15 decimal digits); one of more than 17 never
// does (the shortest form has at most 17); the others are compared with the
// shortest form.
inline bool double_holds_literal(std::string_view literal, double d) {
  if (!std::isfinite(d)) return false;
  const LeadingDigits wanted(literal);
  if (wanted.zero()) return d == 0;
  if (wanted.more) return false;
  if (wanted.count <= 15 && std::fabs(d) >= std::numeric_limits<double>::min()) return true;
  char shortest[32];
  const auto r = std::to_chars(shortest, shortest + sizeof shortest, d, std::chars_format::scientific);
  const LeadingDigits got(std::string_view(shortest, static_cast<std::size_t>(r.ptr - shortest)));
  return got.negative == wanted.negative && got.scale == wanted.scale && got.count == wanted.count &&
         std::memcmp(got.digits, wanted.digits, static_cast<std::size_t>(wanted.count)) == 0;
}

// Whether the shortest form of `a`, a positive finite double, is the decimal
// m * 10^exp10 (m not zero): the same test for a literal whose digits the
// caller has already read as an integer.
inline bool shortest_form_is(double a, std::uint64_t m, std::int64_t exp10) {
  while (m % 10 == 0) {
    m /= 10;
    ++exp10;
  }
  char shortest[32];
  const char* const end = std::to_chars(shortest, shortest + sizeof shortest, a, std::chars_format::scientific).ptr;
  // "D[.DDD]e(+|-)XX"
  const char* p = shortest;
  std::uint64_t g = 0;
  std::int64_t digits = 0;
  for (; *p != 'e'; ++p) {
    if (*p == '.') continue;
    g = g * 10 + static_cast<unsigned>(*p - '0');
    ++digits;
  }
  const bool negative_exp = p[1] == '-';
  std::int64_t x = 0;
  for (p += 2; p < end; ++p) x = x * 10 + (*p - '0');
  std::int64_t g_exp10 = (negative_exp ? -x : x) - (digits - 1);
  while (g % 10 == 0) {
    g /= 10;
    ++g_exp10;
  }
  return g == m && g_exp10 == exp10;
}

}  // namespace zx::detail
