#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "random_json.h"
#include "safety_internal.h"
#include "zanthorix/json.h"
#include "zanthorix/safety.h"

namespace zx {
namespace {

TEST(JsonStillValid, AnswersFalseForEveryKindOfBrokenDocument) {
  EXPECT_TRUE(json_still_valid(" {\"a\":[1,2]} \n"));
  EXPECT_TRUE(json_still_valid("null"));
  EXPECT_FALSE(json_still_valid(""));
  EXPECT_FALSE(json_still_valid("{\"a\":1} x"));
  EXPECT_FALSE(json_still_valid("[1,]"));
  EXPECT_FALSE(json_still_valid(std::string(128, '[') + std::string(128, ']')));
  EXPECT_TRUE(json_still_valid(std::string(127, '[') + std::string(127, ']')));
}

TEST(CollectKeyOrder, NamesComeDepthFirstBeforeTheirValues) {
  auto v = json::parse(R"({"a":{"b":1,"c":[{"d":2},{"e":3}]},"f":[[{"g":null}]],"h":4})");
  ASSERT_TRUE(v);
  std::vector<std::string> keys{"pre"};
  collect_key_order(*v, keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"pre", "a", "b", "c", "d", "e", "f", "g", "h"}));
}

// A transform's input and output, and the answer a check must give for them.
struct Case {
  const char* before;
  const char* after;
  bool expected;
};

TEST(JsonKeyOrderPreserved, ComparesKeyListsOnly) {
  const Case cases[] = {
      {"{ \"a\" : 1, \"b\" : [1, 2] }", R"({"a":1,"b":[1,2]})", true},
      {R"({"a":1,"a":2})", R"({"a":1,"a":2})", true},  // duplicates merge on both sides
      {R"({"a":1,"a":2})", R"({"a":2})", true},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", false},
      {R"({"a":[1,2,3]})", R"({"a":[1]})", true},  // elements and scalars may change
      {R"({"a":[{"x":1},{"y":2}]})", R"({"a":[{"x":1}]})", false},
      {R"({"a":{"b":1}})", R"({"a":{"c":1}})", false},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"({"a":1})", R"({"a":1)", false},
      {"[1", "[1]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(json_key_order_preserved(c.before, c.after), c.expected) << c.before;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The shortcut may only say "same" where the full check does. Differential
// over random documents in pretty form, each with a random share of its
// white space deleted (inside strings too, where deleting changes a key or a
// value) and now and then one other byte.
TEST(WhitespaceStripped, SameOnlyWhereTheFullCheckAgrees) {
  std::mt19937_64 rng(17);
  int stripped = 0, refused = 0;
  for (int round = 0; round < 400; ++round) {
    testing::RandomJson gen(rng());
    const std::string before = json::write_pretty(gen.value());
    const auto parsed_before = json::parse(before);
    ASSERT_TRUE(parsed_before) << before;
    const int keep_percent = static_cast<int>(rng() % 101);
    const bool delete_other = rng() % 4 == 0;
    const std::size_t other = before.empty() ? 0 : rng() % before.size();
    std::string after;
    for (std::size_t i = 0; i < before.size(); ++i) {
      const bool drop =
          is_json_space(before[i]) ? static_cast<int>(rng() % 100) >= keep_percent : delete_other && i == other;
      if (!drop) after.push_back(before[i]);
    }
    if (is_whitespace_stripped(before, after)) {
      ++stripped;
      EXPECT_TRUE(json_key_order_preserved(before, after)) << before << "\n->\n" << after;
      const auto parsed_after = json::parse(after);
      ASSERT_TRUE(parsed_after) << after;
      EXPECT_TRUE(*parsed_after == *parsed_before) << before << "\n->\n" << after;
    } else {
      ++refused;
    }
  }
  // Both answers came up often enough to mean something.
  EXPECT_GT(stripped, 50);
  EXPECT_GT(refused, 50);
}

TEST(WhitespaceStripped, WhiteSpaceInsideStringsIsContent) {
  const Case cases[] = {
      {"{ \"a\" : [1, 2] }", R"({"a":[1,2]})", true},
      {R"({"a b":1})", R"({"ab":1})", false},
      {R"({"a":"x y"})", R"({"a":"xy"})", false},
      {R"({"a":"\" "})", R"({"a":"\""})", false},  // an escaped quote does not end the string
      {R"({"a":"\\" , "b":1})", R"({"a":"\\","b":1})", true},
      {"[1, 2]", "[12]", false},
      {"[1, 2]", "[1,2,3]", false},
      // Strings longer than a vector's width, quotes and backslashes near its edges.
      {R"({ "k" : "a long string with spaces and \" quotes \\ inside it" })",
       R"({"k":"a long string with spaces and \" quotes \\ inside it"})", true},
      {R"({ "k" : "a long string with spaces and \" quotes \\ inside it" })",
       R"({"k":"a long string with spaces and \" quotes \\ insideit"})", false},
      {R"(["0123456789abcde\"", "x"])", R"(["0123456789abcde\"","x"])", true},
      // Unfinished text: a string that never closes, a backslash at the end.
      {"\"a b", "\"a b", true},
      {"\"a b", "\"ab", false},
      {"[\"a\\", "[\"a\\", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_whitespace_stripped(c.before, c.after), c.expected) << c.before;
}

TEST(ProtectedSegmentsPresent, PlainSubstringTest) {
  const std::string out = R"({"role":"system","content":"be brief"})";
  EXPECT_TRUE(protected_segments_present({}, out));
  EXPECT_TRUE(protected_segments_present({"", "be brief", "role"}, out));
  EXPECT_TRUE(protected_segments_present({""}, ""));
  EXPECT_FALSE(protected_segments_present({"be  brief"}, out));  // different whitespace counts as missing
  EXPECT_FALSE(protected_segments_present({"be brief", "say \"hi\""}, out));
  EXPECT_FALSE(protected_segments_present({out + " "}, out));
  EXPECT_TRUE(protected_segments_present({out}, out));
  EXPECT_TRUE(protected_segments_present({std::string("a\0b", 3)}, std::string("xa\0by", 5)));
}

}  // namespace
}  // namespace zx
