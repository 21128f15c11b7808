/*
 * Checks the general-category lookup and the White_Space and decimal-digit predicates against
 * known Unicode data. One test samples code points across the categories, including surrogates,
 * private use and values above 0x10FFFF, which read as Cn. Another walks every code point and
 * compares per-category totals, and the last lists code points on both sides of the White_Space
 * property.
 */
#include "zanthorix/unicode.h"

#include <gtest/gtest.h>

#include <map>

namespace zx::unicode {
namespace {

using enum GeneralCategory;

TEST(Unicode, CategoriesOfSampleCodePoints) {
  struct Case {
    char32_t cp;
    GeneralCategory category;
  };
  const Case cases[] = {
      {U'A', Lu},
      {U'z', Ll},
      {0x01C5, Lt},
      {0x02B0, Lm},
      {0x4E2D, Lo},
      {0x0300, Mn},
      {0x0903, Mc},
      {0x20DD, Me},
      {U'7', Nd},
      {0x0660, Nd},
      {0x2160, Nl},
      {0x00B2, No},
      {U'_', Pc},
      {U'-', Pd},
      {U'(', Ps},
      {U')', Pe},
      {0x00AB, Pi},
      {0x00BB, Pf},
      {U'!', Po},
      {U'+', Sm},
      {U'$', Sc},
      {U'^', Sk},
      {0x1F600, So},
      {U' ', Zs},
      {0x2028, Zl},
      {0x2029, Zp},
      {U'\n', Cc},
      {0x200D, Cf},
      {0xD800, Cs},
      {0xE000, Co},
      {0x10FFFD, Co},
      {0x10FFFF, Cn},
      {0x110000, Cn},
      {0xFFFFFFFF, Cn},
      // Assigned in Unicode 16.0 (Garay, Tulu-Tigalari, Latin additions).
      {0x10D40, Nd},
      {0x10D50, Lu},
      {0x10D70, Ll},
      {0x113B8, Mc},
      {0x1C89, Lu},
  };
  for (const Case& c : cases) {
    // The cast is needed because char32_t cannot be streamed directly, and std::hex prints a
    // failing code point in hex.
    EXPECT_EQ(general_category(c.cp), c.category) << std::hex << static_cast<unsigned>(c.cp);
  }
}

// Totals over all code points pin the Unicode version: they differ for 15.x and 17.0.
TEST(Unicode, TotalsMatchUnicode16) {
  std::map<GeneralCategory, int> totals;
  int white = 0;
  // The loop covers all 0x110000 code points. Because char32_t holds at least 32 bits, the bound
  // never wraps.
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    ++totals[general_category(cp)];
    white += is_white_space(cp);
  }
  EXPECT_EQ(totals[Lu], 1858);
  EXPECT_EQ(totals[Ll], 2258);
  EXPECT_EQ(totals[Lt], 31);
  EXPECT_EQ(totals[Lm], 404);
  EXPECT_EQ(totals[Lo], 136477);
  // Marks, and the three number categories, are checked only as sums; Nd alone is pinned on its
  // own.
  EXPECT_EQ(totals[Mn] + totals[Mc] + totals[Me], 2501);
  EXPECT_EQ(totals[Nd], 760);
  EXPECT_EQ(totals[Nd] + totals[Nl] + totals[No], 1911);
  EXPECT_EQ(white, 25);
}

TEST(Unicode, WhiteSpaceAndDigits) {
  for (char32_t cp : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F,
                      0x205F, 0x3000}) {
    EXPECT_TRUE(is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  for (char32_t cp : {0x08, 0x0E, 0x1C, 0x1F, 0x180E, 0x200B, 0x2060, 0xFEFF, 0x110000}) {
    EXPECT_FALSE(is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  EXPECT_TRUE(is_decimal_digit(U'0'));
  EXPECT_TRUE(is_decimal_digit(0xFF19));
  // Only Nd counts as a decimal digit: 0x00B2 is No in the sample table above, so it is rejected,
  // while fullwidth 0xFF19 is accepted.
  EXPECT_FALSE(is_decimal_digit(0x00B2));
  EXPECT_FALSE(is_decimal_digit(U'a'));
}

}  // namespace
}  // namespace zx::unicode
