/*
 * Tests that minify_json removes whitespace between tokens and keeps every other byte as written,
 * and that on any text the reader rejects it fails with the reader's own error text. Fixed cases
 * cover escapes that do or do not end a string. SpacedText builds random token streams with a
 * compact twin, so the expected output is known exactly. Pretty-printed random values and
 * documents with one damaged byte check that minify_json and json::parse agree on success, on the
 * parsed value and on the error.
 */
#include "zanthorix/transforms/json_minify.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "random_json.h"
#include "zanthorix/json.h"

namespace zx::json_minify {
namespace {

TEST(MinifyJson, DropsOnlyWhitespaceBetweenTokens) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {R"({ "a" : [ 1 , 2 ] , "b" : "x y" })", R"({"a":[1,2],"b":"x y"})"},
      {"  42 ", "42"},
      {"\t\r\n[ true ,\n\tfalse , null ]\r\n", "[true,false,null]"},
      // An escaped quote does not end the string, so the space after it stays.
      {R"([ "say \" hi " , 1 ])", R"(["say \" hi ",1])"},
      // An escaped backslash does end at the next quote.
      {R"([ "dir\\" , "x" ])", R"(["dir\\","x"])"},
      {R"([ "\\\" " ])", R"(["\\\" "])"},
      // Number texts, escapes and duplicate keys survive byte for byte.
      {R"({ "n" : 1E5 , "m" : 1.0E+2 , "z" : -0 , "big" : 123456789012345678901234 })",
       R"({"n":1E5,"m":1.0E+2,"z":-0,"big":123456789012345678901234})"},
      {R"([ "\u0041" , "\/" , "caf\u00e9" ])", R"(["\u0041","\/","caf\u00e9"])"},
      {R"({ "a" : 1 , "a" : 2 })", R"({"a":1,"a":2})"},
      {"\"  \xe2\x82\xac  \"", "\"  \xe2\x82\xac  \""},
  };
  for (const auto& [input, expected] : cases) {
    auto out = minify_json(input);
    ASSERT_TRUE(out.has_value()) << input << ": " << out.error().to_string();
    EXPECT_EQ(*out, expected) << input;
  }
}

TEST(MinifyJson, FailsExactlyAsTheReader) {
  // Whitespace alone is not a document, unlike the empty string, which passes through unchanged;
  // the column is that of the last of the three spaces.
  EXPECT_EQ(minify_json("   ").error().to_string(), "EOF while parsing a value at line 1 column 3");
  // Each text is first asserted to fail in json::parse, so the loop compares two failures:
  // minify_json must reject the same texts and report the same message, position included.
  const std::string invalid[] = {
      "abc",
      "[1,]",
      "{\"a\" 1}",
      "[1] x",
      "\"\xff\"",
      "[\"a\nb\"]",
      std::string(128, '[') + std::string(128, ']'),
      "1e999",
      "[\"\\ud800\"]",
      "{\n  \"a\": tru\n}",
  };
  for (const std::string& text : invalid) {
    auto expected = json::parse(text);
    ASSERT_FALSE(expected.has_value()) << text;
    auto out = minify_json(text);
    ASSERT_FALSE(out.has_value()) << text;
    EXPECT_EQ(out.error().to_string(), expected.error().to_string()) << text;
  }
}

// Builds random JSON text token by token: `compact` has no whitespace and
// `spaced` the same tokens with whitespace sprinkled between them. Numbers
// and strings use non-canonical spellings that a re-serialization would
// change.
class SpacedText {
 public:
  // The generator is seeded with the given value, so each seed rebuilds the same document, and a
  // failing seed can be replayed.
  explicit SpacedText(std::uint64_t seed) : rng_(seed) {}

  void value(int depth) {
    // From depth 5 on, only cases 0 to 3 (scalars) can be drawn, so the recursion always ends.
    // Strings take two of the cases and so are drawn twice as often as the other kinds.
    switch (depth >= 5 ? pick(4) : pick(6)) {
      case 0: token(pick_of({"null", "true", "false"})); break;
      case 1:
        token(pick_of(
            {"0", "-0", "1E5", "1.0E+2", "0.50", "-12.5e-3", "123456789012345678901234", "18446744073709551616"}));
        break;
      case 2:
      case 3:
        token(pick_of({R"("")", R"("x y")", R"("\u0041\/")", R"("say \" hi ")", R"("dir\\")", R"("\\\" ")",
                       R"("tab\tq\u00e9")", "\"\xe2\x82\xac \xf0\x9f\x98\x80\""}));
        break;
      case 4: {
        token("[");
        const int n = pick(4);
        for (int i = 0; i < n; ++i) {
          if (i) token(",");
          value(depth + 1);
        }
        token("]");
        break;
      }
      default: {
        token("{");
        const int n = pick(4);
        for (int i = 0; i < n; ++i) {
          if (i) token(",");
          // "a" is listed twice, and nothing stops a key from repeating within one object, so
          // duplicate keys appear and must survive.
          token(pick_of({R"("a")", R"("a")", R"("k e y")", R"("\"")"}));
          token(":");
          value(depth + 1);
        }
        token("}");
      }
    }
  }

  // Whitespace goes only before and after a whole token, never inside one, so removing all
  // whitespace outside strings from `spaced` gives exactly `compact`.
  void token(const std::string& t) {
    compact += t;
    spaced += whitespace();
    spaced += t;
    spaced += whitespace();
  }

  std::string compact;
  std::string spaced;

 private:
  // Uniform over 0 to n - 1; n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::string pick_of(std::initializer_list<const char*> options) { return *(options.begin() + pick(options.size())); }
  std::string whitespace() {
    static const char kSpace[] = {' ', '\t', '\n', '\r'};
    std::string s;
    // One call in three gives 0 to 3 whitespace bytes; the rest give none, so many tokens also
    // meet with no whitespace between them. For example, pick(3) == 0 followed by pick(4) == 2
    // gives two bytes.
    for (int n = pick(3) == 0 ? pick(4) : 0; n > 0; --n) s.push_back(kSpace[pick(4)]);
    return s;
  }
  std::mt19937_64 rng_;
};

// Comparing bytes, not parsed values: any change to a number spelling, an escape or a key order
// would fail here.
TEST(MinifyJson, RestoresTheTokenTextOfRandomSpacedDocuments) {
  for (std::uint64_t seed = 0; seed < 500; ++seed) {
    SpacedText text(seed);
    text.value(0);
    auto out = minify_json(text.spaced);
    ASSERT_TRUE(out.has_value()) << text.spaced << ": " << out.error().to_string();
    EXPECT_EQ(*out, text.compact) << "seed " << seed;
  }
}

TEST(MinifyJson, NeverChangesTheParsedValue) {
  for (std::uint64_t seed = 0; seed < 300; ++seed) {
    testing::RandomJson gen(seed);
    // The pretty writer adds indentation and newlines; the parsed values are compared because the
    // writer may spell numbers and strings differently from the minified text.
    const std::string pretty = json::write_pretty(gen.value());
    auto out = minify_json(pretty);
    ASSERT_TRUE(out.has_value()) << pretty;
    EXPECT_EQ(*json::parse(*out), *json::parse(pretty)) << "seed " << seed;
  }
}

// Damaged documents must fail exactly when, and exactly as, the reader does.
TEST(MinifyJson, AgreesWithTheReaderOnDamagedText) {
  // A fixed seed separate from the document seed, so the byte and position chosen do not depend on
  // the document.
  std::mt19937_64 rng(7);
  static const char kBytes[] = {' ', '"', '\\', ',', ':', '[', ']', '{', '}', '1', 'e', '-', 'x', '\n', '\x80'};
  for (std::uint64_t seed = 0; seed < 1000; ++seed) {
    SpacedText text(seed);
    text.value(0);
    std::string damaged = text.spaced;
    if (damaged.empty()) continue;
    // The replacement set holds quotes, backslashes, brackets, number characters and the byte
    // 0x80, so one change can open or close a string, break an escape or break UTF-8; the result
    // may still be valid.
    damaged[rng() % damaged.size()] = kBytes[rng() % sizeof kBytes];
    auto parsed = json::parse(damaged);
    auto out = minify_json(damaged);
    ASSERT_EQ(out.has_value(), parsed.has_value()) << damaged;
    // On success the parsed values are compared, since the damaged text may hold whitespace inside
    // a string that minify keeps.
    if (parsed) {
      EXPECT_EQ(*json::parse(*out), *parsed) << damaged;
    } else {
      EXPECT_EQ(out.error().to_string(), parsed.error().to_string()) << damaged;
    }
  }
}

}  // namespace
}  // namespace zx::json_minify
