// The two targets of the TOON reader (see the reader): Build makes the
// value, Check compares the text with an expected value as it reads.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "number_literal.h"
#include "short_decimal.h"
#include "short_text.h"
#include "zanthorix/json.h"

namespace zx::toon::reading {

// One parser serves two targets. Build makes the value. Check walks the
// expected value alongside the text and stops at the first difference,
// building nothing; encoding uses it to verify its own output cheaply. A
// Check that runs to the end without a difference or an error means the text
// reads back equal to the expected value (members are matched in order, and
// the expected object's keys are distinct, so a repeated key in the text is a
// difference).

// A primitive as typed from the text. `text` views the text or the reader's
// scratch buffer (unescaped quoted strings).
struct Scalar {
  json::Kind kind = json::Kind::Null;
  bool boolean = false;
  std::uint64_t uint = 0;
  std::int64_t sint = 0;
  double number = 0;
  std::string_view text;
  std::string_view literal;  // a Float's literal when `number` does not hold its value
};

inline void set_integer(std::int64_t i, Scalar& s) {
  if (i >= 0) {
    s.kind = json::Kind::UInt;
    s.uint = static_cast<std::uint64_t>(i);
  } else {
    s.kind = json::Kind::Int;
    s.sint = i;
  }
}

// Zeros and integral values within +-2^63 become integers, non-finite values
// null.
inline void set_float(double d, Scalar& s) {
  constexpr double kTwo63 = 9223372036854775808.0;
  if (!std::isfinite(d)) {
    s.kind = json::Kind::Null;
    return;
  }
  // Within range the conversion truncates, and gives d back only when d is
  // integral.
  if (d >= -kTwo63 && d < kTwo63) {
    const auto i = static_cast<std::int64_t>(d);
    if (static_cast<double>(i) == d) return set_integer(i, s);
  }
  s.kind = json::Kind::Float;
  s.number = d;
}

// A number literal of the JSON grammar whose value no double holds: an
// integer beyond 64 bits, or a decimal whose shortest binary64 form is
// another value. It reads as a float that keeps the literal, as in the JSON
// model.
inline void set_exact_number(std::string_view literal, double nearest, Scalar& s) {
  s.kind = json::Kind::Float;
  s.number = nearest;
  s.literal = literal;
}

// An integer of at most 18 digits, which cannot overflow; false for any
// other text, which the general path then types.
inline bool read_short_integer(std::string_view s, Scalar& out) {
  const bool negative = s[0] == '-';
  const std::size_t n = s.size() - negative;
  if (n == 0 || n > 18) return false;
  std::uint64_t v = 0;
  int digits = 0;
  const char* const end = s.data() + s.size();
  if (zx::detail::read_digit_run(s.data() + negative, end, v, digits) != end) return false;
  set_integer(negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v), out);
  return true;
}

struct Build {
  using Slot = json::Value*;
  using ObjectRef = json::Object*;
  using ArrayRef = json::Array*;

  static bool scalar(Slot slot, const Scalar& s) {
    switch (s.kind) {
      case json::Kind::Bool: *slot = json::Value(s.boolean); break;
      case json::Kind::UInt: *slot = json::Value(s.uint); break;
      case json::Kind::Int: *slot = json::Value(s.sint); break;
      case json::Kind::Float:
        *slot = s.literal.empty() ? json::Value(s.number) : json::Value::exact_number(s.literal, s.number);
        break;
      case json::Kind::String: *slot = json::Value(s.text); break;
      default: *slot = json::Value(nullptr); break;
    }
    return true;
  }
  static ObjectRef object(Slot slot, std::size_t expected_size) {
    *slot = json::Value(json::Object());
    slot->as_object().reserve(expected_size);
    return &slot->as_object();
  }
  // A repeated key keeps its first position and takes the later value.
  static Slot member(ObjectRef o, std::size_t, std::string_view key) {
    return &o->insert_or_assign(std::string(key), json::Value());
  }
  static bool end_object(ObjectRef, std::size_t) { return true; }
  // Table rows: field names are distinct.
  static Slot field(ObjectRef o, std::size_t, std::string_view name) {
    return &o->append_unique(std::string(name), json::Value());
  }
  static ArrayRef array(Slot slot, std::size_t, std::size_t reserve) {
    *slot = json::Value(json::Array());
    slot->as_array().reserve(reserve);
    return &slot->as_array();
  }
  static Slot element(ArrayRef a, std::size_t) { return &a->emplace_back(); }
};

struct Check {
  using Slot = const json::Value*;
  using ObjectRef = const json::Object*;
  using ArrayRef = const json::Array*;

  static bool scalar(Slot want, const Scalar& s) {
    if (want->kind() != s.kind) return false;
    switch (s.kind) {
      case json::Kind::Bool: return want->as_bool() == s.boolean;
      case json::Kind::UInt: return want->as_uint() == s.uint;
      case json::Kind::Int: return want->as_int() == s.sint;
      case json::Kind::Float:
        if (!s.literal.empty() || !want->number_literal().empty()) {
          return zx::detail::same_decimal_value(want->number_literal(), s.literal);
        }
        return want->as_float() == s.number;
      case json::Kind::String: {
        return zx::detail::same_text(want->as_string(), s.text);
      }
      default: return true;
    }
  }
  static ObjectRef object(Slot want, std::size_t) { return want->is_object() ? &want->as_object() : nullptr; }
  static Slot member(ObjectRef o, std::size_t i, std::string_view key) {
    return i < o->size() && zx::detail::same_text((*o)[i].key, key) ? &(*o)[i].value : nullptr;
  }
  static bool end_object(ObjectRef o, std::size_t members) { return members == o->size(); }
  static Slot field(ObjectRef o, std::size_t i, std::string_view name) {
    if (i < o->size() && zx::detail::same_text((*o)[i].key, name)) return &(*o)[i].value;
    return o->find(name);
  }
  static ArrayRef array(Slot want, std::size_t count, std::size_t) {
    return want->is_array() && want->as_array().size() == count ? &want->as_array() : nullptr;
  }
  static Slot element(ArrayRef a, std::size_t i) { return &(*a)[i]; }
};

}  // namespace zx::toon::reading
