// A seeded generator of JSON values for property tests of the JSON
// transforms. It favours the shapes those transforms look for: arrays of
// like records (sometimes with shuffled or missing keys), long strings and
// subtrees that repeat, and optionally the transforms' own reserved keys.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "zanthorix/json.h"

namespace zx::testing {

class RandomJson {
 public:
  explicit RandomJson(std::uint64_t seed, bool reserved_keys = false) : rng_(seed), reserved_keys_(reserved_keys) {}

  json::Value value(int depth = 0) {
    if (reserved_keys_ && pick(20) == 0) return lookalike(depth);
    // The root is always a container, where the transforms find their work.
    const int roll = depth == 0 ? 6 + pick(4) : pick(depth >= kMaxDepth ? 6 : 11);
    switch (roll) {
      case 0: return json::Value(nullptr);
      case 1: return json::Value(pick(2) == 0);
      case 2: return number();
      case 3:
      case 4:
      case 5: return json::Value(string());
      case 6: return records(depth);
      case 7: return array(depth);
      case 8: return object(depth);
      default: return reuse(depth);
    }
  }

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

 private:
  static constexpr int kMaxDepth = 6;

  json::Value number() {
    static const double kFloats[] = {0.0, -0.0, 1.0, 0.5, -2.25, 1e16, 1e-6, 1.5e300, 5e-324, 123.456, 1e-5};
    switch (pick(4)) {
      case 0: return json::Value(static_cast<std::uint64_t>(pick(3) == 0 ? rng_() : pick(100)));
      case 1: return json::Value(static_cast<std::int64_t>(-1 - pick(1000)));
      case 2: return json::Value(std::numeric_limits<std::int64_t>::min());
      default: return json::Value(kFloats[pick(std::size(kFloats))]);
    }
  }

  std::string string() {
    static const char* const kStrings[] = {
        "",
        "a",
        "ok",
        "connection reset by peer",  // 24 chars
        "abcdefghijklmnopqrstu",     // 21 chars: 23 bytes quoted
        "abcdefghijklmnopqrstuv",    // 22 chars: 24 bytes quoted
        "quote \" and backslash \\ inside",
        "tab\tnew line\ncontrol \x01 end",
        "caf\xc3\xa9 na\xc3\xafve \xe2\x82\xac \xf0\x9f\x98\x80 text",
        "/usr/local/share/zanthorix/data",
    };
    if (pick(8) == 0) {
      std::string s;
      const int length = pick(40);
      for (int i = 0; i < length; ++i) s.push_back(static_cast<char>('a' + pick(26)));
      return s;
    }
    return kStrings[pick(std::size(kStrings))];
  }

  std::string key() {
    static const char* const kKeys[] = {"id", "name", "status",   "a",
                                        "b",  "",     "examples", "a rather long key name that repeats"};
    static const char* const kReserved[] = {"__zx_cols__", "__zx_rows__", "__zx_dict__", "__zx_data__", "__zx_ref__"};
    if (reserved_keys_ && pick(6) == 0) return kReserved[pick(std::size(kReserved))];
    return kKeys[pick(std::size(kKeys))];
  }

  json::Value array(int depth) {
    json::Array elements;
    const int n = pick(5);
    for (int i = 0; i < n; ++i) elements.push_back(value(depth + 1));
    return remember(json::Value(std::move(elements)));
  }

  json::Value object(int depth) {
    json::Object members;
    const int n = pick(5);
    for (int i = 0; i < n; ++i) members.insert_or_assign(key(), value(depth + 1));
    return remember(json::Value(std::move(members)));
  }

  // An array of objects over one key set; now and then one element breaks
  // the pattern (keys reordered, a key missing, or not an object).
  json::Value records(int depth) {
    std::vector<std::string> keys;
    const int width = 1 + pick(4);
    for (int i = 0; i < width; ++i) {
      std::string k = key();
      if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
    }
    json::Array rows;
    const int n = pick(6);
    for (int r = 0; r < n; ++r) {
      std::vector<std::string> order = keys;
      switch (pick(8)) {
        case 0: std::shuffle(order.begin(), order.end(), rng_); break;
        case 1:
          if (!order.empty()) order.pop_back();
          break;
        case 2: rows.push_back(value(depth + 1)); continue;
        default: break;
      }
      json::Object row;
      for (const std::string& k : order) row.insert_or_assign(k, value(depth + 2));
      rows.push_back(json::Value(std::move(row)));
    }
    return remember(json::Value(std::move(rows)));
  }

  // Objects shaped like the transforms' own output: a table, a reference or
  // an envelope.
  json::Value lookalike(int depth) {
    json::Object o;
    switch (pick(3)) {
      case 0: {
        json::Array row;
        row.push_back(value(depth + 3));
        json::Array rows;
        rows.push_back(json::Value(std::move(row)));
        o.append_unique("__zx_cols__", json::Value(json::Array{json::Value("a")}));
        o.append_unique("__zx_rows__", json::Value(std::move(rows)));
        break;
      }
      case 1: o.append_unique("__zx_ref__", json::Value(static_cast<std::uint64_t>(pick(2)))); break;
      default:
        o.append_unique("__zx_dict__", json::Value(json::Array{json::Value(string())}));
        o.append_unique("__zx_data__", value(depth + 1));
    }
    return json::Value(std::move(o));
  }

  // Repeats a subtree generated earlier, so values recur.
  json::Value reuse(int depth) {
    if (seen_.empty()) return object(depth);
    return seen_[pick(static_cast<int>(seen_.size()))];
  }

  // Only small, shallow subtrees are kept for reuse, so repeats cannot make
  // values grow without bound.
  json::Value remember(json::Value v) {
    if (seen_.size() < 64 && height(v) <= 4 && json::write_compact(v).size() < 400) seen_.push_back(v);
    return v;
  }

  static int height(const json::Value& v) {
    int h = 0;
    if (v.is_array()) {
      for (const json::Value& e : v.as_array()) h = std::max(h, height(e));
      return h + 1;
    }
    if (v.is_object()) {
      for (const auto& m : v.as_object()) h = std::max(h, height(m.value));
      return h + 1;
    }
    return 0;
  }

  std::mt19937_64 rng_;
  bool reserved_keys_;
  std::vector<json::Value> seen_;
};

// A near miss of `value`: one scalar somewhere inside it, picked by `seed`,
// is replaced by a different one (a number by a string, anything else by a
// number). A value without scalars comes back as it is.
inline json::Value with_one_leaf_changed(json::Value value, std::uint64_t seed) {
  std::vector<json::Value*> leaves;
  auto collect = [&](auto& self, json::Value& v) -> void {
    if (v.is_array()) {
      for (json::Value& element : v.as_array()) self(self, element);
    } else if (v.is_object()) {
      for (auto& member : v.as_object()) self(self, member.value);
    } else {
      leaves.push_back(&v);
    }
  };
  collect(collect, value);
  if (leaves.empty()) return value;
  json::Value& leaf = *leaves[seed % leaves.size()];
  leaf = leaf.is_number() ? json::Value("changed") : json::Value(std::uint64_t{424242});
  return value;
}

}  // namespace zx::testing
