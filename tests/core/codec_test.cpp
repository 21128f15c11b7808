/*
 * Checks the codec entry points encode_toon and decode against exact expected texts and exact
 * error messages, and checks that the outputs of other transforms survive decoding. Table tests
 * feed JSON or encoded payloads through encode_toon, or through decode in each DecodeMode, and the
 * helpers turn a Result into something one comparison can judge. Later tests chain fold_log,
 * fold_json, dict_json, minify, schema and prune and then decode, comparing parsed values with the
 * original rather than texts. A seeded generator drives a TOON round trip over many random values.
 */
#include "zanthorix/codec.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "toonish_json.h"
#include "zanthorix/json.h"
#include "zanthorix/token_estimator.h"
#include "zanthorix/transforms/json_dict.h"
#include "zanthorix/transforms/json_fold.h"
#include "zanthorix/transforms/json_minify.h"
#include "zanthorix/transforms/json_prune.h"
#include "zanthorix/transforms/log_fold.h"
#include "zanthorix/transforms/schema.h"

namespace zx {
namespace {

// Records a non-fatal failure naming the text and returns an empty Value, so one bad case shows up
// as a value mismatch instead of stopping the whole loop.
json::Value parse_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Flattens a Result so that success and failure cases in one table are checked the same way; on
// success, kind and message keep their defaults and mean nothing.
struct Outcome {
  std::optional<std::string> text;  // the result, or
  ErrorKind kind = ErrorKind::Internal;
  std::string message;  // the error's
};

Outcome outcome(const Result<std::string>& r) {
  if (r) return {*r, ErrorKind::Internal, ""};
  return {std::nullopt, r.error().kind, r.error().message};
}

// The streamed *r is evaluated only when the assertion fails, that is, when r unexpectedly holds a
// text. ASSERT_FALSE returns from this helper only, not from the calling test.
void expect_error(const Result<std::string>& r, ErrorKind kind, const std::string& message, const std::string& label) {
  ASSERT_FALSE(r.has_value()) << label << " gave " << *r;
  EXPECT_EQ(r.error().kind, kind) << label;
  EXPECT_EQ(r.error().message, message) << label;
}

// Uniform object arrays take the tabular header form users[2]{id,name}, with one indented
// comma-separated row per element, while mixed arrays become an expanded list of dash items; an
// empty object encodes to empty text.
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

// The mismatch is reported as an Internal error rather than returned as text, so a caller never
// gets TOON that reads back differently; -0.0 and exponent forms hit the same check, inside a
// table too.
TEST(EncodeToon, Errors) {
  // Integral floats come back as integers, which are not equal to floats.
  for (const char* json_text : {R"({"a":1.0})", "[2e3]", "-0.0", R"({"x":[{"a":1e20}]})"}) {
    expect_error(encode_toon(json_text), ErrorKind::Internal, "TOON round-trip verification mismatch", json_text);
  }
  // Malformed, trailing-comma, empty and non-UTF-8 inputs are InvalidInput, and the expected
  // message is built from json::parse's own error so the test follows the reader's wording.
  for (const char* json_text : {"not json", "{\"a\":1,}", "", "\"\xff\""}) {
    auto parsed = json::parse(json_text);
    ASSERT_FALSE(parsed.has_value());
    expect_error(encode_toon(json_text), ErrorKind::InvalidInput,
                 "invalid JSON for TOON encoding: " + parsed.error().to_string(), json_text);
  }
}

// Folds four log lines, three of which differ only by a number, and requires that the fold begin
// with the marker line and its line feed, the form the Decode cases below expect.
std::string folded_log_sample() {
  std::string log = "req 17 ok\nreq 18 ok\nreq 19 ok\nboot\n";
  std::string folded = log_fold::fold_log(log);
  EXPECT_TRUE(folded.starts_with(std::string(log_fold::kMarkerLine) + "\n")) << folded;
  return folded;
}

TEST(Decode, ModesAndMessages) {
  // Scalars such as 42, "x" and null read as both JSON and TOON, so Auto refuses them as
  // ambiguous, while payloads neither reader takes, such as a truncated object or two bare lines,
  // are undetected; one line of plain words or a key: value line still decodes.
  const std::string ambiguous = "encoded input is ambiguous; pass --from json or --from toon";
  const std::string undetected = "cannot detect encoded input; pass --from json, toon, or text";
  const std::string marker(log_fold::kMarkerLine);
  struct Case {
    std::string payload;
    DecodeMode mode;
    std::optional<std::string> text;  // expected output, or the error below
    std::string error = {};           // an InvalidInput message
  };
  // Empty input decodes to {} in Auto and Toon modes but stays empty in Json and Text modes.
  // Explicit Json or Toon mode accepts a scalar that Auto rejects, and each mode puts its own
  // prefix before the reader's message.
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
      {"x[2]{}:", DecodeMode::Toon, std::nullopt,
       "invalid TOON: Invalid input: Field list cannot be empty for tabular arrays"},
      {"a: 1", DecodeMode::Json, std::nullopt,
       "invalid Zanthorix JSON frame: invalid json: expected value at line 1 column 1"},
      // UTF-8 errors, each mode with its own message.
      {"a: \xff", DecodeMode::Auto, std::nullopt,
       "encoded input is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 3"},
      {"a: \xe2\x82", DecodeMode::Toon, std::nullopt,
       "TOON is not valid UTF-8: incomplete utf-8 byte sequence from index 3"},
      {"a: \xff", DecodeMode::Text, std::nullopt,
       "text is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 3"},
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

// Auto, Toon and Text modes report bad UTF-8 with their own prefix, but Json mode's message is the
// JSON reader's error under the frame prefix, so it is built from json::parse on the same payload.
TEST(Decode, JsonModeLeavesUtf8ToTheJsonReader) {
  const std::string payload = "[\"\xff\"]";
  auto parsed = json::parse(payload);
  ASSERT_FALSE(parsed.has_value());
  expect_error(decode(payload, DecodeMode::Json), ErrorKind::InvalidInput,
               "invalid Zanthorix JSON frame: invalid json: " + parsed.error().to_string(), payload);
}

// The message repeats in three records with the same keys, which gives fold_json a table and
// dict_json a repeated value; the find checks confirm both layers are present, so decoding must
// undo each.
TEST(Decode, RestoresFoldedTablesAndDictionaries) {
  const std::string msg = "connection reset by peer, retrying later";
  const std::string original =
      R"({"events":[{"id":1,"msg":")" + msg + R"("},{"id":2,"msg":")" + msg + R"("},{"id":3,"msg":")" + msg + R"("}]})";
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

// The fixed seed gives the same 3000 values on each run; each goes from JSON text to TOON and back
// through decode in Toon mode, and the results are compared as values.
TEST(EncodeToon, RoundTripsRandomValues) {
  testing::ToonishJson gen(20240611);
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

// Literals that no double holds come back digit for digit from every JSON
// transform and from decoding, in JSON and in TOON.
TEST(KeptNumberLiterals, SurviveEveryTransformAndDecoding) {
  const char* const literals[] = {"123456789012345678901234567890",
                                  "-18446744073709551616",
                                  "12345678901234567.89",
                                  "0.123456789012345678",
                                  "-0.123456789012345678E+2",
                                  "1e-400",
                                  "9007199254740993.0"};
  // Rows long enough to be worth a retrieval marker.
  const std::string note = std::string(200, 'x');
  // The literal sits in two rows padded with a 200-byte note, in an examples array and as n, so
  // that folding, schema examples, dictionary rewriting and pruning each meet it.
  for (const std::string literal : literals) {
    const std::string doc = R"({"rows":[{"id":1,"v":)" + literal + R"(,"s":")" + note + R"("},)" + R"({"id":2,"v":)" +
                            literal + R"(,"s":")" + note + R"("}],)" + R"("examples":[)" + literal + ",2]," +
                            R"("n":)" + literal + "}";
    const json::Value original = parse_json(doc);
    ASSERT_EQ(original.find("n")->number_literal(), literal);
    auto holds = [&](const std::string& text, const std::string& what) {
      EXPECT_NE(text.find(literal), std::string::npos) << what << ": " << text;
    };

    auto minified = json_minify::minify_json(doc);
    ASSERT_TRUE(minified.has_value());
    EXPECT_EQ(*minified, doc);

    auto schema = schema::compact_schema(doc, 1);
    ASSERT_TRUE(schema.has_value());
    holds(*schema, "schema");
    // The schema's first example must equal n as read from the original, so the schema carries the
    // literal and not a rounded double.
    EXPECT_EQ(parse_json(*schema).find("examples")->as_array()[0], *original.find("n"));

    auto folded = json_fold::fold_json(doc);
    ASSERT_TRUE(folded.has_value());
    holds(*folded, "fold");
    EXPECT_TRUE(json_fold::round_trips(doc, *folded)) << *folded;
    auto dicted = json_dict::dict_json(*folded);
    ASSERT_TRUE(dicted.has_value());
    holds(*dicted, "dict");
    auto decoded = decode(*dicted, DecodeMode::Json);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(parse_json(*decoded), original) << *decoded;

    auto toon = encode_toon(*dicted);
    ASSERT_TRUE(toon.has_value()) << toon.error().message;
    holds(*toon, "toon");
    auto from_toon = decode(*toon, DecodeMode::Toon);
    ASSERT_TRUE(from_toon.has_value()) << from_toon.error().message;
    EXPECT_EQ(parse_json(*from_toon), original) << *from_toon;

    const ByteHeuristicEstimator estimator;
    json_prune::LossyOptions options;
    // The test expects keep_ratio 0 to drop elements, since it reads dropped.front() below; prune
    // returns a Result holding an optional, and both must be set.
    options.keep_ratio = 0;
    auto pruned = json_prune::prune(doc, options, estimator);
    ASSERT_TRUE(pruned.has_value() && pruned->has_value());
    std::map<std::string, json::Value> originals;
    // Each dropped element's bytes are parsed and keyed by its pointer, which is the map
    // revert_markers takes to put the originals back in place of the markers.
    for (const auto& item : (*pruned)->dropped) originals.emplace(item.pointer, parse_json(item.bytes));
    holds((*pruned)->dropped.front().bytes, "dropped element");
    EXPECT_EQ(json_prune::revert_markers((*pruned)->value, originals), original);
  }
}

}  // namespace
}  // namespace zx
