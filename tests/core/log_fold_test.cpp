/*
 * Tests fold_log, unfold_log and round_trips. fold_log turns each line into a template, with every
 * run of digits or 0x literal replaced by a NUL placeholder. It writes the marker line, then a
 * JSON array of the distinct templates in first-seen order, then one record per line: the template
 * index followed by that line's variables, separated by blanks. Some texts come back unchanged,
 * such as two lines or three lines of different shapes. unfold_log returns malformed folded text
 * unchanged. round_trips must agree with unfolding the output, comparing it with the input, and
 * checking both for valid UTF-8.
 */
#include "zanthorix/transforms/log_fold.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "zanthorix/text.h"

namespace {

using zx::log_fold::fold_log;
using zx::log_fold::round_trips;
using zx::log_fold::unfold_log;

// Folded output starts with exactly this line; unfold_log leaves text under any other first line
// untouched, as the "no marker" case shows.
const std::string kMarker = "__zx_logfold1__\n";

// One table row: a name printed on failure, the input, and the exact folded text expected.
struct FoldCase {
  const char* name;
  std::string text;
  std::string expected;  // empty: the text comes back unchanged
};

TEST(FoldLog, Table) {
  const std::vector<FoldCase> cases = {
      {"empty", "", ""},
      {"two lines never fold", "a 1\na 2\n", ""},
      {"three different shapes", "a 1\nb 2\nc 3\n", ""},
      {"shared shape", "req 17 ok\nreq 18 ok\nboot\n", kMarker + R"(["req \u0000 ok\n","boot\n"])" + "\n0 17\n0 18\n1"},
      {"no final line feed", "n=1\nn=2\nn=3", kMarker + R"(["n=\u0000\n","n=\u0000"])" + "\n0 1\n0 2\n1 3"},
      {"hex literal is one variable", "at 0x1F\nat 0xab\nat 7\n",
       kMarker + R"(["at \u0000\n"])" + "\n0 0x1F\n0 0xab\n0 7"},
      {"0x without hex digit", "0xZZ\n0xZZ\n0xZZ\n", kMarker + R"(["\u0000xZZ\n"])" + "\n0 0\n0 0\n0 0"},
      {"digits glued to letters", "id42\nid7\nid0x\n",
       kMarker + R"(["id\u0000\n","id\u0000x\n"])" + "\n0 42\n0 7\n1 0"},
      {"digits before 0x", "10x1F\n00x2\n5x3\n",
       kMarker + R"(["\u0000x\u0000F\n","\u0000x\u0000\n"])" + "\n0 10 1\n1 00 2\n1 5 3"},
      {"line without digits", "ok\nok\nok", kMarker + R"(["ok\n","ok"])" + "\n0\n0\n1"},
      {"CR stays in the template", "a 1\r\na 2\r\na 3\r\n", kMarker + R"(["a \u0000\r\n"])" + "\n0 1\n0 2\n0 3"},
      {"quotes and control characters escaped", "\"q\" 1\t\x01\n\"q\" 2\t\x01\n\"q\" 3\t\x01\n",
       kMarker + R"(["\"q\" \u0000\t\u0001\n"])" + "\n0 1\n0 2\n0 3"},
      {"NUL in the input", std::string("a\0 1\na 2\na 3\n", 14), ""},
  };
  for (const auto& c : cases) {
    std::string folded = fold_log(c.text);
    // An empty expectation means fold_log must return the input byte for byte.
    EXPECT_EQ(folded, c.expected.empty() ? c.text : c.expected) << c.name;
    // Unfolding must restore the input even when nothing was folded, so unchanged text must also
    // survive unfold_log.
    EXPECT_EQ(unfold_log(folded), c.text) << c.name;
  }
}

TEST(UnfoldLog, MalformedInputComesBackUnchanged) {
  const std::string arr = R"(["a \u0000\n","b\n"])";
  // Each output breaks one rule. Template 0 has one placeholder, so "0" has too few variables and
  // "0 1 2" too many. Template 1 has none, so "1 5" has one too many. With two templates, index 2
  // is out of range. A record may not be empty, even after a final line feed, and an index must be
  // unsigned decimal within 64 bits.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no marker", "__zx_logfold2__\n" + arr + "\n0 1"},
      {"marker only", "__zx_logfold1__"},
      {"marker and line feed only", kMarker},
      {"second line not JSON", kMarker + "[\"a\"\n0"},
      {"second line not an array", kMarker + "{\"a\":1}\n0"},
      {"array of non-strings", kMarker + "[\"a\",1]\n0"},
      {"index out of range", kMarker + arr + "\n2"},
      {"too few variables", kMarker + arr + "\n0"},
      {"too many variables", kMarker + arr + "\n0 1 2"},
      {"variables for a template without placeholders", kMarker + arr + "\n1 5"},
      {"empty record after a final line feed", kMarker + arr + "\n0 1\n"},
      {"empty record in the middle", kMarker + arr + "\n0 1\n\n1"},
      {"negative index", kMarker + arr + "\n-0 1"},
      {"index without digits", kMarker + arr + "\n+ 1"},
      {"index with a letter", kMarker + arr + "\n0a 1"},
      {"index above 64 bits", kMarker + arr + "\n18446744073709551616 1"},
  };
  // Rejection is all or nothing: the whole input comes back, not a partial unfold.
  for (const auto& [name, text] : cases) EXPECT_EQ(unfold_log(text), text) << name;
}

TEST(UnfoldLog, WellFormedEdgeRecords) {
  const std::string arr = R"(["a \u0000\n","b\n"])";
  // A marker and array with no record line unfold to the empty text.
  EXPECT_EQ(unfold_log(kMarker + arr), "");
  // A leading plus sign and leading zeros are accepted in an index, so "0001" selects template 1.
  EXPECT_EQ(unfold_log(kMarker + arr + "\n+0 x\n0001"), "a x\nb\n");
  // The blank after the index starts a variable that may be empty.
  EXPECT_EQ(unfold_log(kMarker + arr + "\n0 "), "a \n");  // an empty variable
  // Two adjacent placeholders take two variables split on single blanks, so "0  y" fills the first
  // with nothing and the second with "y".
  EXPECT_EQ(unfold_log(kMarker + "[\"\\u0000\\u0000\"]\n0  y"), "y");
}

// Random texts over an alphabet rich in the pattern's corner cases.
std::string random_log(std::mt19937_64& rng) {
  // Hex digits, x and X, 0x, CR in both forms, tab, quote, backslash, DEL and multibyte UTF-8
  // pieces, including a non-ASCII digit, cover the tokenizer's and the JSON escaper's edge cases.
  static const std::vector<std::string> pieces = {"0",
                                                  "1",
                                                  "9",
                                                  "0x",
                                                  "x",
                                                  "X",
                                                  "a",
                                                  "F",
                                                  "g",
                                                  " ",
                                                  "  ",
                                                  "\n",
                                                  "\r\n",
                                                  "\r",
                                                  "\t",
                                                  "\"",
                                                  "\\",
                                                  "\x7f",
                                                  "\xc3\xa9",
                                                  "\xe2\x80\xa8",
                                                  "\xf0\x9f\x98\x80",
                                                  "\u0663",
                                                  "req ",
                                                  "id=",
                                                  "0x1f",
                                                  "007"};
  std::string text;
  // Between 0 and 59 pieces.
  std::size_t n = rng() % 60;
  for (std::size_t i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
  // Repeat some lines so that templates are shared and folding applies.
  if (rng() % 2) {
    std::string copy = text;
    // The text ends up four times over; the copies are appended without a separator, so templates
    // repeat only when the pieces include line feeds.
    for (int k = 0; k < 3; ++k) text += copy;
  }
  return text;
}

TEST(FoldLog, RoundTripsOnRandomTexts) {
  // A fixed seed keeps every run on the same 3000 texts.
  std::mt19937_64 rng(12345);
  int folded_count = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text = random_log(rng);
    std::string folded = fold_log(text);
    folded_count += folded.starts_with(kMarker);
    ASSERT_EQ(unfold_log(folded), text) << text;
    ASSERT_TRUE(round_trips(text, folded)) << text;
  }
  // Proves the folded path, not just the unchanged one, was exercised often.
  EXPECT_GT(folded_count, 500);
}

TEST(RoundTrips, RequiresValidUtf8AndEquality) {
  std::string text = "n 1\nn 2\nn 3\n";
  std::string folded = fold_log(text);
  EXPECT_TRUE(round_trips(text, folded));
  EXPECT_FALSE(round_trips("n 1\nn 2\nn 4\n", folded));
  // The output still unfolds to text, but the input has an invalid byte appended, so the check
  // fails.
  EXPECT_FALSE(round_trips(text + "\xff", folded));
  std::string bad = "n \xff 1\nn \xff 2\nn \xff 3\n";
  EXPECT_FALSE(round_trips(bad, fold_log(bad)));
  // Even identical texts fail when they are not valid UTF-8.
  EXPECT_FALSE(round_trips(bad, bad));
}

// The check unfolds one record at a time; it must answer exactly as
// unfolding the whole text and comparing does, also when a later record
// does not unfold (unfold_log then gives the folded text back) and when the
// texts differ only at the end.
TEST(RoundTrips, AgreesWithUnfoldingOnNearMisses) {
  std::mt19937_64 rng(777);
  int checked = 0;
  for (int i = 0; i < 600; ++i) {
    const std::string text = random_log(rng);
    const std::string folded = fold_log(text);
    // Only folded outputs give unfold_log records to reject.
    if (!folded.starts_with(kMarker)) continue;
    // Near misses: an extra variable, an empty final record, a truncated last byte and an
    // out-of-range index 9. Most of these unfold to the output itself.
    const std::vector<std::string> outputs = {folded, folded + " extra", folded + "\n",
                                              folded.substr(0, folded.size() - 1), folded + "\n9"};
    for (const std::string& output : outputs) {
      const std::string unfolded = unfold_log(output);
      const std::vector<std::string> inputs = {
          text, unfolded, output, text + "x", text.substr(0, text.size() / 2), "x" + text.substr(1)};
      for (const std::string& input : inputs) {
        // The reference answer round_trips must match exactly.
        ASSERT_EQ(round_trips(input, output),
                  zx::is_valid_utf8(input) && zx::is_valid_utf8(output) && unfolded == input)
            << input << "\n--\n"
            << output;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 1000);
}

TEST(FoldLog, HugeLinesOfDigits) {
  // 4 << 20 is 4194304 digits, so each line is one huge variable.
  std::string line(4 << 20, '5');
  std::string text = line + "\n" + line + "\n" + line + "\n";
  std::string folded = fold_log(text);
  EXPECT_EQ(folded.substr(0, kMarker.size() + 16), kMarker + R"(["\u0000\n"])" + "\n0 5");
  EXPECT_EQ(unfold_log(folded), text);
}

}  // namespace
