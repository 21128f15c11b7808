#include "zanthorix/codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "zanthorix/json.h"
#include "zanthorix/transforms/json_dict.h"
#include "zanthorix/transforms/json_fold.h"
#include "zanthorix/transforms/log_fold.h"

namespace zx {
namespace {

json::Value parse_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

struct Outcome {
  std::optional<std::string> text;  // the result, or
  ErrorKind kind = ErrorKind::Internal;
  std::string message;              // the error's
};

Outcome outcome(const Result<std::string>& r) {
  if (r) return {*r, ErrorKind::Internal, ""};
  return {std::nullopt, r.error().kind, r.error().message};
}

void expect_error(const Result<std::string>& r, ErrorKind kind, const std::string& message, const std::string& label) {
  ASSERT_FALSE(r.has_value()) << label << " gave " << *r;
  EXPECT_EQ(r.error().kind, kind) << label;
  EXPECT_EQ(r.error().message, message) << label;
}

TEST(EncodeToon, TextsAndMendedForms) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a":1.5})", "a: 1.5"},
      {R"({"users":[{"id":1,"name":"Ann Lee"},{"id":2,"name":"Bo"}]})", "users[2]{id,name}:\n  1,Ann Lee\n  2,Bo"},
      // Bare strings with spaces in an expanded list read back whole.
      {R"([{"a":1},"x y"])", "[2]:\n  - a: 1\n  - x y"},
      // An array of empty objects is an expanded list.
      {"[{},{}]", "[2]:\n  -\n  -"},
      // Bare true, false and null keys read back as keys.
      {R"({"true":5,"false":3,"null":{"true":[{"null":1},{"null":2}]}})",
       "true: 5\nfalse: 3\nnull:\n  true[2]{null}:\n    1\n    2"},
      {R"([{"":1},{"":2}])", "[2]:\n  - \"\": 1\n  - \"\": 2"},
      {"{}", ""},
  };
  for (const auto& [json_text, toon] : cases) {
    auto r = encode_toon(json_text);
    ASSERT_TRUE(r.has_value()) << json_text << ": " << r.error().message;
    EXPECT_EQ(*r, toon) << json_text;
  }
}

TEST(EncodeToon, Errors) {
  // Integral floats come back as integers, which are not equal to floats.
  for (const char* json_text : {R"({"a":1.0})", "[2e3]", "-0.0", R"({"x":[{"a":1e20}]})"}) {
    expect_error(encode_toon(json_text), ErrorKind::Internal, "TOON round-trip verification mismatch", json_text);
  }
  for (const char* json_text : {"not json", "{\"a\":1,}", "", "\"\xff\""}) {
    auto parsed = json::parse(json_text);
    ASSERT_FALSE(parsed.has_value());
    expect_error(encode_toon(json_text), ErrorKind::InvalidInput,
                 "invalid JSON for TOON encoding: " + parsed.error().to_string(), json_text);
  }
}

std::string folded_log_sample() {
  std::string log = "req 17 ok\nreq 18 ok\nreq 19 ok\nboot\n";
  std::string folded = log_fold::fold_log(log);
  EXPECT_TRUE(folded.starts_with(std::string(log_fold::kMarkerLine) + "\n")) << folded;
  return folded;
}

TEST(Decode, ModesAndMessages) {
  const std::string ambiguous = "encoded input is ambiguous; pass --from json or --from toon";
  const std::string undetected = "cannot detect encoded input; pass --from json, toon, or text";
  const std::string marker(log_fold::kMarkerLine);
  struct Case {
    std::string payload;
    DecodeMode mode;
    std::optional<std::string> text;  // expected output, or the error below
    std::string error = {};           // an InvalidInput message
  };
  const Case cases[] = {
      {"a: 1", DecodeMode::Auto, R"({"a":1})"},
      {R"({"a":1})", DecodeMode::Auto, R"({"a":1})"},
      {"[1, 2]", DecodeMode::Auto, "[1,2]"},
      {"42", DecodeMode::Auto, std::nullopt, ambiguous},
      {"\"x\"", DecodeMode::Auto, std::nullopt, ambiguous},
      {"null", DecodeMode::Auto, std::nullopt, ambiguous},
      {"hello\nworld", DecodeMode::Auto, std::nullopt, undetected},
      {"{\"a\":", DecodeMode::Auto, std::nullopt, undetected},
      {"hello world", DecodeMode::Auto, R"("hello world")"},
      {"Note: later", DecodeMode::Auto, R"({"Note":"later"})"},
      {"", DecodeMode::Auto, "{}"},
      {"", DecodeMode::Json, ""},
      {"", DecodeMode::Toon, "{}"},
      {"", DecodeMode::Text, ""},
      // The folded log is unfolded; the marker without its line feed is just
      // a word.
      {folded_log_sample(), DecodeMode::Auto, "req 17 ok\nreq 18 ok\nreq 19 ok\nboot\n"},
      {folded_log_sample(), DecodeMode::Text, "req 17 ok\nreq 18 ok\nreq 19 ok\nboot\n"},
      {marker, DecodeMode::Auto, "\"" + marker + "\""},
      {"plain text: kept", DecodeMode::Text, "plain text: kept"},
      // Explicit modes.
      {"42", DecodeMode::Json, "42"},
      {"42", DecodeMode::Toon, "42"},
      {"a: 1.0\nb[2]: x y,true", DecodeMode::Toon, R"({"a":1,"b":["x y",true]})"},
      {"hello\nworld", DecodeMode::Toon, std::nullopt,
       "invalid TOON: Parse error at line 2, column 1: Multiple values at root level are not allowed in strict mode"},
      {"x[2]{}:", DecodeMode::Toon, std::nullopt, "invalid TOON: Invalid input: Field list cannot be empty for tabular arrays"},
      {"a: 1", DecodeMode::Json, std::nullopt,
       "invalid Zanthorix JSON frame: invalid json: expected value at line 1 column 1"},
      // UTF-8 errors, each mode with its own message.
      {"a: \xff", DecodeMode::Auto, std::nullopt,
       "encoded input is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 3"},
      {"a: \xe2\x82", DecodeMode::Toon, std::nullopt, "TOON is not valid UTF-8: incomplete utf-8 byte sequence from index 3"},
      {"a: \xff", DecodeMode::Text, std::nullopt, "text is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 3"},
  };
  for (const Case& c : cases) {
    Outcome got = outcome(decode(c.payload, c.mode));
    std::string label = "mode " + std::to_string(static_cast<int>(c.mode)) + ": " + c.payload;
    if (c.text) {
      EXPECT_EQ(got.text, c.text) << label << " failed with " << got.message;
    } else {
      EXPECT_FALSE(got.text.has_value()) << label;
      EXPECT_EQ(got.kind, ErrorKind::InvalidInput) << label;
      EXPECT_EQ(got.message, c.error) << label;
    }
  }
}

TEST(Decode, JsonModeLeavesUtf8ToTheJsonReader) {
  const std::string payload = "[\"\xff\"]";
  auto parsed = json::parse(payload);
  ASSERT_FALSE(parsed.has_value());
  expect_error(decode(payload, DecodeMode::Json), ErrorKind::InvalidInput,
               "invalid Zanthorix JSON frame: invalid json: " + parsed.error().to_string(), payload);
}

TEST(Decode, RestoresFoldedTablesAndDictionaries) {
  const std::string msg = "connection reset by peer, retrying later";
  const std::string original = R"({"events":[{"id":1,"msg":")" + msg + R"("},{"id":2,"msg":")" + msg +
                               R"("},{"id":3,"msg":")" + msg + R"("}]})";
  auto folded = json_fold::fold_json(original);
  ASSERT_TRUE(folded.has_value());
  auto dicted = json_dict::dict_json(*folded);
  ASSERT_TRUE(dicted.has_value());
  ASSERT_NE(dicted->find("__zx_dict__"), std::string::npos) << *dicted;
  ASSERT_NE(dicted->find("__zx_cols__"), std::string::npos) << *dicted;

  for (DecodeMode mode : {DecodeMode::Json, DecodeMode::Auto}) {
    auto plain = decode(*dicted, mode);
    ASSERT_TRUE(plain.has_value()) << plain.error().message;
    EXPECT_EQ(parse_json(*plain), parse_json(original));
  }
  // A fold table that travelled inside TOON comes back as the array.
  auto toon = encode_toon(*folded);
  ASSERT_TRUE(toon.has_value()) << toon.error().message;
  ASSERT_NE(toon->find("__zx_cols__"), std::string::npos) << *toon;
  for (DecodeMode mode : {DecodeMode::Toon, DecodeMode::Auto}) {
    auto plain = decode(*toon, mode);
    ASSERT_TRUE(plain.has_value()) << plain.error().message;
    EXPECT_EQ(parse_json(*plain), parse_json(original));
  }
}

// Random JSON values shaped to stress the TOON forms: strings and keys made
// of quoting triggers, tables, lists of objects, arrays of arrays, empty
// containers. Floats are never integral, the one kind TOON cannot carry.
class ToonishJson {
 public:
  explicit ToonishJson(std::uint64_t seed) : rng_(seed) {}

  json::Value value(int depth = 0) {
    switch (pick(depth >= 5 ? 4 : 9)) {
      case 0: return scalar();
      case 1: case 2: return json::Value(text());
      case 3: return number();
      case 4: return records(depth);
      case 5: return array(depth);
      case 6: return object(depth);
      case 7: return list_of_objects(depth);
      default: return json::Value(json::Array{json::Value(json::Object()), json::Value(json::Object())});
    }
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  json::Value scalar() {
    switch (pick(3)) {
      case 0: return json::Value(nullptr);
      case 1: return json::Value(true);
      default: return json::Value(false);
    }
  }

  json::Value number() {
    static const double kFloats[] = {0.5, -2.25, 0.1, 1e-7, 123456.789, 5e-324, -1e-300, 4503599627370495.5, 1e-5};
    switch (pick(5)) {
      case 0: return json::Value(static_cast<std::uint64_t>(rng_()));
      case 1: return json::Value(static_cast<std::uint64_t>(pick(1000)));
      case 2: return json::Value(static_cast<std::int64_t>(rng_() | (std::uint64_t{1} << 63)));
      case 3: return json::Value(kFloats[pick(std::size(kFloats))]);
      default: {
        double d = std::ldexp(static_cast<double>(rng_() >> 11), pick(80) - 100);
        if (d == std::trunc(d)) d += 0.5;
        return json::Value(pick(2) ? d : -d);
      }
    }
  }

  std::string text() {
    static const char* const kPieces[] = {
        "", " ", "a", "b c", "-", ":", ",", "[", "]", "{", "}", "\"", "\\", "\n", "\r", "\t", "\x01",
        "true", "false", "null", "0", "007", "1.5", "1e5", "-3", "42", "caf\xc3\xa9", "\xe5\x90\x8d",
        "\xc2\xa0", "\xe2\x80\xa8", "#", "|", "x y z", "0x1F", ".5", "+1", "Infinity", "- item", "a: b", ".",
        "_", "\xe0\xa4\xa8\xe0\xa4\xbe", "\xd9\xa1", "\xc2\xbd"};
    std::string s;
    for (int n = pick(4); n > 0; --n) s += kPieces[pick(std::size(kPieces))];
    return s;
  }

  std::string key() {
    static const char* const kKeys[] = {"id", "name", "user.name", "_x", "true", "null", "a b", "1st", ""};
    return pick(2) ? kKeys[pick(std::size(kKeys))] : text();
  }

  json::Object object(int depth, int max_members = 4) {
    json::Object o;
    for (int n = pick(max_members + 1); n > 0; --n) o.insert_or_assign(key(), value(depth + 1));
    return o;
  }

  json::Value array(int depth) {
    json::Array a;
    for (int n = pick(5); n > 0; --n) a.push_back(value(depth + 1));
    return json::Value(std::move(a));
  }

  // Like records: the same keys, primitive values, sometimes shuffled.
  json::Value records(int depth) {
    std::vector<std::string> keys;
    for (int n = 1 + pick(3); n > 0; --n) keys.push_back(key());
    json::Array a;
    for (int n = 1 + pick(4); n > 0; --n) {
      if (pick(2)) std::shuffle(keys.begin(), keys.end(), rng_);
      json::Object o;
      for (const auto& k : keys) o.insert_or_assign(k, pick(3) ? json::Value(text()) : (pick(2) ? number() : scalar()));
      a.push_back(json::Value(std::move(o)));
    }
    if (pick(4) == 0) a.push_back(value(depth + 1));
    return json::Value(std::move(a));
  }

  json::Value list_of_objects(int depth) {
    json::Array a;
    for (int n = 1 + pick(3); n > 0; --n) a.push_back(json::Value(object(depth + 1)));
    return json::Value(std::move(a));
  }

  std::mt19937_64 rng_;
};

TEST(EncodeToon, RoundTripsRandomValues) {
  ToonishJson gen(20240611);
  for (int i = 0; i < 3000; ++i) {
    json::Value v = gen.value();
    std::string json_text = json::write_compact(v);
    auto toon = encode_toon(json_text);
    ASSERT_TRUE(toon.has_value()) << json_text << "\n" << toon.error().message;
    auto back = decode(*toon, DecodeMode::Toon);
    ASSERT_TRUE(back.has_value()) << json_text << "\n" << *toon << "\n" << back.error().message;
    ASSERT_EQ(parse_json(*back), v) << json_text << "\n" << *toon;
  }
}

}  // namespace
}  // namespace zx
