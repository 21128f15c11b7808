// Unicode character properties, from tables generated out of the Unicode
// Character Database by tools/gen_unicode_tables.py (see the README for the
// version).
#pragma once

#include <cstdint>

namespace zx::unicode {

// clang-format off
enum class GeneralCategory : std::uint8_t {
  Lu, Ll, Lt, Lm, Lo,
  Mn, Mc, Me,
  Nd, Nl, No,
  Pc, Pd, Ps, Pe, Pi, Pf, Po,
  Sm, Sc, Sk, So,
  Zs, Zl, Zp,
  Cc, Cf, Cs, Co, Cn,
};
// clang-format on

GeneralCategory general_category(char32_t cp);

// The White_Space property.
bool is_white_space(char32_t cp);

// General category Nd.
inline bool is_decimal_digit(char32_t cp) { return general_category(cp) == GeneralCategory::Nd; }

}  // namespace zx::unicode
