#include "zanthorix/transforms/json_fold.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "random_json.h"
#include "zanthorix/json.h"

namespace zx::json_fold {
namespace {

TEST(FoldJson, FoldsArraysOfLikeObjects) {
  const std::pair<std::string, std::string> cases[] = {
      {R"([{"id":1,"name":"a"},{"id":2,"name":"b"}])",
       R"({"__zx_cols__":["id","name"],"__zx_rows__":[[1,"a"],[2,"b"]]})"},
      // Two elements with a single key are enough.
      {R"({"data":[{"a":1},{"a":2}]})", R"({"data":{"__zx_cols__":["a"],"__zx_rows__":[[1],[2]]}})"},
      // Later elements may order their keys differently; columns follow element 0.
      {R"([{"a":1,"b":2},{"b":3,"a":4}])", R"({"__zx_cols__":["a","b"],"__zx_rows__":[[1,2],[4,3]]})"},
      // Duplicate keys were already merged by the reader.
      {R"([{"a":1,"a":2},{"a":3}])", R"({"__zx_cols__":["a"],"__zx_rows__":[[2],[3]]})"},
      // Not folded: too few elements, no members, differing key sets, a non-object.
      {R"([])", R"([])"},
      {R"([{"a":1}])", R"([{"a":1}])"},
      {R"([{},{}])", R"([{},{}])"},
      {R"([{"a":1},{"a":2,"b":3}])", R"([{"a":1},{"a":2,"b":3}])"},
      {R"([{"a":1,"b":2},{"a":3}])", R"([{"a":1,"b":2},{"a":3}])"},
      {R"([{"a":1},{"b":2}])", R"([{"a":1},{"b":2}])"},
      {R"([{"a":1},5])", R"([{"a":1},5])"},
      {R"([5,{"a":1}])", R"([5,{"a":1}])"},
      // Element 0 carrying a reserved key is never folded.
      {R"([{"__zx_rows__":1},{"__zx_rows__":2}])", R"([{"__zx_rows__":1},{"__zx_rows__":2}])"},
      {R"([{"x":1,"__zx_cols__":2},{"x":3,"__zx_cols__":4}])", R"([{"x":1,"__zx_cols__":2},{"x":3,"__zx_cols__":4}])"},
      // Inner arrays fold first; the outer one then sees tables and stays an array.
      {R"([[{"a":1},{"a":2}],[{"a":3},{"a":4}]])",
       R"([{"__zx_cols__":["a"],"__zx_rows__":[[1],[2]]},{"__zx_cols__":["a"],"__zx_rows__":[[3],[4]]}])"},
      // Nested tables end up in the cells of the outer table.
      {R"([{"id":1,"tags":[{"k":"x"},{"k":"y"}]},{"id":2,"tags":[{"k":"z"},{"k":"w"}]}])",
       R"({"__zx_cols__":["id","tags"],"__zx_rows__":[[1,{"__zx_cols__":["k"],"__zx_rows__":[["x"],["y"]]}],)"
       R"([2,{"__zx_cols__":["k"],"__zx_rows__":[["z"],["w"]]}]]})"},
      // A table-shaped input passes through re-serialized.
      {R"( {"__zx_cols__":["a"], "__zx_rows__":[[1]]} )", R"({"__zx_cols__":["a"],"__zx_rows__":[[1]]})"},
      // Always re-serialized: numbers and escapes are normalized.
      {R"( [ 1E2 , "\u0041\/" , -0 , 1.50 ] )", R"([100.0,"A/",-0.0,1.5])"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) {
    auto out = fold_json(input);
    ASSERT_TRUE(out.has_value()) << input;
    EXPECT_EQ(*out, expected) << input;
  }
}

TEST(UnfoldJson, RestoresOnlyWellFormedTables) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"__zx_cols__":["a","b"],"__zx_rows__":[[1,2],[4,3]]})", R"([{"a":1,"b":2},{"a":4,"b":3}])"},
      // Either member order; zero rows give an empty array.
      {R"({"__zx_rows__":[[1]],"__zx_cols__":["a"]})", R"([{"a":1}])"},
      {R"({"__zx_cols__":["a"],"__zx_rows__":[]})", R"([])"},
      {R"({"__zx_cols__":[],"__zx_rows__":[[],[]]})", R"([{},{}])"},
      // A repeated column keeps its first position and takes the later cell.
      {R"({"__zx_cols__":["a","b","a"],"__zx_rows__":[[1,2,3]]})", R"([{"a":3,"b":2}])"},
      // Tables inside cells and inside ordinary values are restored too.
      {R"({"__zx_cols__":["t"],"__zx_rows__":[[{"__zx_cols__":["k"],"__zx_rows__":[[1],[2]]}]]})",
       R"([{"t":[{"k":1},{"k":2}]}])"},
      {R"([{"x":{"__zx_cols__":["k"],"__zx_rows__":[[1]]}}])", R"([{"x":[{"k":1}]}])"},
      // Not tables: wrong row length, non-string column, non-array row, a third member, wrong kinds.
      {R"({"__zx_cols__":["a"],"__zx_rows__":[[1,2]]})", R"({"__zx_cols__":["a"],"__zx_rows__":[[1,2]]})"},
      {R"({"__zx_cols__":[1],"__zx_rows__":[[1]]})", R"({"__zx_cols__":[1],"__zx_rows__":[[1]]})"},
      {R"({"__zx_cols__":["a"],"__zx_rows__":[1]})", R"({"__zx_cols__":["a"],"__zx_rows__":[1]})"},
      {R"({"__zx_cols__":"a","__zx_rows__":[]})", R"({"__zx_cols__":"a","__zx_rows__":[]})"},
      {R"({"__zx_cols__":["a"],"__zx_rows__":[[1]],"x":{"__zx_cols__":["b"],"__zx_rows__":[[2]]}})",
       R"({"__zx_cols__":["a"],"__zx_rows__":[[1]],"x":[{"b":2}]})"},
      {R"( [ 1E2 ] )", R"([100.0])"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) {
    auto out = unfold_json(input);
    ASSERT_TRUE(out.has_value()) << input;
    EXPECT_EQ(*out, expected) << input;
  }
}

TEST(FoldJson, ReportsInvalidJson) {
  EXPECT_EQ(fold_json("abc").error().to_string(), "invalid json: expected value at line 1 column 1");
  EXPECT_EQ(unfold_json("[1,").error().to_string(), "invalid json: " + json::parse("[1,").error().to_string());
}

TEST(FoldRoundTrips, ChecksTheUnfoldedValue) {
  struct Case {
    std::string input;
    std::string output;
    bool expected;
  };
  const Case cases[] = {
      {R"([{"a":1,"b":2},{"b":3,"a":4}])", R"({"__zx_cols__":["a","b"],"__zx_rows__":[[1,2],[4,3]]})", true},
      // A table-shaped input unfolds into something else.
      {R"({"__zx_cols__":["a"],"__zx_rows__":[[1]]})", R"({"__zx_cols__":["a"],"__zx_rows__":[[1]]})", false},
      {R"([{"x":{"__zx_cols__":["a"],"__zx_rows__":[]}},{"x":1}])",
       *fold_json(R"([{"x":{"__zx_cols__":["a"],"__zx_rows__":[]}},{"x":1}])"), false},
      // Number kinds matter: 1 is not 1.0.
      {R"([{"a":1},{"a":2}])", R"({"__zx_cols__":["a"],"__zx_rows__":[[1.0],[2]]})", false},
      {"[1]", "[1", false},
      {"[1", "[1]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(round_trips(c.input, c.output), c.expected) << c.input << " -> " << c.output;
}

// The check on parsed values gives the answer of unfolding and comparing,
// on tables with repeated column names too (the later cell wins).
TEST(UnfoldsTo, AgreesWithUnfoldingOnTables) {
  struct Case {
    const char* folded;
    const char* original;
    bool expected;
  };
  const Case cases[] = {
      {R"({"__zx_cols__":["a","b"],"__zx_rows__":[[1,2],[4,3]]})", R"([{"a":1,"b":2},{"b":3,"a":4}])", true},
      {R"({"__zx_cols__":["a","a"],"__zx_rows__":[[1,2]]})", R"([{"a":2}])", true},
      {R"({"__zx_cols__":["a","a"],"__zx_rows__":[[1,2]]})", R"([{"a":1}])", false},
      {R"({"__zx_cols__":["a","b","a"],"__zx_rows__":[[1,2,3]]})", R"([{"a":3,"b":2}])", true},
      {R"({"__zx_cols__":["a"],"__zx_rows__":[[1],[2]]})", R"([{"a":1}])", false},
      {R"({"__zx_cols__":["a"],"__zx_rows__":[[1]]})", R"([{"a":1,"b":2}])", false},
      {R"({"__zx_cols__":[],"__zx_rows__":[[],[]]})", R"([{},{}])", true},
      {R"({"__zx_cols__":["a"],"__zx_rows__":[[1,2]]})", R"({"__zx_cols__":["a"],"__zx_rows__":[[1,2]]})", true},
      {R"({"__zx_cols__":[1],"__zx_rows__":[]})", R"({"__zx_cols__":[1],"__zx_rows__":[]})", true},
      {R"({"x":{"__zx_cols__":["a"],"__zx_rows__":[[{"__zx_cols__":["b"],"__zx_rows__":[[0]]}]]}})",
       R"({"x":[{"a":[{"b":0}]}]})", true},
      {R"([{"__zx_cols__":["a"],"__zx_rows__":[]}])", "[[]]", true},
      {R"([1,2])", "[1,2,3]", false},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
  };
  for (const Case& c : cases) {
    const json::Value folded = *json::parse(c.folded);
    const json::Value original = *json::parse(c.original);
    EXPECT_EQ(*json::parse(*unfold_json(c.folded)) == original, c.expected) << c.folded << " vs " << c.original;
    EXPECT_EQ(unfolds_to(folded, original), c.expected) << c.folded << " vs " << c.original;
  }
}

// The compact match answers whether the unfolded value writes as the text
// itself: a difference in form alone (key order, the spelling of a number
// or of a string) is no match, and tables with a repeated column name are
// never matched (the value comparison decides them).
TEST(UnfoldsCompactlyAs, MatchesTheCompactFormOfTheUnfoldedValue) {
  struct Case {
    const char* folded;
    const char* text;
    bool expected;
  };
  const Case cases[] = {
      {R"({"__zx_cols__":["a","b"],"__zx_rows__":[[1,"x"],[2,"y"]]})", R"([{"a":1,"b":"x"},{"a":2,"b":"y"}])", true},
      {R"({"__zx_cols__":["a","b"],"__zx_rows__":[[1,"x"],[2,"y"]]})", R"([{"a":1,"b":"x"},{"b":"y","a":2}])", false},
      {R"({"__zx_cols__":["a"],"__zx_rows__":[[1.5]]})", R"([{"a":1.50}])", false},
      {R"({"__zx_cols__":["a"],"__zx_rows__":[["\u00e9"]]})", R"([{"a":"\u00e9"}])", false},
      {R"({"__zx_cols__":["a","a"],"__zx_rows__":[[1,2]]})", R"([{"a":2}])", false},
      {R"({"x":{"__zx_cols__":["a"],"__zx_rows__":[[{"__zx_cols__":["b"],"__zx_rows__":[[0]]}]]}})",
       R"({"x":[{"a":[{"b":0}]}]})", true},
      {R"({"__zx_cols__":[],"__zx_rows__":[[],[]]})", R"([{},{}])", true},
      {R"([{"__zx_cols__":["a"],"__zx_rows__":[]}])", "[[]]", true},
      {R"({"__zx_cols__":[1],"__zx_rows__":[]})", R"({"__zx_cols__":[1],"__zx_rows__":[]})", true},
      {R"([1,2])", "[1,2]x", false},
      {R"([1,2])", "[1,2", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unfolds_compactly_as(*json::parse(c.folded), c.text), c.expected) << c.folded << " vs " << c.text;
  }
}

// On random values, with and without the reserved keys, against the folded
// text itself and against a near miss of the original: the parsed-value
// path folds as the text path does, and its check answers as unfolding does.
TEST(FoldDocument, AgreesWithTheTextPathOnRandomValues) {
  int matched = 0;
  for (std::uint64_t seed = 0; seed < 1000; ++seed) {
    testing::RandomJson gen(seed, /*reserved_keys=*/seed % 2 == 1);
    const json::Value value = gen.value();
    const std::string input = json::write_compact(value);
    const std::string folded = *fold_json(input);
    EXPECT_EQ(fold_document(value, input).value_or(input), folded) << input;
    const json::Value parsed_folded = *json::parse(folded);
    const json::Value unfolded = *json::parse(*unfold_json(folded));
    const json::Value near_miss = testing::with_one_leaf_changed(value, seed);
    EXPECT_EQ(unfolds_to(parsed_folded, value), unfolded == value) << input;
    EXPECT_EQ(unfolds_to(parsed_folded, near_miss), unfolded == near_miss) << input;
    // A compact match is the text of the unfolded value, and the input's
    // own compact text matches whenever it unfolds to it in the same form.
    const std::string unfolded_text = *unfold_json(folded);
    const std::string near_miss_text = json::write_compact(near_miss);
    if (unfolds_compactly_as(parsed_folded, input)) {
      EXPECT_EQ(unfolded_text, input);
    }
    if (unfolds_compactly_as(parsed_folded, near_miss_text)) {
      EXPECT_EQ(unfolded_text, near_miss_text);
    }
    matched += unfolds_compactly_as(parsed_folded, input);
  }
  EXPECT_GT(matched, 300);
}

TEST(FoldJson, UnfoldRestoresRandomValues) {
  for (std::uint64_t seed = 0; seed < 1000; ++seed) {
    testing::RandomJson gen(seed);
    const json::Value value = gen.value();
    const std::string input = json::write_compact(value);
    auto folded = fold_json(input);
    ASSERT_TRUE(folded.has_value());
    EXPECT_TRUE(round_trips(input, *folded)) << input << "\n" << *folded;
    EXPECT_EQ(*json::parse(*unfold_json(*folded)), value) << input;
  }
}

// With reserved keys in the input the fold may not be reversible, but
// round_trips must then say so.
TEST(FoldJson, RoundTripsAgreesWithUnfoldOnReservedKeys) {
  int rejected = 0;
  for (std::uint64_t seed = 0; seed < 1000; ++seed) {
    testing::RandomJson gen(seed, /*reserved_keys=*/true);
    const std::string input = json::write_compact(gen.value());
    auto folded = fold_json(input);
    ASSERT_TRUE(folded.has_value());
    const bool restores = *json::parse(*unfold_json(*folded)) == *json::parse(input);
    EXPECT_EQ(round_trips(input, *folded), restores) << input;
    rejected += !restores;
  }
  EXPECT_GT(rejected, 0);
}

}  // namespace
}  // namespace zx::json_fold
