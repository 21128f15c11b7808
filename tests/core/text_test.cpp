/*
 * Tests the UTF-8 helpers: validation and its error texts, lossy decoding, the lossy view's use of
 * its scratch buffer, encoding and decoding of code points, and quoted escaping. Each test runs a
 * table of inputs against expected outputs.
 */
#include "zanthorix/text.h"

#include <gtest/gtest.h>

#include <string>

namespace zx {
namespace {

// Turns a result into "ok" or its error text. It also checks on every input that is_valid_utf8
// agrees with validate_utf8, so one table covers both.
std::string validation_of(std::string_view bytes) {
  auto r = validate_utf8(bytes);
  EXPECT_EQ(r.has_value(), is_valid_utf8(bytes));
  return r ? "ok" : r.error().to_string();
}

TEST(Utf8Validation, ErrorTexts) {
  // With 40 bytes of ASCII on each side of a 2-byte character, the trailing \xFE sits at index 40
  // + 2 + 40 = 82.
  const std::string ascii40(40, 'a');
  struct Case {
    std::string bytes;
    std::string expected;
  };
  // The error length is the longest prefix that could still begin a valid sequence. "\xE1\x80x"
  // gives 2, since E1 80 is a valid start. "\xE0\x80" counts as invalid, not incomplete, because
  // 80 cannot follow E0. Only a sequence cut off by the end of input is reported as incomplete.
  const Case cases[] = {
      {"", "ok"},
      {"plain ascii", "ok"},
      {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF \xEF\xBF\xBF", "ok"},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xBF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
      {"\xC1\xBF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xF0\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // > U+10FFFF
      {"\xF5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC3x", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xE1\x80x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"ab\xC3", "incomplete utf-8 byte sequence from index 2"},
      {"\xE0\xA0", "incomplete utf-8 byte sequence from index 0"},
      {"\xE0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 1"},
      // Past the word-at-a-time ASCII scan.
      {ascii40 + "\xC3\xA9" + ascii40 + "\xFE", "invalid utf-8 sequence of 1 bytes from index 82"},
      {ascii40 + "\xE6\x97", "incomplete utf-8 byte sequence from index 40"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validation_of(c.bytes), c.expected) << "input of " << c.bytes.size() << " bytes";
  }
  // "ab\xE1\x80x" gives valid_up_to 2 (a, b) and error_len 2 (E1 80), the same numbers the text
  // form reports.
  auto e = validate_utf8("ab\xE1\x80x");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().valid_up_to, 2u);
  EXPECT_EQ(e.error().error_len, 2u);
}

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  // U+FFFD encoded in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string expected;
  };
  // Each maximal invalid subpart becomes one U+FFFD. "\xF0\x9F\x98" broken by a new lead byte
  // gives a single replacement. "\xED\xA0\x80" gives three, because A0 cannot follow ED, so every
  // byte stands alone.
  const Case cases[] = {
      {"valid \xC3\xA9", "valid \xC3\xA9"},
      {"\x80\x80", r + r},
      {"a\xE1\x80x", "a" + r + "x"},
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", r + "\xF0\x9F\x98\x80"},
      {"\xED\xA0\x80", r + r + r},
      {"\xE0\x80\xAF", r + r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"end\xF0\x9F\x98", "end" + r},
      {"\xC3", r},
      {"\xC3\xC3\xA9", r + "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.expected);
  }
}

// Valid input comes back as a view of the input itself and leaves scratch empty. Invalid input is
// decoded into scratch and the view points there.
TEST(Utf8Lossy, ViewAllocatesOnlyForInvalidInput) {
  std::string scratch;
  const std::string valid = "caf\xC3\xA9";
  std::string_view v = utf8_lossy_view(valid, scratch);
  EXPECT_EQ(v.data(), valid.data());
  EXPECT_TRUE(scratch.empty());
  v = utf8_lossy_view("a\xFF", scratch);
  EXPECT_EQ(v, "a\xEF\xBF\xBD");
  EXPECT_EQ(v.data(), scratch.data());
}

TEST(Utf8, CodePointsRoundTrip) {
  std::string s;
  // NUL plus the first and last code point of each encoding length: 1 byte up to 0x7F, 2 up to
  // 0x7FF, 3 up to 0xFFFF, 4 up to 0x10FFFF.
  const char32_t cps[] = {0, 0x41, 0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF};
  for (char32_t cp : cps) append_utf8(cp, s);
  ASSERT_TRUE(is_valid_utf8(s));
  std::size_t pos = 0;
  for (char32_t cp : cps) EXPECT_EQ(next_code_point(s, pos), cp);
  // next_code_point moves pos past each character, so ending at s.size() shows the decoded lengths
  // add up to the encoded ones.
  EXPECT_EQ(pos, s.size());
}

TEST(Quoted, EscapesControlAndNonPrintable) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"md5", R"("md5")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string("\t\r\n") + '\0', R"("\t\r\n\0")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80\""},
      {"a b", R"("a b")"},
      {"\xC2\xA0", R"("\u{a0}")"},        // no-break space (Zs)
      {"\xE2\x80\x8B", R"("\u{200b}")"},  // zero width space (Cf)
      {"\xE2\x80\xA8", R"("\u{2028}")"},  // line separator (Zl)
      {"\xE2\x80\xA9", R"("\u{2029}")"},  // paragraph separator (Zp)
      {"\xEE\x80\x80", R"("\u{e000}")"},  // private use (Co)
      {"\xCD\xB8", R"("\u{378}")"},       // unassigned (Cn)
      {"\xC2\x85", R"("\u{85}")"},        // C1 control (Cc)
      {"\xEF\xBB\xBF", R"("\u{feff}")"},  // byte order mark (Cf)
      {"\xF3\xA0\x80\x81", R"("\u{e0001}")"},
      {"x\xFFy", "\"x\xEF\xBF\xBDy\""},  // invalid UTF-8 is decoded lossily first
      {"'single'", R"("'single'")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zx::quoted(c.text), c.expected);
  }
}

}  // namespace
}  // namespace zx
