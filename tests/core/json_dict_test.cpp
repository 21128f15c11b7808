/*
 * Checks the dictionary transform, which replaces repeated string, array and object values of at
 * least 24 compact bytes with {"__zx_ref__":n} references into a __zx_dict__ array and wraps the
 * rest as __zx_data__. Table tests pin the exact outputs of dict_json and undict_json, the
 * untouched-output cases and the error texts. round_trips, restores_to and restores_compactly_as
 * are checked against actually restoring and comparing. NaiveDictionary rewrites the same way by
 * serializing every subtree, and random and deeply nested documents must give the same text from
 * dict_json as from it.
 */
#include "zanthorix/transforms/json_dict.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "random_json.h"
#include "zanthorix/json.h"

namespace zx::json_dict {
namespace {

// The sizes sit on the 24-byte threshold of compact serialization, quotes included. Quoted k22 is
// just enough and quoted k21 is one byte short. kE11 reaches 24 bytes with only 11 characters,
// which shows that bytes, not characters, are counted.
const std::string k22 = "abcdefghijklmnopqrstuv";  // 24 bytes quoted
const std::string k21 = "abcdefghijklmnopqrstu";   // 23 bytes quoted
const std::string k30(30, 'x');
const std::string kE11 =
    "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";  // 11 characters, 22 bytes

// Quotes without escaping, which the constants here do not need, since none holds a quote or
// backslash.
std::string q(const std::string& s) { return "\"" + s + "\""; }

// An enclosing repeated value is replaced whole, and its inner strings become entries only if they
// also repeat outside it. Entries are numbered in the order the walk first replaces them, so the b
// string, met first, is 0. 1E2 and 100.0 count as the same value once normalized, so their two
// arrays share one entry.
TEST(DictJson, ReplacesRepeatedValuesOutermostFirst) {
  const std::pair<std::string, std::string> cases[] = {
      {R"([{"id":1,"msg":"connection reset by peer"},{"id":2,"msg":"connection reset by peer"}])",
       R"({"__zx_dict__":["connection reset by peer"],"__zx_data__":[{"id":1,"msg":{"__zx_ref__":0}},{"id":2,"msg":{"__zx_ref__":0}}]})"},
      // 24 bytes serialized is enough, escapes and UTF-8 bytes included.
      {"[" + q(k22) + "," + q(k22) + "]",
       R"({"__zx_dict__":[")" + k22 + R"("],"__zx_data__":[{"__zx_ref__":0},{"__zx_ref__":0}]})"},
      {R"(["abcdefghijklmnopqrst\n","abcdefghijklmnopqrst\n"])",
       R"({"__zx_dict__":["abcdefghijklmnopqrst\n"],"__zx_data__":[{"__zx_ref__":0},{"__zx_ref__":0}]})"},
      {"[" + q(kE11) + "," + q(kE11) + "]",
       "{\"__zx_dict__\":[" + q(kE11) + "],\"__zx_data__\":[{\"__zx_ref__\":0},{\"__zx_ref__\":0}]}"},
      // Equal objects become one entry; the strings inside get none.
      {"[{\"k\":" + q(k30) + "},{\"k\":" + q(k30) + "}]",
       "{\"__zx_dict__\":[{\"k\":" + q(k30) + "}],\"__zx_data__\":[{\"__zx_ref__\":0},{\"__zx_ref__\":0}]}"},
      // ...unless the string also occurs outside them.
      {"[{\"k\":" + q(k30) + "},{\"k\":" + q(k30) + "}," + q(k30) + "]",
       "{\"__zx_dict__\":[{\"k\":" + q(k30) + "}," + q(k30) +
           "],\"__zx_data__\":[{\"__zx_ref__\":0},{\"__zx_ref__\":0},{\"__zx_ref__\":1}]}"},
      // Repeated only inside one repeated value: never an entry of its own.
      {"[{\"x\":[" + q(k22) + "," + q(k22) + "]},{\"x\":[" + q(k22) + "," + q(k22) + "]}]",
       "{\"__zx_dict__\":[{\"x\":[" + q(k22) + "," + q(k22) +
           "]}],\"__zx_data__\":[{\"__zx_ref__\":0},{\"__zx_ref__\":0}]}"},
      // Entries follow the order of first replacement.
      {"[" + q(std::string(24, 'b')) + "," + q(std::string(24, 'a')) + "," + q(std::string(24, 'a')) + "," +
           q(std::string(24, 'b')) + "]",
       "{\"__zx_dict__\":[" + q(std::string(24, 'b')) + "," + q(std::string(24, 'a')) +
           "],\"__zx_data__\":[{\"__zx_ref__\":0},{\"__zx_ref__\":1},{\"__zx_ref__\":1},{\"__zx_ref__\":0}]}"},
      // Arrays count too, and the rest of the document is normalized.
      {" { \"a\" : [ 1E2 , \"" + k21 + "\" ] , \"b\" : [ 100.0 , \"" + k21 + "\" ] , \"c\" : 1.50 } ",
       "{\"__zx_dict__\":[[100.0," + q(k21) +
           "]],\"__zx_data__\":{\"a\":{\"__zx_ref__\":0},\"b\":{\"__zx_ref__\":0},\"c\":1.5}}"},
      // Reference-shaped input is rewritten like anything else.
      {R"([{"__zx_ref__":0},"abcdefghijklmnopqrstuvwxyz","abcdefghijklmnopqrstuvwxyz"])",
       R"({"__zx_dict__":["abcdefghijklmnopqrstuvwxyz"],"__zx_data__":[{"__zx_ref__":0},{"__zx_ref__":0},{"__zx_ref__":0}]})"},
  };
  for (const auto& [input, expected] : cases) {
    auto out = dict_json(input);
    ASSERT_TRUE(out.has_value()) << input;
    EXPECT_EQ(*out, expected) << input;
  }
}

// When nothing qualifies, the payload comes back byte for byte, spacing and number spelling
// included. Object keys, numbers, null and booleans are never candidates, equal values under 24
// bytes stay, and empty input returns empty without an error.
TEST(DictJson, ReturnsThePayloadUntouchedWithoutRepeats) {
  const std::string cases[] = {
      "",
      "[ " + q(k21) + " ,\n " + q(k21) + " ]",                              // 23 bytes: too short
      "[ " + q(k30) + " , 1E2 ]",                                           // occurs once
      "[" + q("a" + kE11.substr(2)) + "," + q("a" + kE11.substr(2)) + "]",  // 21 bytes of UTF-8
      R"([ {"a very long key that repeats itself":1} , {"a very long key that repeats itself":2} ])",
      "[ -2.2250738585072014e-308 , -2.2250738585072014e-308 , null , null , true , true ]",
      "[ {\"a\":1} , {\"a\":1} ]",  // equal, but short
  };
  for (const std::string& input : cases) {
    auto out = dict_json(input);
    ASSERT_TRUE(out.has_value()) << input;
    EXPECT_EQ(*out, input);
  }
}

TEST(UndictJson, ExpandsReferencesOfARootEnvelopeOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"__zx_dict__":["s",{"a":1}],"__zx_data__":[{"__zx_ref__":1},{"__zx_ref__":0}]})", R"([{"a":1},"s"])"},
      {R"({"__zx_data__":{"__zx_ref__":0},"__zx_dict__":[5]})", "5"},
      {R"({"__zx_dict__":["s"],"__zx_data__":{"a":[{"b":{"__zx_ref__":0}}]}})", R"({"a":[{"b":"s"}]})"},
      {R"({"__zx_dict__":[],"__zx_data__":null})", "null"},
      // Entries are copied as they are.
      {R"({"__zx_dict__":[{"__zx_ref__":1},7],"__zx_data__":{"__zx_ref__":0}})", R"({"__zx_ref__":1})"},
      // Not references: out of range, negative, float, string, an extra member.
      {R"({"__zx_dict__":[5],"__zx_data__":[{"__zx_ref__":1},{"__zx_ref__":-1},{"__zx_ref__":1.0},{"__zx_ref__":"0"},{"__zx_ref__":0,"x":1}]})",
       R"([{"__zx_ref__":1},{"__zx_ref__":-1},{"__zx_ref__":1.0},{"__zx_ref__":"0"},{"__zx_ref__":0,"x":1}])"},
      // Not envelopes: a third member, a non-array dictionary, nested below the root.
      {R"({"__zx_dict__":[5],"__zx_data__":{"__zx_ref__":0},"x":1})",
       R"({"__zx_dict__":[5],"__zx_data__":{"__zx_ref__":0},"x":1})"},
      {R"({"__zx_dict__":{},"__zx_data__":{"__zx_ref__":0}})", R"({"__zx_dict__":{},"__zx_data__":{"__zx_ref__":0}})"},
      {R"([{"__zx_dict__":[5],"__zx_data__":{"__zx_ref__":0}}])",
       R"([{"__zx_dict__":[5],"__zx_data__":{"__zx_ref__":0}}])"},
      {" [ 1E2 , \"\\u0041\" ] ", R"([100.0,"A"])"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) {
    auto out = undict_json(input);
    ASSERT_TRUE(out.has_value()) << input;
    EXPECT_EQ(*out, expected) << input;
  }
}

// Errors are the parser's message after an invalid json: prefix, for whitespace-only input too,
// although dict_json returns an empty string as it is.
TEST(DictJson, ReportsInvalidJson) {
  EXPECT_EQ(dict_json("abc").error().to_string(), "invalid json: expected value at line 1 column 1");
  EXPECT_EQ(dict_json("  ").error().to_string(), "invalid json: " + json::parse("  ").error().to_string());
  EXPECT_EQ(undict_json("{").error().to_string(), "invalid json: " + json::parse("{").error().to_string());
}

// round_trips restores the candidate and compares it with the original. Input that already holds a
// reference-shaped object is rewritten to refs that expand to the string, so it fails. An envelope
// compared with itself fails because restoring expands it. Malformed text on either side gives
// false.
TEST(DictRoundTrips, ChecksTheRestoredValue) {
  const std::string lookalike = R"([{"__zx_ref__":0},"abcdefghijklmnopqrstuvwxyz","abcdefghijklmnopqrstuvwxyz"])";
  EXPECT_FALSE(round_trips(lookalike, *dict_json(lookalike)));
  const std::string records =
      R"([{"id":1,"msg":"connection reset by peer"},{"id":2,"msg":"connection reset by peer"}])";
  EXPECT_TRUE(round_trips(records, *dict_json(records)));
  const std::string envelope = R"({"__zx_dict__":[1],"__zx_data__":{"__zx_ref__":0}})";
  EXPECT_FALSE(round_trips(envelope, envelope));
  EXPECT_FALSE(round_trips("[1", "[1]"));
  EXPECT_FALSE(round_trips("[1]", "[1"));
}

// The rewrite exactly as described, one compact serialization per visit.
class NaiveDictionary {
 public:
  // Counts every candidate over the whole tree first, then rewrites top-down, so a repeated outer
  // value is replaced before its children are reached, and they are never replaced from inside it.
  // With an empty dictionary the payload is returned unchanged; otherwise the envelope lists
  // __zx_dict__ first.
  std::string rewrite(const std::string& payload) {
    json::Value root = *json::parse(payload);
    count(root);
    json::Value data = replace(root);
    if (dictionary_.empty()) return payload;
    json::Array entries;
    // Entries are kept as compact texts and parsed back here, so each entry is the normalized form
    // of the value it replaced.
    for (const std::string& text : dictionary_) entries.push_back(*json::parse(text));
    json::Object envelope;
    envelope.append_unique("__zx_dict__", json::Value(std::move(entries)));
    envelope.append_unique("__zx_data__", std::move(data));
    return json::write_compact(json::Value(std::move(envelope)));
  }

 private:
  // Only strings, arrays and objects qualify, and the limit applies to the compact text with its
  // quotes, so the string abc counts as 5 bytes.
  static bool candidate(const json::Value& v, std::string& text) {
    if (!v.is_string() && !v.is_array() && !v.is_object()) return false;
    text = json::write_compact(v);
    return text.size() >= 24;
  }
  void count(const json::Value& v) {
    std::string text;
    if (candidate(v, text)) ++counts_[text];
    if (v.is_array())
      for (const auto& e : v.as_array()) count(e);
    if (v.is_object())
      for (const auto& m : v.as_object()) count(m.value);
  }
  json::Value replace(const json::Value& v) {
    std::string text;
    // The count is present because count already visited this same value. A first replacement
    // takes the next free index, which numbers entries in pre-order of first replacement.
    if (candidate(v, text) && counts_[text] >= 2) {
      auto [it, added] = index_.emplace(text, dictionary_.size());
      if (added) dictionary_.push_back(text);
      json::Object ref;
      ref.append_unique("__zx_ref__", json::Value(static_cast<std::uint64_t>(it->second)));
      return json::Value(std::move(ref));
    }
    if (v.is_array()) {
      json::Array out;
      for (const auto& e : v.as_array()) out.push_back(replace(e));
      return json::Value(std::move(out));
    }
    if (v.is_object()) {
      json::Object out;
      for (const auto& m : v.as_object()) out.append_unique(m.key, replace(m.value));
      return json::Value(std::move(out));
    }
    return v;
  }
  // The count of each compact text, the distinct replaced texts in index order, and each text's
  // index in that list.
  std::unordered_map<std::string, int> counts_;
  std::vector<std::string> dictionary_;
  std::unordered_map<std::string, std::size_t> index_;
};

// Every third seed sets the generator's reserved_keys flag; either way the output must match the
// model byte for byte.
TEST(DictJson, MatchesTheStraightforwardRewriteOnRandomValues) {
  for (std::uint64_t seed = 0; seed < 1500; ++seed) {
    testing::RandomJson gen(seed, /*reserved_keys=*/seed % 3 == 0);
    const std::string input = json::write_compact(gen.value());
    auto out = dict_json(input);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(*out, NaiveDictionary().rewrite(input)) << input;
  }
}

// Wraps `v` in `levels` objects of one array each, with random values beside it.
json::Value chain(json::Value v, int levels, testing::RandomJson& gen) {
  // Each level puts the value in an array, sometimes beside a random value, under the key next or
  // n; equal wraps therefore need equal generator draws.
  for (int i = 0; i < levels; ++i) {
    json::Array items;
    items.push_back(std::move(v));
    if (gen.pick(2) == 0) items.push_back(gen.value(4));
    json::Object o;
    o.append_unique(gen.pick(2) == 0 ? "next" : "n", json::Value(std::move(items)));
    v = json::Value(std::move(o));
  }
  return v;
}

// Deep documents whose repeats are themselves deep, so that texts of nested
// subtrees contain each other at many levels.
TEST(DictJson, MatchesTheStraightforwardRewriteOnDeepValues) {
  for (std::uint64_t seed = 0; seed < 100; ++seed) {
    testing::RandomJson gen(seed);
    // The 35-level base appears in both 10-level wraps. For even seeds, left and right share a
    // seed and build equal wraps, so the whole chains repeat. Every third seed also adds the bare
    // base beside them.
    const json::Value base = chain(gen.value(4), 35, gen);
    testing::RandomJson left(seed + 1000);
    testing::RandomJson right(seed % 2 == 0 ? seed + 1000 : seed + 2000);  // equal wraps for even seeds
    json::Array root;
    root.push_back(chain(base, 10, left));
    root.push_back(chain(base, 10, right));
    if (seed % 3 == 0) root.push_back(base);
    const std::string input = json::write_compact(json::Value(std::move(root)));
    auto out = dict_json(input);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    ASSERT_EQ(*out, NaiveDictionary().rewrite(input)) << "seed " << seed;
  }
}

TEST(DictJson, RestoreGivesBackRandomValues) {
  for (std::uint64_t seed = 0; seed < 1000; ++seed) {
    testing::RandomJson gen(seed);
    const json::Value value = gen.value();
    const std::string input = json::write_compact(value);
    auto out = dict_json(input);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(round_trips(input, *out)) << input << "\n" << *out;
    // Restoring the rewritten text must pass round_trips and must also parse to exactly the
    // generated value.
    EXPECT_EQ(*json::parse(*undict_json(*out)), value) << input;
  }
}

// The parsed-value path rewrites as the text path does, and its check
// answers as restoring and comparing does, against the original and a near
// miss of it, with and without the reserved keys.
TEST(DictDocument, AgreesWithTheTextPathOnRandomValues) {
  for (std::uint64_t seed = 0; seed < 1000; ++seed) {
    testing::RandomJson gen(seed, /*reserved_keys=*/seed % 2 == 1);
    const json::Value value = gen.value();
    const std::string input = json::write_compact(value);
    const std::string out = *dict_json(input);
    // When dict_document gives no value, the text path must have returned its input unchanged,
    // which value_or stands in for.
    EXPECT_EQ(dict_document(value).value_or(input), out) << input;
    const json::Value candidate = *json::parse(out);
    const json::Value restored = *json::parse(*undict_json(out));
    // The near miss gives each check a second target beside the original, so both answers are
    // compared on more than the matching case.
    const json::Value near_miss = testing::with_one_leaf_changed(value, seed);
    EXPECT_EQ(restores_to(candidate, value), restored == value) << input;
    EXPECT_EQ(restores_to(candidate, near_miss), restored == near_miss) << input;
    // The compact match is exactly: the restored value writes as the text.
    const std::string restored_text = *undict_json(out);
    const std::string near_miss_text = json::write_compact(near_miss);
    // restores_compactly_as is a text comparison: it must be true exactly when the restored
    // value's compact text equals the given string.
    EXPECT_EQ(restores_compactly_as(candidate, input), restored_text == input) << input;
    EXPECT_EQ(restores_compactly_as(candidate, near_miss_text), restored_text == near_miss_text) << input;
  }
}

TEST(RestoresTo, AgreesWithRestoringOnEnvelopes) {
  // The pairs cover out-of-range references, an entry that is itself reference-shaped and stays
  // unexpanded, envelopes with a non-array dictionary or an extra member, and objects that differ
  // from their restoration only in member order.
  const char* cases[][2] = {
      {R"({"__zx_dict__":["abc"],"__zx_data__":[{"__zx_ref__":0},{"__zx_ref__":0}]})", R"(["abc","abc"])"},
      {R"({"__zx_dict__":["abc"],"__zx_data__":[{"__zx_ref__":1}]})", R"([{"__zx_ref__":1}])"},
      {R"({"__zx_dict__":["abc"],"__zx_data__":[{"__zx_ref__":1}]})", R"(["abc"])"},
      {R"({"__zx_dict__":[{"__zx_ref__":0}],"__zx_data__":{"__zx_ref__":0}})", R"({"__zx_ref__":0})"},
      {R"({"__zx_dict__":1,"__zx_data__":2})", R"({"__zx_dict__":1,"__zx_data__":2})"},
      {R"({"__zx_dict__":[],"__zx_data__":2,"x":3})", "2"},
      {R"({"__zx_dict__":["a"],"__zx_data__":{"k":{"__zx_ref__":0},"j":1}})", R"({"j":1,"k":"a"})"},
      {R"({"__zx_dict__":["a"],"__zx_data__":{"k":{"__zx_ref__":0}}})", R"({"k":"a","j":1})"},
  };
  for (const auto& c : cases) {
    const json::Value candidate = *json::parse(c[0]);
    const json::Value original = *json::parse(c[1]);
    EXPECT_EQ(restores_to(candidate, original), *json::parse(*undict_json(c[0])) == original) << c[0] << " vs " << c[1];
    EXPECT_EQ(restores_compactly_as(candidate, c[1]), *undict_json(c[0]) == c[1]) << c[0] << " vs " << c[1];
  }
}

TEST(DictJson, RoundTripsAgreesWithUndictOnReservedKeys) {
  // rejected counts seeds whose rewrite does not restore to the input; requiring at least one
  // ensures round_trips is seen answering false, not only true.
  int rejected = 0;
  for (std::uint64_t seed = 0; seed < 1000; ++seed) {
    testing::RandomJson gen(seed, /*reserved_keys=*/true);
    const std::string input = json::write_compact(gen.value());
    auto out = dict_json(input);
    ASSERT_TRUE(out.has_value());
    const bool restores = *json::parse(*undict_json(*out)) == *json::parse(input);
    EXPECT_EQ(round_trips(input, *out), restores) << input;
    rejected += !restores;
  }
  EXPECT_GT(rejected, 0);
}

}  // namespace
}  // namespace zx::json_dict
