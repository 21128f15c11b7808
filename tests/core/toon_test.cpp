#include "zanthorix/toon.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "toonish_json.h"
#include "zanthorix/json.h"

namespace zx::toon {
namespace {

json::Value parse_json(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

std::string write_json(const std::string& json_text) {
  auto out = write(parse_json(json_text));
  EXPECT_TRUE(out.has_value()) << json_text;
  return out ? *out : "<error " + out.error().to_string() + ">";
}

// The value read, as compact JSON (which tells integers from floats), or the
// error's text.
std::string read_as_json(const std::string& toon) {
  auto v = read(toon);
  return v ? json::write_compact(*v) : "error: " + v.error().to_string();
}

// {"a":{"a":...{"a":1}}} with `objects` objects.
json::Value nested_objects(int objects) {
  json::Value v(std::uint64_t{1});
  for (int i = 0; i < objects; ++i) {
    json::Object o;
    o.append_unique("a", std::move(v));
    v = json::Value(std::move(o));
  }
  return v;
}

TEST(ToonWrite, ExactText) {
  const std::pair<std::string, std::string> cases[] = {
      // The complete example.
      {R"({"id":7,"tags":["a","b"],"owner":{"name":"Ann Lee"},"rows":[{"k":"x","v":1},{"k":"y","v":2}],)"
       R"("mixed":[1,{"a":1,"b":[]}]})",
       "id: 7\ntags[2]: a,b\nowner:\n  name: Ann Lee\nrows[2]{k,v}:\n  x,1\n  y,2\nmixed[2]:\n  - 1\n  - a: 1\n    "
       "b[0]:"},
      // Root forms.
      {"{}", ""},
      {"[]", "[0]:"},
      {"[1,2,3]", "[3]: 1,2,3"},
      {"42", "42"},
      {"-3", "-3"},
      {"null", "null"},
      {"false", "false"},
      {R"("hello")", "hello"},
      {R"("hello world")", "hello world"},
      {R"("true")", R"("true")"},
      // Nested empty containers.
      {R"({"meta":{},"items":[]})", "meta:\nitems[0]:"},
      {R"({"a":{"b":{"c":1}}})", "a:\n  b:\n    c: 1"},
      // Tabular: member order may differ, rows follow element 0.
      {R"({"u":[{"id":1,"name":"Al"},{"name":"Bo","id":2}]})", "u[2]{id,name}:\n  1,Al\n  2,Bo"},
      {R"([{"a":null,"b":true},{"a":1.5,"b":"x y"}])", "[2]{a,b}:\n  null,true\n  1.5,x y"},
      // Not tabular: a nested value, different key sets, a non-object.
      {R"([{"a":1,"b":[1]},{"a":2,"b":[]}])", "[2]:\n  - a: 1\n    b[1]: 1\n  - a: 2\n    b[0]:"},
      {R"([{"a":1},{"b":2}])", "[2]:\n  - a: 1\n  - b: 2"},
      {R"([{"a":1},3])", "[2]:\n  - a: 1\n  - 3"},
      // Arrays of arrays, and empty objects and arrays as items.
      {"[[1,2],[3]]", "[2]:\n  - [2]: 1,2\n  - [1]: 3"},
      {"[[],{},[[1]]]", "[3]:\n  - [0]:\n  -\n  - [1]:\n    - [1]: 1"},
      // Empty objects only: an expanded list, not a table with no fields.
      {"[{},{}]", "[2]:\n  -\n  -"},
      // An empty key cannot be a field name, so no table either.
      {R"([{"":1},{"":2}])", "[2]:\n  - \"\": 1\n  - \"\": 2"},
      {R"([{"a":1},"x y"])", "[2]:\n  - a: 1\n  - x y"},
      // An object item: first member on the hyphen line, siblings one level
      // deeper, nested content deeper still.
      {R"({"x":[{"o":{"p":1},"q":2},{"t":[{"a":1},{"a":2}],"n":[[1]]}]})",
       "x[2]:\n  - o:\n      p: 1\n    q: 2\n  - t[2]{a}:\n      1\n      2\n    n[1]:\n      - [1]: 1"},
      // Keys.
      {R"({"user.name":1,"_id":2,"user-name":3,"1st":4,"":5,"first name":6})",
       "user.name: 1\n_id: 2\n\"user-name\": 3\n\"1st\": 4\n\"\": 5\n\"first name\": 6"},
      {R"({"true":1,"false":2,"null":3})", "true: 1\nfalse: 2\nnull: 3"},
      // Unicode letters and numbers, Other_Alphabetic vowel signs; a number
      // cannot come first.
      {R"({"名前":1,"é2":2,"नाम":3,"a١½":4,"½":5,"a b":6})", "名前: 1\né2: 2\nनाम: 3\na١½: 4\n\"½\": 5\n\"a b\": 6"},
      // Strings.
      {R"(["a,b","a b","2024-01-15","well-known","x:y","[x]","{x}"])",
       R"([7]: "a,b",a b,"2024-01-15","well-known","x:y","[x]","{x}")"},
      {R"(["","true","null","1.5","42","1e5","3-4","007","0","-5"])",
       R"([10]: "","true","null","1.5","42","1e5","3-4","007","0","-5")"},
      {R"(["1.5x","0x1F",".5","+1","Infinity","#tag","a|b"])", "[7]: 1.5x,0x1F,.5,+1,Infinity,#tag,a|b"},
      {R"([" x","x ","\u00a0x","x\u3000","\u0085"])", "[5]: \" x\",\"x \",\"\u00a0x\",\"x\u3000\",\"\u0085\""},
      {R"({"s":"line\nfeed","t":"tab\tq\"b\\r\r","c":"\u0001raw","q":"\u0001\n"})",
       "s: \"line\\nfeed\"\nt: \"tab\\tq\\\"b\\\\r\\r\"\nc: \u0001raw\nq: \"\u0001\\n\""},
      // Numbers.
      {"[1.5,0.1,1e-7,123456.789,-0.0,-2.0,1e19,1e20]",
       "[8]: 1.5,0.1,0.0000001,123456.789,0,-2,10000000000000000000,100000000000000000000"},
      {"[18446744073709551615,-9223372036854775808,5e-324,-0.25]",
       "[4]: 18446744073709551615,-9223372036854775808,0." + std::string(323, '0') + "5,-0.25"},
  };
  for (const auto& [json_text, toon] : cases) EXPECT_EQ(write_json(json_text), toon) << json_text;
}

TEST(ToonWrite, FloatsTakeTheShortestPlainDigits) {
  // Against the general shortest-digits formatting, on decimals with few
  // places (the writer's quick path), values near its limits, and random bits.
  std::mt19937_64 rng(5);
  std::vector<double> values = {0.1, 0.3, 1e-7, 2.5e-5, 1125899906842623.5, 112589990684262.35, 0.000123456789012};
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t m = rng() % 100000000000ULL;
    int places = static_cast<int>(rng() % 16);
    values.push_back(static_cast<double>(m) / std::pow(10.0, places));
    values.push_back(-static_cast<double>(rng() % 100000) / std::pow(10.0, static_cast<int>(rng() % 23)));
    double bits;
    std::uint64_t raw = rng();
    std::memcpy(&bits, &raw, sizeof bits);
    values.push_back(bits);
    values.push_back(std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 80)));
  }
  for (double d : values) {
    if (!std::isfinite(d) || d == std::trunc(d)) continue;
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    auto out = write(json::Value(d));
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(*out, std::string(buf, r.ptr)) << d;
  }
}

TEST(ToonWrite, RefusesLinesDeeperThanTheLimit) {
  // n nested objects put the innermost member at depth n - 1.
  EXPECT_TRUE(write(nested_objects(kMaxDepth + 1)).has_value());
  auto deep = write(nested_objects(kMaxDepth + 2));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().to_string(), "Invalid structure: Maximum nesting depth of 256 exceeded");
}

TEST(ToonRead, Values) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "{}"},
      {"\n  \n", "{}"},
      {"a: 1", R"({"a":1})"},
      {"a:", R"({"a":{}})"},
      {"a[0]:", R"({"a":[]})"},
      {"[3]: 1,2,3", "[1,2,3]"},
      {"x[2]{a,b}:\n  1,2\n  3,4", R"({"x":[{"a":1,"b":2},{"a":3,"b":4}]})"},
      {"hello world", R"("hello world")"},
      {"pros - cons", R"("pros - cons")"},
      {"Note: later", R"({"Note":"later"})"},
      {"42", "42"},
      {"\"x\"", R"("x")"},
      {"null", "null"},
      // Number typing.
      {"[12]: 1.0,1e3,-0,-0.0,1.5,007,-01,true,\"true\",1e999,0e-999,-1.5E+2",
       R"([1,1000,0,0,1.5,"007","-01",true,"true",null,0,-150])"},
      // Literals that no double holds keep their spelling, as in JSON.
      {"[6]: 18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,1.5x,-",
       R"([18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,"1.5x","-"])"},
      {"[4]: 9223372036854775807.0,1e-999,0.123456789012345678,1.5e+300",
       "[9223372036854775807.0,1e-999,0.123456789012345678,1.5e+300]"},
      // Outside the JSON grammar: read as floats.
      {"[3]: -.123456789012345678,-.5,1.", "[-0.12345678901234568,-0.5,1]"},
      // Bare text runs to the end of the line; quotes keep edge spaces.
      {"a:   b  c  \nl[2]:\n  - a b\n  - c", R"({"a":"b  c","l":["a b","c"]})"},
      {"[2]:\n  - \"a b\"\n  - c", R"(["a b","c"])"},
      {"[2]: \" a \",\"b,c\"", R"([" a ","b,c"])"},
      {R"(a: "q\"b\\n\n\r\t")", R"({"a":"q\"b\\n\n\r\t"})"},
      // Bare true, false and null are keys where a key is expected.
      {"true: 5\nfalse: 3\nnull: 1", R"({"true":5,"false":3,"null":1})"},
      {"null[2]: 1,2", R"({"null":[1,2]})"},
      {"[1]{true,null}:\n  1,2", R"([{"true":1,"null":2}])"},
      {"[1]:\n  - false: 1\n    true: 2", R"([{"false":1,"true":2}])"},
      {"true", "true"},
      // Delimiters a header may select.
      {"a[2|]: x,y|z\nb[2\t]: 1\t2\nc[2,]: 3,4", R"({"a":["x,y","z"],"b":[1,2],"c":[3,4]})"},
      {"t[2|]{a|b}:\n  1|x,y\n  2|z", R"({"t":[{"a":1,"b":"x,y"},{"a":2,"b":"z"}]})"},
      // A repeated key keeps its first position and takes the later value.
      {"a: 1\nb: 2\na: 3", R"({"a":3,"b":2})"},
      // Blank lines between members, and a blank line ends an empty member.
      {"a: 1\n\nb:\n\nc: 2", R"({"a":1,"b":{},"c":2})"},
      // List items: empty objects, nested arrays, objects with nested members.
      {"[3]:\n  -\n  - [2]: 1,2\n  - a:\n      b: 1\n    c[1]:\n      - x", R"([{},[1,2],{"a":{"b":1},"c":["x"]}])"},
      {"[1]:\n  - a:\n    b: 1", R"([{"a":{},"b":1}])"},
      {"\"k y\"[1]{\"f,g\"}:\n  1", R"({"k y":[{"f,g":1}]})"},
  };
  for (const auto& [toon, json_text] : cases) EXPECT_EQ(read_as_json(toon), json_text) << toon;
}

// What a numeric cell reads as: what the JSON reader makes of it, except
// that floats with integral values within +-2^63 become integers. A literal
// that no double holds keeps its literal in both readers.
json::Value expected_cell(const std::string& text) {
  json::Value v = *json::parse(text);
  if (v.kind() == json::Kind::Float && v.number_literal().empty()) {
    const double d = v.as_float();
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && d == std::trunc(d)) {
      return json::Value(static_cast<std::int64_t>(d));
    }
  }
  return v;
}

TEST(ToonRead, NumbersOfEveryLengthTypeAsTheGeneralConversions) {
  // Digit runs of every length from 1 to 22, whole or with a fraction, as an
  // inline item, a member value and a table cell.
  std::mt19937_64 rng(13);
  for (int i = 0; i < 20000; ++i) {
    std::string cell = rng() % 3 == 0 ? "-" : "";
    const int int_digits = 1 + static_cast<int>(rng() % 22);
    for (int d = 0; d < int_digits; ++d) {
      cell += static_cast<char>('0' + (d == 0 && int_digits > 1 ? 1 + rng() % 9 : rng() % 10));
    }
    if (rng() % 2) {
      cell += '.';
      const int frac_digits = 1 + static_cast<int>(rng() % 20);
      for (int d = 0; d < frac_digits; ++d) cell += static_cast<char>('0' + rng() % 10);
    }
    const json::Value want = expected_cell(cell);
    for (const std::string& toon : {"[2]: " + cell + ",x", "a: " + cell, "[1]{a,b}:\n  " + cell + ",x"}) {
      auto v = read(toon);
      ASSERT_TRUE(v.has_value()) << toon << ": " << v.error().to_string();
      const json::Value& got = v->is_array() ? (*v).as_array()[0] : *v;
      const json::Value& item = got.is_object() ? *got.find("a") : got;
      ASSERT_EQ(item.kind(), want.kind()) << toon;
      ASSERT_TRUE(item == want) << toon << " read as " << json::write_compact(item);
      ASSERT_TRUE(reads_back_as(toon, *v)) << toon;
    }
  }
}

TEST(ToonRead, Errors) {
  const std::string p = "error: Parse error at line ";
  const std::pair<std::string, std::string> cases[] = {
      {"[3]: 1,2", p + "1, column 9: Expected delimiter between items (item 2 of 3)"},
      {"[2]: 1,2,3", p + "1, column 10: Array length mismatch: expected 2 items, but more items found"},
      {"x[0]: 1", p + "1, column 7: Array length mismatch: expected 0 items, but more items found"},
      {"[#3]: 1,2,3", p + "1, column 2: Length marker '#' is not supported. Use [N] format instead of [#N]"},
      {"[]", p + "1, column 2: Expected array length, found RightBracket"},
      {"x[-1]:", p + "1, column 3: Expected array length, found SignedInteger(-1)"},
      {"x[1.5]:", p + "1, column 3: Expected array length, found Number(1.5)"},
      {"x[2 1,2", p + "1, column 5: Expected ']', found SignedInteger(1)"},
      {"x[2] 1,2", p + "1, column 6: Expected ':' after array header"},
      {"x[2]{a b}:", p + "1, column 8: Expected delimiter or '}', found String(\"b\", false)"},
      {"x[2]{:}:", p + "1, column 6: Expected field name, found Colon"},
      {"x[2]{}:", "error: Invalid input: Field list cannot be empty for tabular arrays"},
      {"x[1]{\"\"}:\n  1", "error: Invalid input: Field name cannot be empty"},
      {"x[1]{a,b,a}:\n  1,2,3", "error: Invalid input: Duplicate field name: 'a'"},
      {"x[2]{a}: 1", p + "1, column 10: Expected newline after tabular array header"},
      {"x[2]{a,b}:\n    1,2", p + "2, column 1: Invalid indentation for tabular row: expected 2 spaces, found 4"},
      {"x[2]{a,b}:\n  1\n  2,3", p + "2, column 4: Tabular row 1: expected 2 values, but found only 1"},
      {"x[1]{a}:\n  1,2", p + "2, column 5: Tabular row 1: expected 1 values, but found extra values"},
      {"x[2]{a}:\n  1", p + "2, column 4: Expected 2 rows, but got 1 before EOF"},
      {"x[1]{a}:\n  1\n  2", p + "3, column 1: Array length mismatch: expected 1 rows, but more rows found"},
      {"x[2]{a}:\n  1\n\n  2", p + "3, column 1: Blank lines are not allowed inside tabular arrays in strict mode"},
      {"x[2]:\n  - 1", "error: Array length mismatch: expected 2, found 1"},
      {"x[2]:\n  - 1\ny: 2", "error: Array length mismatch: expected 2, found 1"},
      {"x[1]:\n  - 1\n  - 2", p + "3, column 1: Array length mismatch: expected 1 items, but more items found"},
      {"x[2]:\n  - 1\n\n  - 2", p + "3, column 1: Blank lines are not allowed inside list arrays in strict mode"},
      {"x[1]:\n  1", p + "2, column 3: Expected '-' for list item, found SignedInteger(1)"},
      {"x[1]:\n  a: 1", p + "2, column 3: List arrays need '-' prefix for each item (item 1 of 1)"},
      {"x[1]:\n    - 1", p + "2, column 1: Invalid indentation for list item: expected 2 spaces, found 4"},
      {" a: 1", p + "1, column 1: Invalid indentation: found 1 spaces, but must be a multiple of 2"},
      {"a:\n   b: 1", p + "2, column 1: Invalid indentation: found 3 spaces, but must be a multiple of 2"},
      {"a:\n\tb: 1", p + "2, column 1: Tabs are not allowed in indentation"},
      {"a:\n  \tb: 1", p + "2, column 3: Tabs are not allowed in indentation"},
      {"hello\nworld", p + "2, column 1: Multiple values at root level are not allowed in strict mode"},
      {"hello world: x", p + "1, column 12: Multiple values at root level are not allowed in strict mode"},
      {"a: 1\n    b: 2", p + "2, column 5: Multiple values at root level are not allowed in strict mode"},
      {"{\"a\":1}", p + "1, column 1: Expected key, found LeftBrace"},
      {"[1,2]", p + "1, column 4: Expected ']', found SignedInteger(2)"},
      {"- x", p + "1, column 1: Expected key, found Dash"},
      {"a: 1\n7: 2", p + "2, column 1: Expected key, found SignedInteger(7)"},
      {"a: 1\n1e20: 2", p + "2, column 1: Expected key, found Number(1e20)"},
      {"a: 1\n18446744073709551615: 2", p + "2, column 1: Expected key, found UnsignedInteger(18446744073709551615)"},
      {"x: 1\na b: 2", p + "2, column 3: Expected ':' or '[', found String(\"b\", false)"},
      {"a: 1\nb", p + "2, column 2: Expected ':' or '[', found Eof"},
      {"a: 1\nb\n", p + "2, column 2: Expected ':' or '[', found Newline"},
      {"é: 1\n\"q\\\"\" \"ü\": 2", p + "2, column 7: Expected ':' or '[', found String(\"ü\", true)"},
      {"a: }", p + "1, column 4: Unexpected token after colon"},
      {"a: -", p + "1, column 4: Unexpected token after colon"},
      {"a: :x", p + "1, column 4: Unexpected token after colon"},
      {"a: \"x\" y", p + "1, column 7: Unexpected characters after closing quote"},
      {"a: \"x", p + "1, column 4: Unterminated string: missing closing quote"},
      {"ä: \"\\x\"", p + "1, column 5: Invalid escape sequence: \\x"},
      {"[1]: \"\\u0041\"", p + "1, column 7: Invalid escape sequence: \\u"},
      {"\"a: 1", "error: Unexpected end of input"},
  };
  for (const auto& [toon, message] : cases) EXPECT_EQ(read_as_json(toon), message) << toon;
}

TEST(ToonRead, DepthLimit) {
  // kMaxDepth containers below the root are fine; one more is not.
  auto text = [](int nested) {
    std::string t;
    for (int i = 0; i < nested; ++i) t += std::string(2 * i, ' ') + "a:\n";
    return t + std::string(2 * nested, ' ') + "a: 1";
  };
  EXPECT_TRUE(read(text(kMaxDepth)).has_value());
  EXPECT_EQ(read_as_json(text(kMaxDepth + 1)), "error: Invalid structure: Maximum nesting depth of 256 exceeded");
  std::string lists = "a[1]:";
  for (int i = 1; i <= 300; ++i) lists.append("\n").append(2 * i, ' ').append("- [1]:");
  EXPECT_EQ(read_as_json(lists), "error: Invalid structure: Maximum nesting depth of 256 exceeded");
}

TEST(ToonRead, ReadsBackTheDeepestWrittenText) {
  json::Value v = nested_objects(kMaxDepth + 1);
  auto text = write(v);
  ASSERT_TRUE(text.has_value());
  auto back = read(*text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, v);
}

// A random edit of a text: a character deleted, inserted or changed, or a line
// deleted or repeated.
std::string damage(std::string text, std::mt19937& rng) {
  if (text.empty()) return "x";
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  static const std::string kChars = " -:,|[]{}\"\\\n1a0.e";
  std::size_t at = pick(text.size());
  switch (pick(5)) {
    case 0: text.erase(at, 1); break;
    case 1: text.insert(at, 1, kChars[pick(kChars.size())]); break;
    case 2: text[at] = kChars[pick(kChars.size())]; break;
    default: {
      std::size_t begin = text.rfind('\n', at);
      begin = begin == std::string::npos ? 0 : begin + 1;
      std::size_t end = text.find('\n', at);
      end = end == std::string::npos ? text.size() : end + 1;
      std::string line = text.substr(begin, end - begin);
      if (pick(2)) {
        text.erase(begin, end - begin);
      } else {
        text.insert(end, line.ends_with('\n') ? line : "\n" + line);
      }
    }
  }
  return text;
}

TEST(ToonReadsBackAs, NeverSaysYesWhenReadingSaysNo) {
  // A "yes" must mean the text reads without error to an equal value; a "no"
  // only sends the caller to read(). The writer's own text must get a "yes".
  zx::testing::ToonishJson gen(7);
  std::mt19937 rng(11);
  json::Value previous;
  int differing = 0;
  for (int i = 0; i < 3000; ++i) {
    json::Value v = gen.value();
    auto text = write(v);
    ASSERT_TRUE(text.has_value());
    ASSERT_TRUE(reads_back_as(*text, v)) << *text;
    for (const std::string& other : {*write(previous), damage(*text, rng)}) {
      auto back = read(other);
      bool equal = back && *back == v;
      ASSERT_FALSE(reads_back_as(other, v) && !equal) << other << "\n--- against ---\n" << *text;
      differing += !equal;
    }
    previous = std::move(v);
  }
  EXPECT_GT(differing, 2000);
  // A repeated key reads as its later value; the quick check just says no.
  json::Value a2 = parse_json(R"({"a":2})");
  EXPECT_EQ(*read("a: 1\na: 2"), a2);
  EXPECT_FALSE(reads_back_as("a: 1\na: 2", a2));
}

}  // namespace
}  // namespace zx::toon
