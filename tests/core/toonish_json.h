// A seeded generator of JSON values shaped to stress the TOON forms, for the
// property tests of the TOON writer, reader and codec.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "zanthorix/json.h"

namespace zx::testing {

// Random JSON values shaped to stress the TOON forms: strings and keys made
// of quoting triggers, tables, lists of objects, arrays of arrays, empty
// containers. Floats are never integral, the one kind TOON cannot carry.
class ToonishJson {
 public:
  // The engine is seeded once here, so a given seed always replays the same sequence of values
  // with the same standard library.
  explicit ToonishJson(std::uint64_t seed) : rng_(seed) {}

  // Returns a uniform integer from 0 to n - 1, so n must be at least 1; every random choice in the
  // generator goes through this or through rng_ directly.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  json::Value value(int depth = 0) {
    // At depth 5 and deeper only cases 0 to 3 can come up (literals, strings, numbers), which ends
    // the recursion. Above that, cases 1 and 2 both give strings, so strings are twice as likely
    // as any other kind, and case 8 gives two empty objects.
    switch (pick(depth >= 5 ? 4 : 9)) {
      case 0: return scalar();
      case 1:
      case 2: return json::Value(text());
      case 3: return number();
      case 4: return records(depth);
      case 5: return array(depth);
      case 6: return object(depth);
      case 7: return list_of_objects(depth);
      default: return json::Value(json::Array{json::Value(json::Object()), json::Value(json::Object())});
    }
  }

 private:
  json::Value scalar() {
    switch (pick(3)) {
      case 0: return json::Value(nullptr);
      case 1: return json::Value(true);
      default: return json::Value(false);
    }
  }

  json::Value number() {
    // None of these is integral: 5e-324 is the smallest subnormal, and 4503599627370495.5 is 2^52
    // - 0.5, among the largest doubles that still have a fraction.
    static const double kFloats[] = {0.5, -2.25, 0.1, 1e-7, 123456.789, 5e-324, -1e-300, 4503599627370495.5, 1e-5};
    switch (pick(5)) {
      case 0: return json::Value(static_cast<std::uint64_t>(rng_()));
      case 1: return json::Value(static_cast<std::uint64_t>(pick(1000)));
      // Setting the top bit before the conversion makes every value negative, from -2^63 to -1,
      // which covers the far end of the signed range.
      case 2: return json::Value(static_cast<std::int64_t>(rng_() | (std::uint64_t{1} << 63)));
      case 3: return json::Value(kFloats[pick(std::size(kFloats))]);
      default: {
        // Gives a 53-bit integer scaled by 2^-100 to 2^-21, so the result is below 2^32. If it is
        // still integral (for example a zero mantissa), adding 0.5 is exact at that size and makes
        // it fractional, and negating afterwards keeps it so.
        double d = std::ldexp(static_cast<double>(rng_() >> 11), pick(80) - 100);
        if (d == std::trunc(d)) d += 0.5;
        return json::Value(pick(2) ? d : -d);
      }
    }
  }

  std::string text() {
    static const char* const kPieces[] = {"",
                                          " ",
                                          "a",
                                          "b c",
                                          "-",
                                          ":",
                                          ",",
                                          "[",
                                          "]",
                                          "{",
                                          "}",
                                          "\"",
                                          "\\",
                                          "\n",
                                          "\r",
                                          "\t",
                                          "\x01",
                                          "true",
                                          "false",
                                          "null",
                                          "0",
                                          "007",
                                          "1.5",
                                          "1e5",
                                          "-3",
                                          "42",
                                          "caf\xc3\xa9",
                                          "\xe5\x90\x8d",
                                          "\xc2\xa0",
                                          "\xe2\x80\xa8",
                                          "#",
                                          "|",
                                          "x y z",
                                          "0x1F",
                                          ".5",
                                          "+1",
                                          "Infinity",
                                          "- item",
                                          "a: b",
                                          ".",
                                          "_",
                                          "\xe0\xa4\xa8\xe0\xa4\xbe",
                                          "\xd9\xa1",
                                          "\xc2\xbd"};
    std::string s;
    // Joins zero to three pieces, so the empty string comes up often. The pieces are delimiters,
    // quotes, escapes, control characters, literal and number-like spellings, and several
    // non-ASCII byte sequences.
    for (int n = pick(4); n > 0; --n) s += kPieces[pick(std::size(kPieces))];
    return s;
  }

  std::string key() {
    static const char* const kKeys[] = {"id", "name", "user.name", "_x", "true", "null", "a b", "1st", ""};
    // Half the keys come from the fixed list and half from text(), so keys may be empty, contain
    // newlines or repeat.
    return pick(2) ? kKeys[pick(std::size(kKeys))] : text();
  }

  json::Object object(int depth, int max_members = 4) {
    json::Object o;
    // insert_or_assign replaces a repeated key's value, so the object can end up with fewer
    // members than were drawn.
    for (int n = pick(max_members + 1); n > 0; --n) o.insert_or_assign(key(), value(depth + 1));
    return o;
  }

  json::Value array(int depth) {
    json::Array a;
    // Zero to four elements, so empty arrays are common.
    for (int n = pick(5); n > 0; --n) a.push_back(value(depth + 1));
    return json::Value(std::move(a));
  }

  // Like records: the same keys, primitive values, sometimes shuffled.
  json::Value records(int depth) {
    std::vector<std::string> keys;
    // One to three keys. Duplicates collapse in each row's object, and every row still gets the
    // same key set.
    for (int n = 1 + pick(3); n > 0; --n) keys.push_back(key());
    json::Array a;
    for (int n = 1 + pick(4); n > 0; --n) {
      // The shuffle changes member order between rows without changing the key set.
      if (pick(2)) std::shuffle(keys.begin(), keys.end(), rng_);
      json::Object o;
      // Only primitive values go into the rows (two thirds strings), so the array can qualify as a
      // table unless a key rules that out.
      for (const auto& k : keys) o.insert_or_assign(k, pick(3) ? json::Value(text()) : (pick(2) ? number() : scalar()));
      a.push_back(json::Value(std::move(o)));
    }
    // In one case out of four, an arbitrary trailing value is appended, which usually breaks the
    // uniform rows.
    if (pick(4) == 0) a.push_back(value(depth + 1));
    return json::Value(std::move(a));
  }

  json::Value list_of_objects(int depth) {
    json::Array a;
    // One to three objects whose members may nest, which leads toward the hyphen-item list form.
    for (int n = 1 + pick(3); n > 0; --n) a.push_back(json::Value(object(depth + 1)));
    return json::Value(std::move(a));
  }

  // A single engine serves every method, so any change in the order of calls changes what a seed
  // produces.
  std::mt19937_64 rng_;
};

}  // namespace zx::testing
