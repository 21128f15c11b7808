// The JSON writers: the compact and pretty forms and their pieces.
#include <charconv>
#include <cmath>
#include <cstring>

#include "json_internal.h"
#include "zanthorix/json.h"

namespace zx::json {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void write_escape(unsigned char c, std::string& out) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\b': out.append("\\b"); return;
    case '\t': out.append("\\t"); return;
    case '\n': out.append("\\n"); return;
    case '\f': out.append("\\f"); return;
    case '\r': out.append("\\r"); return;
    default: {
      // c is unsigned, so c >> 4 and c & 0xF are each in 0..15 and stay inside kHexDigits.
      const char esc[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
      out.append(esc, 6);
    }
  }
}

// Writes a value with no whitespace. Scalars go to the writers below. Arrays and objects go to
// write_compact_container, which gets this function back as the writer for each element.
void write_compact_value(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Kind::Null: out.append("null"); return;
    case Kind::Bool: out.append(v.as_bool() ? "true" : "false"); return;
    case Kind::UInt: write_uint(v.as_uint(), out); return;
    case Kind::Int: write_int(v.as_int(), out); return;
    case Kind::Float: write_float(v, out); return;
    case Kind::String: write_string(v.as_string(), out); return;
    case Kind::Array:
    case Kind::Object: write_compact_container(v, out, write_compact_value); return;
  }
}

// Two spaces per nesting level, so level 3 gives six spaces.
void write_indent(int level, std::string& out) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

// Puts each element on its own line, indented at level + 1, with the closing bracket back at
// level. The caller has already indented the opening line. Empty arrays and objects, and all
// scalars, take the compact form. Object members are written as key, colon, one space, then the
// value.
void write_pretty_value(const Value& v, int level, std::string& out) {
  if (v.is_array() && !v.as_array().empty()) {
    out.append("[\n");
    bool first = true;
    for (const Value& item : v.as_array()) {
      // The separator comes before every item but the first, so there is never a trailing comma.
      if (!first) out.append(",\n");
      first = false;
      write_indent(level + 1, out);
      write_pretty_value(item, level + 1, out);
    }
    out.push_back('\n');
    write_indent(level, out);
    out.push_back(']');
  } else if (v.is_object() && !v.as_object().empty()) {
    out.append("{\n");
    bool first = true;
    for (const auto& m : v.as_object()) {
      if (!first) out.append(",\n");
      first = false;
      write_indent(level + 1, out);
      write_string(m.key, out);
      out.append(": ");
      write_pretty_value(m.value, level + 1, out);
    }
    out.push_back('\n');
    write_indent(level, out);
    out.push_back('}');
  } else {
    write_compact_value(v, out);
  }
}

}  // namespace

void write_compact(const Value& v, std::string& out) { write_compact_value(v, out); }

// True only when text is exactly what write_compact would produce for v: every byte matches and
// nothing is left over, so a trailing space makes it false.
bool writes_compactly_as(const Value& v, std::string_view text) {
  CompactMatcher matcher(text);
  return matcher.value(v) && matcher.at_end();
}

// Walks a value as write_compact_value writes it, matching the bytes against
// the text instead; numbers go through a small scratch buffer.
bool CompactMatcher::value(const Value& v) {
  switch (v.kind()) {
    case Kind::String: return string(v.as_string());
    case Kind::Array: {
      if (!literal('[')) return false;
      bool first = true;
      for (const Value& item : v.as_array()) {
        // A missing comma or a mismatching element ends the walk at once with false, without
        // reading further.
        if ((!first && !literal(',')) || !value(item)) return false;
        first = false;
      }
      return literal(']');
    }
    case Kind::Object: {
      if (!literal('{')) return false;
      bool first = true;
      for (const auto& m : v.as_object()) {
        if (!first && !literal(',')) return false;
        first = false;
        if (!string(m.key) || !literal(':') || !value(m.value)) return false;
      }
      return literal('}');
    }
    // Scalars are written into scratch_ by write_compact_value itself, so numbers, booleans and
    // null match by construction.
    default:
      scratch_.clear();
      write_compact_value(v, scratch_);
      return bytes(scratch_);
  }
}

// As write_string writes it: the runs between escapes are compared in place.
bool CompactMatcher::string(std::string_view s) {
  if (!literal('"')) return false;
  const char* p = s.data();
  const char* end = p + s.size();
  while (true) {
    const char* special = find_string_special<false>(p, end);
    if (!bytes(std::string_view(p, static_cast<std::size_t>(special - p)))) return false;
    if (special == end) break;
    // scratch_ holds one escape at a time and is cleared before each one.
    scratch_.clear();
    write_escape(static_cast<unsigned char>(*special), scratch_);
    if (!bytes(scratch_)) return false;
    p = special + 1;
  }
  return literal('"');
}

std::string write_compact(const Value& v) {
  std::string out;
  write_compact_value(v, out);
  return out;
}

// Pretty output starts at level 0 and ends at the closing bracket, with no trailing newline.
std::string write_pretty(const Value& v) {
  std::string out;
  write_pretty_value(v, 0, out);
  return out;
}

void write_string(std::string_view s, std::string& out) {
  // The reserve covers the unescaped bytes and the two quotes; each escape may grow the string
  // further.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  while (true) {
    // special is either end or a byte to escape; the run before it is copied unchanged.
    const char* special = find_string_special<false>(p, end);
    out.append(p, static_cast<std::size_t>(special - p));
    if (special == end) break;
    write_escape(static_cast<unsigned char>(*special), out);
    p = special + 1;
  }
  out.push_back('"');
}

void write_float(const Value& v, std::string& out) {
  // A kept literal is written verbatim, so a number that no double holds keeps its digits.
  // Otherwise the double's shortest form is written.
  if (const std::string_view literal = v.number_literal(); !literal.empty()) {
    out.append(literal);
  } else {
    write_double(v.as_float(), out);
  }
}

void write_uint(std::uint64_t u, std::string& out) {
  // 24 bytes hold the longest 64-bit decimal, which is 20 characters.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, u);
  out.append(buf, r.ptr);
}

void write_int(std::int64_t i, std::string& out) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

// Shortest round-trip digits, laid out in plain notation for
// 1e-5 <= |d| < 1e16 and in scientific notation otherwise.
void write_double(double d, std::string& out) {
  // NaN and the infinities have no JSON form, so they are written as null.
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  if (d == 0) {
    // Zeros keep their sign and a fraction, giving -0.0 or 0.0, so they read back as floats.
    out.append(std::signbit(d) ? "-0.0" : "0.0");
    return;
  }
  char sci[32];
  const char* sci_end = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;

  // sci is "[-]D[.DDD]e(+|-)XX": split it into sign, digits and exponent.
  const char* p = sci;
  // For example, -1234.5 gives -1.2345e+03: negative, digits 12345 (n = 5), exp 3.
  const bool negative = *p == '-';
  if (negative) ++p;
  char digits[20];
  int n = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  ++p;  // 'e'
  const bool negative_exp = *p++ == '-';
  int exp = 0;
  for (; p < sci_end; ++p) exp = exp * 10 + (*p - '0');
  if (negative_exp) exp = -exp;

  char buf[40];
  char* w = buf;
  if (negative) *w++ = '-';
  // In plain notation, exp 3 with digits 12345 puts four digits before the point, giving 1234.5.
  if (exp >= -5 && exp < 16) {
    if (exp >= 0) {
      const int int_digits = exp + 1;
      // When the digits run out before the point, zeros pad the gap. 100 arrives as 1e+02, becomes
      // 100, and then gets .0 below.
      for (int i = 0; i < int_digits; ++i) *w++ = i < n ? digits[i] : '0';
      *w++ = '.';
      if (n > int_digits) {
        for (int i = int_digits; i < n; ++i) *w++ = digits[i];
      } else {
        *w++ = '0';
      }
    } else {
      *w++ = '0';
      *w++ = '.';
      // exp -4 with digits 12 writes three zeros after the point and then the digits, giving
      // 0.00012.
      for (int i = 0; i < -exp - 1; ++i) *w++ = '0';
      for (int i = 0; i < n; ++i) *w++ = digits[i];
    }
  } else {
    *w++ = digits[0];
    // The scientific form writes a fraction only when there is more than one digit, so 1e16 prints
    // as 1e+16 and 1.5e-7 as 1.5e-7.
    if (n > 1) {
      *w++ = '.';
      for (int i = 1; i < n; ++i) *w++ = digits[i];
    }
    *w++ = 'e';
    *w++ = exp < 0 ? '-' : '+';
    // The exponent is written without leading zeros, unlike the two-digit exponent of to_chars.
    w = std::to_chars(w, buf + sizeof buf, exp < 0 ? -exp : exp).ptr;
  }
  out.append(buf, w);
}

}  // namespace zx::json
