#include "zanthorix/transforms/schema.h"

#include <gtest/gtest.h>

#include <string>

#include "zanthorix/json.h"

namespace zx::schema {
namespace {

struct Case {
  std::string input;
  std::size_t max_examples;
  std::string expected;
};

TEST(CompactSchema, ShortensEveryExamplesArray) {
  const Case cases[] = {
      {R"({"examples":[1,2,3],"properties":{"x":{"examples":["a","b"]}}})", 1,
       R"({"examples":[1],"properties":{"x":{"examples":["a"]}}})"},
      // Non-array examples and empty arrays stay as they are.
      {R"({"examples":"abc","e2":{"examples":{"examples":[1,2]}},"e3":{"examples":[]}})", 1,
       R"({"examples":"abc","e2":{"examples":{"examples":[1]}},"e3":{"examples":[]}})"},
      // Inside array elements too; keys that merely contain the word are not touched.
      {R"([{"examples":[1,2]},{"my_examples":[1,2],"Examples":[1,2]}])", 1,
       R"([{"examples":[1]},{"my_examples":[1,2],"Examples":[1,2]}])"},
      // A kept example is itself walked.
      {R"({"examples":[{"examples":[1,2,3]},{"examples":[4]}]})", 1, R"({"examples":[{"examples":[1]}]})"},
      {R"({"examples":[1,2,3]})", 0, R"({"examples":[]})"},
      {R"({"examples":[1,2,3]})", 2, R"({"examples":[1,2]})"},
      {R"({"examples":[1,2]})", 5, R"({"examples":[1,2]})"},
      // Without examples, the result is still the compact re-serialization.
      {" { \"n\" : 1e2 , \"s\" : \"caf\\u00e9\" , \"d\" : 1 , \"d\" : 2 , \"f\": 1.50 } ", 1,
       "{\"n\":100.0,\"s\":\"caf\xc3\xa9\",\"d\":2,\"f\":1.5}"},
  };
  for (const Case& c : cases) {
    auto out = compact_schema(c.input, c.max_examples);
    ASSERT_TRUE(out.has_value()) << c.input;
    EXPECT_EQ(*out, c.expected) << c.input;
  }
}

TEST(CompactSchema, ReportsInvalidJson) {
  EXPECT_EQ(compact_schema("abc", 1).error().to_string(), "invalid json: expected value at line 1 column 1");
  // No shortcut for empty input.
  auto empty = compact_schema("", 1);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().to_string(), "invalid json: " + json::parse("").error().to_string());
}

}  // namespace
}  // namespace zx::schema
