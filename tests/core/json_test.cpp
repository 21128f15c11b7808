/*
 * Exercises the JSON reader, writer and value model through parse, write_compact, write_pretty and
 * the Value, Array, Object and Key types. The reader tests pin exact error messages with their
 * line and column, the nesting limit, how number literals split into the UInt, Int and Float
 * kinds, and correct rounding measured against std::from_chars. The value tests cover the equality
 * rules, kept number literals, the inline string boundary and containers that alias their own
 * items. Two property tests drive a seeded random value generator through write-then-read round
 * trips and through truncated or corrupted text, and a final test moves parsed values across
 * threads.
 */
#include "zanthorix/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <thread>

namespace zx::json {
namespace {

// Turns a parse outcome into one comparable string. On failure it is the error's to_string text.
// On an unexpected success it is "parsed: " plus the compact writing, so a wrong success still
// shows what was read.
std::string error_of(std::string_view text) {
  auto r = parse(text);
  if (r) return "parsed: " + write_compact(*r);
  return r.error().to_string();
}

TEST(JsonReader, ErrorMessagesAndPositions) {
  struct Case {
    std::string text;
    const char* expected;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"abc", "expected value at line 1 column 1"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trx", "expected ident at line 1 column 3"},
      {"nulL", "expected ident at line 1 column 4"},
      {"fals", "EOF while parsing a value at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1]x", "trailing characters at line 1 column 4"},
      {"{}\n ,", "trailing characters at line 2 column 2"},
      // arrays
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1}", "expected `,` or `]` at line 1 column 3"},
      {"[,1]", "expected value at line 1 column 2"},
      {"[]]", "trailing characters at line 1 column 3"},
      // objects
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1]", "expected `,` or `}` at line 1 column 7"},
      // strings
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12x4\"", "invalid escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
      {"\"\\ud800\\", "EOF while parsing a string at line 1 column 8"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80 and more text\"", "invalid unicode code point at line 1 column 19"},
      {"\"\xc3\\n\xa9\"", "invalid unicode code point at line 1 column 6"},
      {"\"\xff\\q\"", "invalid escape at line 1 column 4"},  // errors before the end come first
      {"\"\xff", "EOF while parsing a string at line 1 column 2"},
      // numbers
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1.8e308 ", "number out of range at line 1 column 8"},
      {"[1e99999999999]", "number out of range at line 1 column 13"},
      {"NaN", "expected value at line 1 column 1"},
      {"Infinity", "expected value at line 1 column 1"},
      {"1x", "trailing characters at line 1 column 2"},
  };
  // A number cut off by end of input is an EOF error, while one cut off by another byte is an
  // invalid number: "1." fails with EOF at column 2, but "[1.]" is an invalid number at the
  // bracket in column 4.
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(c.text), c.expected) << "input: " << c.text;
  }
}

TEST(JsonReader, NestingLimit) {
  // Exactly kMaxDepth nested arrays are accepted.
  const std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse(ok).has_value());
  // The expected columns put the failure at the first opener past kMaxDepth. That is column
  // kMaxDepth + 1 for brackets and 5 * kMaxDepth + 1 for the object chain, because each {"k":
  // prefix is five bytes.
  EXPECT_EQ(error_of(std::string(kMaxDepth + 1, '[')), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < kMaxDepth; ++i) objects += "{\"k\":";
  EXPECT_TRUE(parse(objects + "1" + std::string(kMaxDepth, '}')).has_value());
  EXPECT_EQ(error_of(objects + "[]"), "recursion limit exceeded at line 1 column 636");
  // Depth is released when a container closes.
  std::string siblings = "[";
  // Three hundred runs of 100 nested arrays sit inside one outer array. The number opened in total
  // far exceeds kMaxDepth but the peak depth is 101, so this passes only if each close gives its
  // level back.
  for (int i = 0; i < 300; ++i) siblings += std::string(100, '[') + std::string(100, ']') + ",";
  siblings += "1]";
  EXPECT_TRUE(parse(siblings).has_value());
}

TEST(JsonReader, NumberClassification) {
  struct Case {
    const char* text;
    Kind kind;
    const char* written;
  };
  // Non-negative integers that fit 64 bits are UInt and negative ones that fit int64 are Int; -0,
  // fractions, exponents and larger integers are Float. A Float writes in shortest form with .0
  // added when integral, unless the literal's decimal value differs from that double. For example,
  // "1.50" writes as 1.5 because the values match, while "8.000000000000001" and any integer past
  // 64 bits keep their spelling.
  const Case cases[] = {
      {"0", Kind::UInt, "0"},
      {"18446744073709551615", Kind::UInt, "18446744073709551615"},
      {"18446744073709551616", Kind::Float, "18446744073709551616"},
      {"-1", Kind::Int, "-1"},
      {"-9223372036854775808", Kind::Int, "-9223372036854775808"},
      {"-9223372036854775809", Kind::Float, "-9223372036854775809"},
      {"-18446744073709551615", Kind::Float, "-18446744073709551615"},
      {"-0", Kind::Float, "-0.0"},
      {"-0.0", Kind::Float, "-0.0"},
      {"1.0", Kind::Float, "1.0"},
      {"1e2", Kind::Float, "100.0"},
      {"1E-2", Kind::Float, "0.01"},
      {"2.5E+3", Kind::Float, "2500.0"},
      {"0e99999999999", Kind::Float, "0.0"},
      {"-0.000e-400", Kind::Float, "-0.0"},
      {"1.7976931348623157e308", Kind::Float, "1.7976931348623157e+308"},
      {"0.1", Kind::Float, "0.1"},
      {"1.50", Kind::Float, "1.5"},
      {"123456789012345.6", Kind::Float, "123456789012345.6"},
      {"0.30000000000000004", Kind::Float, "0.30000000000000004"},
      {"1.0000000000000002", Kind::Float, "1.0000000000000002"},
      {"2.2250738585072014e-308", Kind::Float, "2.2250738585072014e-308"},
      {"5e-324", Kind::Float, "5e-324"},
      {"1E+22", Kind::Float, "1e+22"},
      {"100000000000000000000.0", Kind::Float, "1e+20"},
      // Literals whose decimal value no number of the model holds keep their
      // spelling: integers beyond 64 bits, digits a double does not keep,
      // values that underflow.
      {"123456789012345678901234567890", Kind::Float, "123456789012345678901234567890"},
      {"100000000000000000000", Kind::Float, "100000000000000000000"},
      {"12345678901234567.89", Kind::Float, "12345678901234567.89"},
      {"0.123456789012345678", Kind::Float, "0.123456789012345678"},
      {"-0.123456789012345678E+2", Kind::Float, "-0.123456789012345678E+2"},
      {"8.000000000000001", Kind::Float, "8.000000000000001"},
      {"0.30000000000000001", Kind::Float, "0.30000000000000001"},
      {"9007199254740993.0", Kind::Float, "9007199254740993.0"},
      {"1e-400", Kind::Float, "1e-400"},
      {"-1e-400", Kind::Float, "-1e-400"},
      {"1e-99999999999", Kind::Float, "1e-99999999999"},
      {"-1.5e-92233720368547758092036854775616", Kind::Float, "-1.5e-92233720368547758092036854775616"},
      {"4.9406564584124654e-324", Kind::Float, "4.9406564584124654e-324"},
      {"1.00000000000000011102230246251565404236316680908203125000000001", Kind::Float,
       "1.00000000000000011102230246251565404236316680908203125000000001"},
  };
  // Compact and pretty writing must agree for a lone scalar, because pretty layout only adds
  // whitespace inside containers.
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().to_string();
    EXPECT_EQ(v->kind(), c.kind) << c.text;
    EXPECT_EQ(write_compact(*v), c.written) << c.text;
    EXPECT_EQ(write_pretty(*v), c.written) << c.text;
  }
  // A kept literal still has its nearest double (correctly rounded, here a
  // halfway case just above 1).
  EXPECT_EQ(parse("1.00000000000000011102230246251565404236316680908203125000000001")->as_float(), 1.0000000000000002);
  // An underflowing literal keeps its spelling when written, but its double is zero.
  EXPECT_EQ(parse("1e-400")->as_float(), 0.0);
  // The double of a 30-digit integer literal is the nearest one.
  EXPECT_EQ(parse("123456789012345678901234567890")->as_float(), 1.2345678901234568e+29);
  // -0 is a Float so that its sign bit survives, since an int64 has no negative zero.
  EXPECT_TRUE(std::signbit(parse("-0")->as_float()));
  EXPECT_EQ(parse("-9223372036854775808")->as_int(), std::numeric_limits<std::int64_t>::min());
}

TEST(JsonReader, StringsAndEscapes) {
  struct Case {
    const char* text;
    std::string value;
  };
  const Case cases[] = {
      {R"("")", ""},
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
      {"\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 \x7f\"",
       "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 \x7f"},
      {"\"a long ascii run that crosses several words \\n then more\"",
       "a long ascii run that crosses several words \n then more"},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().to_string();
    EXPECT_EQ(v->as_string(), c.value) << c.text;
  }
}

TEST(JsonReader, WhitespaceAndLiterals) {
  auto v = parse(" \t\r\n[null ,true,\tfalse , {} ,[ ] ]\n ");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(write_compact(*v), "[null,true,false,{},[]]");
  // A form feed is not JSON whitespace, so it is reported as a bad value start at column 1.
  EXPECT_EQ(error_of("\f1"), "expected value at line 1 column 1");
}

TEST(JsonReader, FloatsReadCorrectlyRounded) {
  // Decimal texts of every length around the short-mantissa bounds (2^53, 19
  // digits, powers of ten up to 22), against the general conversion.
  std::mt19937_64 rng(3);
  // Fifty thousand random decimals are compared bit for bit with std::from_chars. Each has up to
  // 12 integer digits, up to 12 fraction digits and an optional exponent below 30. memcmp is used
  // rather than == so that a sign-of-zero difference also fails.
  for (int i = 0; i < 50000; ++i) {
    std::string text = rng() % 2 ? "-" : "";
    const int int_digits = 1 + static_cast<int>(rng() % 12);
    const int frac_digits = static_cast<int>(rng() % 12);
    for (int d = 0; d < int_digits; ++d)
      text += static_cast<char>('0' + (d == 0 && int_digits > 1 ? 1 + rng() % 9 : rng() % 10));
    // A "." must be followed by a digit, since "1." is an error. When no fraction digits were
    // drawn, a third of the texts still get a point with one digit through std::max.
    if (frac_digits > 0 || rng() % 3 == 0) {
      text += '.';
      for (int d = 0; d < std::max(frac_digits, 1); ++d) text += static_cast<char>('0' + rng() % 10);
    }
    if (rng() % 2) {
      text.push_back(rng() % 2 ? 'e' : 'E');
      if (rng() % 2) text.push_back('-');
      text.append(std::to_string(rng() % 30));
    }
    auto v = parse(text);
    ASSERT_TRUE(v.has_value()) << text;
    // Integer texts read as UInt or Int and are checked by the next test; only Float results are
    // compared here.
    if (!v->is_number() || v->kind() != Kind::Float) continue;
    double expected = 0;
    std::from_chars(text.data(), text.data() + text.size(), expected);
    const double got = v->as_float();
    ASSERT_EQ(std::memcmp(&expected, &got, sizeof expected), 0) << text;
  }
}

TEST(JsonReader, NumbersOfEveryLengthReadExactly) {
  // Digit runs of every length from 1 to 22, whole or with a fraction, as
  // array items followed by each kind of byte a number can end at. Integers
  // against the integer conversion, the rest against the float one.
  std::mt19937_64 rng(11);
  // Each follower is a byte a number can stop at. The followers e1, .5 and E-2 instead continue
  // the first number, and ,0 adds a second item.
  const char* const followers[] = {"]", ",0]", " ]", "\n]", "e1]", ".5]", "E-2]"};
  for (int i = 0; i < 40000; ++i) {
    std::string number = rng() % 3 == 0 ? "-" : "";
    const int int_digits = 1 + static_cast<int>(rng() % 22);
    for (int d = 0; d < int_digits; ++d) {
      number += static_cast<char>('0' + (d == 0 && int_digits > 1 ? 1 + rng() % 9 : rng() % 10));
    }
    const std::string follower = followers[rng() % std::size(followers)];
    // No fraction is added before a ".5" follower, because "1.2.5" would be invalid.
    if (follower[0] != '.' && rng() % 2) {
      number += '.';
      const int frac_digits = 1 + static_cast<int>(rng() % 20);
      for (int d = 0; d < frac_digits; ++d) number += static_cast<char>('0' + rng() % 10);
    }
    const std::string text = "[" + number + follower;
    auto v = parse(text);
    ASSERT_TRUE(v.has_value()) << text << ": " << v.error().to_string();
    const Value& item = v->as_array()[0];
    // The text of the first number, as far as JSON's grammar takes it.
    std::string first = number;
    // For example, number "12" with follower "E-2]" gives "12E-2" as the first item.
    if (follower[0] == 'e' || follower[0] == 'E' || follower[0] == '.') {
      first += follower.substr(0, follower.size() - 1);
    }
    const bool integral = first.find_first_of(".eE") == std::string::npos;
    std::uint64_t u;
    std::int64_t s;
    const char* const b = first.data();
    const char* const e = b + first.size();
    // from_chars rejects a sign for unsigned types and fails past the type's range, so oversized
    // integers fall through to the Int branch and then to Float.
    if (integral && first[0] != '-' && std::from_chars(b, e, u).ec == std::errc()) {
      ASSERT_EQ(item.kind(), Kind::UInt) << text;
      ASSERT_EQ(item.as_uint(), u) << text;
    } else if (integral && first != "-0" && std::from_chars(b, e, s).ec == std::errc()) {
      ASSERT_EQ(item.kind(), Kind::Int) << text;
      ASSERT_EQ(item.as_int(), s) << text;
    } else {
      ASSERT_EQ(item.kind(), Kind::Float) << text;
      double expected = 0;
      std::from_chars(b, e, expected);
      const double got = item.as_float();
      ASSERT_EQ(std::memcmp(&expected, &got, sizeof expected), 0) << text;
    }
  }
}

TEST(JsonReader, KeyOrderAndDuplicateKeys) {
  auto v = parse(R"({"b":1,"a":2,"b":3,"c":{"z":0,"y":1}})");
  ASSERT_TRUE(v.has_value());
  // A repeated key keeps its first position and takes its last value, so b stays first and holds
  // 3.
  EXPECT_EQ(write_compact(*v), R"({"b":3,"a":2,"c":{"z":0,"y":1}})");
  EXPECT_EQ(v->find("a")->as_uint(), 2u);
  EXPECT_EQ(v->find("missing"), nullptr);

  // Same rules on an object large enough to be indexed.
  std::string text = "{";
  for (int i = 0; i < 5000; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k17\":\"again\",\"k4999\":null}";
  auto big = parse(text);
  ASSERT_TRUE(big.has_value());
  const Object& o = big->as_object();
  ASSERT_EQ(o.size(), 5000u);
  EXPECT_EQ(o[17].key, "k17");
  EXPECT_EQ(o[17].value.as_string(), "again");
  EXPECT_TRUE(o[4999].value.is_null());
  for (int i = 0; i < 5000; i += 97) {
    const std::string key = std::string("k").append(std::to_string(i));
    EXPECT_EQ(o[i].key, key);
    // find returns a pointer to the value inside the object, so comparing it with &o[i].value
    // checks that the lookup lands on the positional entry.
    EXPECT_EQ(o.find(key), &o[i].value);
  }
  EXPECT_EQ(o.find("k5000"), nullptr);
}

TEST(JsonObject, InsertCopyAndLookup) {
  Object o;
  // A Value from a non-negative int is UInt, which the as_uint checks below rely on.
  for (int i = 0; i < 40; ++i) o.append_unique("key" + std::to_string(i), Value(i));
  // Replacing keeps key3 in its place, while "new" is appended at index 40, giving 41 members.
  o.insert_or_assign("key3", Value("three"));
  o.insert_or_assign("new", Value(true));
  Object copy = o;  // the index is copied along
  Object moved = std::move(o);
  // Both the copy and the moved-to object must answer lookups; o is not used after the move.
  for (const Object* x : {&copy, &moved}) {
    ASSERT_EQ(x->size(), 41u);
    EXPECT_EQ(x->find("key3")->as_string(), "three");
    EXPECT_EQ((*x)[40].key, "new");
    EXPECT_EQ(x->find("key39")->as_uint(), 39u);
    EXPECT_FALSE(x->contains("key40"));
  }
}

// Strings up to 15 bytes live inside a value or key, longer ones in a block
// of their own: both sides of the boundary survive copies, moves and
// assignment, made directly or read from text, at the end of the text too
// (where fewer than 16 bytes follow a string's start).
TEST(JsonValue, StringsAndKeysOnBothSidesOfTheInlineLimit) {
  // The sizes straddle the 15/16-byte boundary from both sides, plus the empty and long cases. The
  // letters cycle from a to z, so a lost or shifted byte shows.
  for (std::size_t n : {0, 1, 7, 8, 14, 15, 16, 17, 31, 200}) {
    std::string text(n, 'a');
    for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + i % 26);
    const Value made(text);
    Value copy = made;
    Value moved = std::move(copy);
    Value assigned(1);
    assigned = moved;
    assigned = assigned;  // self-assignment keeps the text
    Key key(text);
    Key key_copy = key;
    Key key_moved = std::move(key_copy);
    for (const Value* v : std::initializer_list<const Value*>{&made, &moved, &assigned})
      EXPECT_EQ(v->as_string(), text) << n;
    EXPECT_EQ(key_moved, text);
    EXPECT_EQ(key_moved.size(), n);
    EXPECT_TRUE(key_copy.empty());  // a moved-from key is empty

    const std::string quoted = "\"" + text + "\"";
    // The text holds only lowercase letters, so compact writing needs no escapes and must give the
    // document back byte for byte. The object case uses the text as both key and value.
    for (const std::string& doc : {quoted, "[" + quoted + "]", "{" + quoted + ":" + quoted + "}"}) {
      auto v = parse(doc);
      ASSERT_TRUE(v.has_value()) << doc;
      EXPECT_EQ(write_compact(*v), doc);
    }
  }
}

// A container that fills the reader's whole stack takes the stack's storage
// over: large containers at the top and nested ones read alike, grow
// afterwards and free cleanly, and a large container cut short fails
// cleanly.
TEST(JsonReader, LargeContainersAtEveryLevel) {
  for (std::size_t n : {4095, 4096, 10000}) {
    std::string items, members;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string number = std::to_string(i);
      if (i != 0) {
        items.push_back(',');
        members.push_back(',');
      }
      items.append(number);
      members.append("\"k").append(number).append("\":").append(number);
    }
    // The documents are a top-level array and object of n members each, and the same containers
    // nested one level down.
    for (const std::string& text : {"[" + items + "]", "{" + members + "}", "[[" + items + "],{" + members + "}]",
                                    "{\"a\":{" + members + "},\"b\":[" + items + "]}"}) {
      auto v = parse(text);
      ASSERT_TRUE(v.has_value()) << n;
      EXPECT_EQ(write_compact(*v), text);
      Value copy = *v;
      // Only the top-level array of numbers and the top-level object holding k0 are grown; the
      // nested documents are only copied.
      if (copy.is_array() && copy.as_array().front().is_number()) {
        // The 5000 pushes grow the array well past its parsed size, and item n - 1 must stay
        // intact.
        for (int i = 0; i < 5000; ++i) copy.as_array().push_back(Value(i));
        EXPECT_EQ(copy.as_array()[n - 1].as_uint(), n - 1);
      } else if (copy.is_object() && copy.as_object().contains("k0")) {
        copy.as_object().insert_or_assign("extra", Value(true));
        const std::string last_key = std::string("k").append(std::to_string(n - 1));
        EXPECT_EQ(copy.as_object().find(last_key)->as_uint(), n - 1);
        EXPECT_TRUE(copy.as_object().find("extra")->as_bool());
      }
      // Dropping the final closing bracket must give an error, not a partial value.
      EXPECT_FALSE(parse(text.substr(0, text.size() - 1)).has_value());
    }
  }
}

TEST(JsonArray, GrowsCopiesAndShrinks) {
  Array a{Value("first item, longer than fifteen bytes")};
  // The argument refers into the array's own storage, which push_back may reallocate; all 101
  // items must still equal the first.
  for (int i = 0; i < 100; ++i) a.push_back(a[0]);  // an item of the array itself, while it grows
  ASSERT_EQ(a.size(), 101u);
  EXPECT_EQ(a.back(), a.front());
  // The copy is taken before the shrink and must be unaffected by it.
  Array copy = a;
  a.resize(3);
  EXPECT_EQ(a.size(), 3u);
  a.resize(5);  // new items are null
  EXPECT_TRUE(a[4].is_null());
  a.pop_back();
  EXPECT_EQ(a.size(), 4u);
  EXPECT_EQ(copy.size(), 101u);
  EXPECT_EQ(copy[100].as_string(), "first item, longer than fifteen bytes");
  Value nested(std::move(copy));
  // The right side lives inside the value being assigned, so the assignment has to take the item
  // before the old array is released.
  nested = std::move(nested.as_array()[5]);  // a part of the value, taken over it
  EXPECT_EQ(nested.as_string(), "first item, longer than fifteen bytes");
  // With reverse iterators, the last of the reversed items is the first item of a.
  EXPECT_EQ(std::vector<Value>(a.rbegin(), a.rend()).back(), a.front());
}

TEST(JsonValue, Equality) {
  // Integer and float kinds never compare equal, even with the same value, but signed zeros do. A
  // non-negative int64 is stored as UInt, so it equals the uint64.
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_EQ(Value(-0.0), Value(0.0));
  EXPECT_EQ(Value(std::int64_t{5}), Value(std::uint64_t{5}));
  EXPECT_EQ(Value(std::int64_t{5}).kind(), Kind::UInt);
  EXPECT_EQ(Value(-5).kind(), Kind::Int);
  EXPECT_NE(Value(nullptr), Value(false));
  EXPECT_NE(Value("1"), Value(1));
  // Object equality ignores member order, while array equality does not.
  EXPECT_EQ(*parse(R"({"a":1,"b":[1,2]})"), *parse(R"({"b":[1,2],"a":1})"));
  EXPECT_NE(*parse("[1,2]"), *parse("[2,1]"));
  EXPECT_NE(*parse(R"({"a":1})"), *parse(R"({"a":1,"b":2})"));
  EXPECT_NE(*parse(R"({"a":1,"b":2})"), *parse(R"({"a":1,"c":2})"));
  EXPECT_NE(*parse(R"({"a":{"x":1}})"), *parse(R"({"a":{"x":1.0}})"));
  EXPECT_NE(*parse("[]"), *parse("{}"));
}

TEST(JsonValue, KeptLiteralsCompareByDecimalValue) {
  // A kept literal equals other spellings of the same decimal value, including trailing zeros and
  // exponent forms, and differs from any other value.
  const Value kept = *parse("12345678901234567.89");
  ASSERT_EQ(kept.number_literal(), "12345678901234567.89");
  EXPECT_EQ(kept, *parse("12345678901234567.890"));
  EXPECT_EQ(kept, *parse("1.234567890123456789e16"));
  EXPECT_EQ(kept, *parse("1234567890123456789E-2"));
  EXPECT_NE(kept, *parse("12345678901234567.88"));
  EXPECT_NE(kept, *parse("-12345678901234567.89"));
  // Not the double it rounds to, written or not.
  EXPECT_NE(kept, Value(kept.as_float()));
  // A spelling that reads as a double near the literal still differs from the kept literal.
  EXPECT_NE(*parse("12345678901234568.0"), kept);
  EXPECT_NE(*parse("1e-400"), Value(0.0));
  // Copies and moves keep the literal, also inside containers.
  Value doc = *parse(R"({"a":[123456789012345678901234567890,0.1],"b":0.123456789012345678})");
  Value copy = doc;
  EXPECT_EQ(copy, doc);
  Value moved = std::move(copy);
  EXPECT_EQ(write_compact(moved), R"({"a":[123456789012345678901234567890,0.1],"b":0.123456789012345678})");
  Array items;
  // Pushing 100 copies of a kept-literal item makes the array grow, and every copy must still
  // carry the literal.
  for (int i = 0; i < 100; ++i) items.push_back(moved.as_object()[0].value.as_array()[0]);
  EXPECT_EQ(items[99].number_literal(), "123456789012345678901234567890");
  // number_literal is empty for a Float made from a double and for non-numbers.
  EXPECT_TRUE(Value(1.5).number_literal().empty());
  EXPECT_TRUE(Value("12").number_literal().empty());
}

TEST(JsonWriter, FloatForms) {
  struct Case {
    double value;
    const char* text;
  };
  // Integral values gain .0. Decimal notation holds from 1e-5 up to just below 1e16, and outside
  // that range exponent form is used with a + only for positive exponents, as in 1e-6 and 1e+16.
  // NaN and the infinities write as null.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.5, "0.5"},
      {100.0, "100.0"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {9.999999999999999e-6, "9.999999999999999e-6"},
      {1e-6, "1e-6"},
      {-2.5e-7, "-2.5e-7"},
      {1e16, "1e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {1234567.0, "1234567.0"},
      {123.456, "123.456"},
      {-0.1, "-0.1"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_compact(Value(c.value)), c.text);
  }
}

TEST(JsonWriter, StringEscapes) {
  const std::string raw = std::string("q\"b\\s\b\f\n\r\t") + '\0' + "\x01\x1f/\x7f \xC3\xA9\xF0\x9F\x98\x80";
  EXPECT_EQ(write_compact(Value(raw)),
            "\"q\\\"b\\\\s\\b\\f\\n\\r\\t\\u0000\\u0001\\u001f/\x7f \xC3\xA9\xF0\x9F\x98\x80\"");
  // Escapes past the first word of a long string.
  const std::string x(20, 'x'), y(9, 'y');
  // x is 20 bytes long, so the quote to escape sits at byte 20 of the string.
  EXPECT_EQ(write_compact(Value(x + "\"" + y)), "\"" + x + "\\\"" + y + "\"");
}

TEST(JsonWriter, CompactAndPretty) {
  auto v = parse(R"( {"a": [1, -2, 3.5], "b": {}, "c": [], "d": {"e": null, "f": "g"}} )");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(write_compact(*v), R"({"a":[1,-2,3.5],"b":{},"c":[],"d":{"e":null,"f":"g"}})");
  // Pretty output indents two spaces per level and puts a space after each colon. It keeps empty
  // containers on one line and ends without a newline.
  EXPECT_EQ(write_pretty(*v),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    -2,\n"
            "    3.5\n"
            "  ],\n"
            "  \"b\": {},\n"
            "  \"c\": [],\n"
            "  \"d\": {\n"
            "    \"e\": null,\n"
            "    \"f\": \"g\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(write_pretty(Value("x")), "\"x\"");
  EXPECT_EQ(write_pretty(Value(Array{})), "[]");
}

// ---- Property: random values survive a write and a read -----------------------

class RandomValues {
 public:
  // The engine is seeded, so each test sees the same sequence of values.
  explicit RandomValues(std::uint32_t seed) : rng_(seed) {}

  Value value(int depth) {
    // Kinds 0 to 5 are scalars and 6 and 7 are containers. From depth 6 on only scalars are drawn,
    // so nesting stops at six container levels.
    const int kind = pick(depth >= 6 ? 6 : 8);
    switch (kind) {
      case 0: return Value(nullptr);
      case 1: return Value(pick(2) == 1);
      // Shifting by 0 to 63 bits spreads magnitudes from the full 64-bit range down to zero.
      case 2: return Value(static_cast<std::uint64_t>(rng_() >> pick(64)));
      // Shifting by at least one bit keeps the subtracted value at most 2^63 - 1. The result
      // therefore ranges from -1 down to exactly the int64 minimum without overflow.
      case 3: return Value(-1 - static_cast<std::int64_t>(rng_() >> (1 + pick(63))));
      case 4: return Value(random_double());
      case 5: return Value(random_string());
      case 6: {
        Array a;
        for (int i = pick(6); i > 0; --i) a.push_back(value(depth + 1));
        return Value(std::move(a));
      }
      default: {
        Object o;
        // insert_or_assign lets a repeated random key replace its earlier value, so an object may
        // hold fewer members than were drawn.
        for (int i = pick(12); i > 0; --i) o.insert_or_assign(random_string(), value(depth + 1));
        return Value(std::move(o));
      }
    }
  }

 private:
  std::mt19937_64 rng_;

  // Returns an index in [0, n); n must be positive.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }

  double random_double() {
    switch (pick(3)) {
      // Non-negative 44-bit integers divided by 1000 give doubles with up to three decimals.
      case 0: return static_cast<double>(static_cast<std::int64_t>(rng_() >> 20)) / 1000.0;
      // Both signed zeros are drawn, since -0.0 must survive a round trip as its own value.
      case 1: return pick(2) ? 0.0 : -0.0;
      default: {
        double d;
        // Raw bit patterns reach subnormals and extremes. NaN and the infinities are redrawn,
        // because they write as null and would not read back equal.
        do {
          const std::uint64_t bits = rng_();
          std::memcpy(&d, &bits, sizeof d);
        } while (!std::isfinite(d));
        return d;
      }
    }
  }

  std::string random_string() {
    // The samples include characters the writer must escape, NUL, the last control byte, DEL, and
    // code points of each UTF-8 length.
    static const char32_t kSamples[] = {U'a',    U'Z',  U'"',      U'\\',     U'/',      U'\0',        U'\x1f',
                                        U'\x7f', U'\t', U'\u00e9', U'\u2028', U'\uffff', U'\U0001F600'};
    std::string s;
    for (int i = pick(10); i > 0; --i) {
      char32_t cp = kSamples[pick(std::size(kSamples))];
      // One draw in four is replaced by any code point below 0x110000.
      if (pick(4) == 0) cp = static_cast<char32_t>(rng_() % 0x110000);
      // Surrogates cannot appear in valid UTF-8, and the reader rejects their encoded bytes, so
      // they become '?'.
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = U'?';
      append(cp, s);
    }
    return s;
  }

  // Applies UTF-8 encoding: one byte below 0x80, two below 0x800, three below 0x10000, else four.
  // For example, U+00E9 gives 0xC3 0xA9.
  static void append(char32_t cp, std::string& out) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
};

TEST(JsonProperty, WrittenValuesReadBackEqual) {
  RandomValues gen(20240611);
  // Every value must read back equal from compact text and rewrite to the identical compact text.
  // It must also read back equal from pretty text.
  for (int i = 0; i < 2000; ++i) {
    const Value v = gen.value(0);
    const std::string compact = write_compact(v);
    auto back = parse(compact);
    ASSERT_TRUE(back.has_value()) << compact << "\n" << back.error().to_string();
    EXPECT_EQ(*back, v) << compact;
    EXPECT_EQ(write_compact(*back), compact);
    auto from_pretty = parse(write_pretty(v));
    ASSERT_TRUE(from_pretty.has_value()) << write_pretty(v);
    EXPECT_EQ(*from_pretty, v);
  }
}

// Truncated and corrupted documents: always a clean error or a value that
// writes back to text reading the same; error positions stay inside the text.
TEST(JsonProperty, DamagedInputFailsCleanly) {
  RandomValues gen(77);
  std::mt19937 rng(5);
  for (int i = 0; i < 300; ++i) {
    const std::string text = write_pretty(gen.value(0));
    for (int k = 0; k < 20; ++k) {
      // Each damaged text is a random prefix of length 0 to the full size. On even rounds one byte
      // is also overwritten with a random value.
      std::string damaged = text.substr(0, rng() % (text.size() + 1));
      if (!damaged.empty() && k % 2 == 0) damaged[rng() % damaged.size()] = static_cast<char>(rng());
      auto r = parse(damaged);
      if (r) {
        // A damaged text may still be valid JSON, in which case its written form must read back
        // equal.
        EXPECT_EQ(*parse(write_compact(*r)), *r);
        continue;
      }
      const ParseError& e = r.error();
      // Lines are 1-based, so the bound is one more than the newline count. Columns never exceed
      // the text length.
      EXPECT_LE(e.line, 1 + static_cast<std::size_t>(std::count(damaged.begin(), damaged.end(), '\n')));
      EXPECT_LE(e.column, damaged.size());
    }
  }
}

// The reader builds on stacks kept per thread: values made on threads that
// have since ended, then copied, freed and made again on another, keep their
// contents whole.
TEST(JsonValue, StorageCrossesThreadsAndOutlivesThem) {
  const std::string text = R"({"a":[1,2,3,{"b":"a string longer than fifteen bytes"}],"c":{"d":[],"e":[[1],[2,3]]}})";
  const Value expected = *parse(text);
  std::vector<Value> kept;
  for (int round = 0; round < 20; ++round) {
    // The join before the next round means only one thread touches kept at a time.
    std::thread maker([&] {
      for (int i = 0; i < 50; ++i) kept.push_back(*parse(text));
      const Value temporary = *parse(text);  // freed on its own thread
      ASSERT_EQ(temporary, expected);
    });
    maker.join();
  }
  // Copies are made on the main thread from values built on threads that have ended. Clearing kept
  // then frees those originals here.
  std::vector<Value> copies(kept.begin(), kept.end());
  kept.clear();
  // The new values made on the main thread may reuse storage freed just above, and the earlier
  // copies must still compare equal.
  for (int i = 0; i < 100; ++i) kept.push_back(*parse(text));
  for (const Value& v : copies) ASSERT_EQ(v, expected);
  for (const Value& v : kept) ASSERT_EQ(v, expected);
  ASSERT_EQ(write_compact(kept.back()), text);
}

}  // namespace
}  // namespace zx::json
