#include <gtest/gtest.h>

#include <string>
#include <vector>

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

TEST(JsonKeyOrderPreserved, ComparesKeyListsOnly) {
  struct Case {
    const char* before;
    const char* after;
    bool expected;
  };
  const Case cases[] = {
      {"{ \"a\" : 1, \"b\" : [1, 2] }", R"({"a":1,"b":[1,2]})", true},
      {R"({"a":1,"a":2})", R"({"a":1,"a":2})", true},  // duplicates merge on both sides
      {R"({"a":1,"a":2})", R"({"a":2})", true},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", false},
      {R"({"a":[1,2,3]})", R"({"a":[1]})", true},       // elements and scalars may change
      {R"({"a":[{"x":1},{"y":2}]})", R"({"a":[{"x":1}]})", false},
      {R"({"a":{"b":1}})", R"({"a":{"c":1}})", false},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"({"a":1})", R"({"a":1)", false},
      {"[1", "[1]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(json_key_order_preserved(c.before, c.after), c.expected) << c.before;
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
