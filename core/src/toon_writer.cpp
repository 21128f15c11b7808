// The TOON writer.
//
// A value becomes lines of text, two spaces of indentation per depth level,
// joined by single line feeds with none after the last line. Objects write one
// "key: value" line per member. Arrays take the first form that fits:
//   empty      "key[0]:"
//   tabular    "key[N]{f1,f2}:" and one row of comma-separated cells per
//              element, when every element is an object with the same
//              non-empty set of non-empty keys and only primitive values;
//   inline     "key[N]: a,b,c" when every element is a primitive;
//   expanded   "key[N]:" and one "- item" line per element.
// An object inside an expanded list starts on the hyphen line with its first
// member; its other members sit one level deeper than the hyphen, and the
// content nested under any of its members one level deeper still.
//
// Tabular needs at least one field, and every field name non-empty, because
// the reader rejects a header with an empty field list or an empty field
// name; such arrays take the expanded form instead.
//
// Keys and strings are written bare whenever the reader gives them back
// unchanged, and quoted otherwise. Numbers are canonical: integral floats as
// integers, other floats in plain positional notation; a float that keeps its
// literal (see json.h) is written as that literal.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"
#include "short_text.h"
#include "zanthorix/text.h"
#include "zanthorix/toon.h"
#include "zanthorix/unicode.h"

namespace zx::toon {
namespace {

struct CodePointRange {
  char32_t lo;
  char32_t hi;
};
#include "toon_alphabetic.inc"

bool is_other_alphabetic(char32_t cp) {
  std::size_t lo = 0, hi = std::size(kOtherAlphabetic);
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (kOtherAlphabetic[mid].hi < cp) {
      lo = mid + 1;
    } else if (kOtherAlphabetic[mid].lo > cp) {
      hi = mid;
    } else {
      return true;
    }
  }
  return false;
}

bool is_alphabetic(char32_t cp) {
  using unicode::GeneralCategory;
  switch (unicode::general_category(cp)) {
    case GeneralCategory::Lu:
    case GeneralCategory::Ll:
    case GeneralCategory::Lt:
    case GeneralCategory::Lm:
    case GeneralCategory::Lo:
    case GeneralCategory::Nl: return true;
    default: return is_other_alphabetic(cp);
  }
}

bool is_numeric(char32_t cp) {
  using unicode::GeneralCategory;
  auto c = unicode::general_category(cp);
  return c == GeneralCategory::Nd || c == GeneralCategory::Nl || c == GeneralCategory::No;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// ASCII bytes a bare key may hold after its first.
constexpr auto kBareKeyTail = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 128; ++c) {
    t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
  }
  return t;
}();

// A letter or "_" first, then letters, digits, "_" and ".".
bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  // The usual all-ASCII key in one pass without early exits.
  if (is_ascii_letter(key[0]) || key[0] == '_') {
    bool ok = true;
    for (std::size_t i = 1; i < key.size(); ++i) ok &= kBareKeyTail[static_cast<unsigned char>(key[i])];
    if (ok) return true;
  }
  std::size_t pos = 0;
  bool first = true;
  while (pos < key.size()) {
    char c = key[pos];
    bool ok;
    if (static_cast<unsigned char>(c) < 0x80) {
      ok = is_ascii_letter(c) || c == '_' || (!first && (is_ascii_digit(c) || c == '.'));
      ++pos;
    } else {
      char32_t cp = next_code_point(key, pos);
      ok = is_alphabetic(cp) || (!first && is_numeric(cp));
    }
    if (!ok) return false;
    first = false;
  }
  return true;
}

// Byte classes for the one-pass quoting check.
enum : unsigned char {
  kStructural = 1,  // - : [ ] { } " , backslash, line feed, carriage return, tab
  kNumberTail = 2,  // digits and + - . e E
  kAsciiSpace = 4,  // ASCII White_Space
};

constexpr auto kByteClass = [] {
  std::array<unsigned char, 256> t{};
  for (unsigned char c : std::string_view("-:[]{}\"\\,\n\r\t")) t[c] |= kStructural;
  for (unsigned char c : std::string_view("0123456789+-.eE")) t[c] |= kNumberTail;
  for (unsigned char c : std::string_view("\t\n\v\f\r ")) t[c] |= kAsciiSpace;
  return t;
}();

// Marks the structural bytes among the 16 at p.
inline unsigned structural16(const char* p) {
  const bytes::Bytes16 x = bytes::Bytes16::load(p);
  // Setting bit 5 folds "[" onto "{" and "]" onto "}", and nothing else
  // onto either.
  const bytes::Bytes16 folded = x.with_bit5();
  return (folded.eq('{') | folded.eq('}') | x.eq('"') | x.eq('\\') | x.eq(':') | x.eq(',') | x.eq('-') | x.eq('\n') |
          x.eq('\r') | x.eq('\t'))
      .mask();
}

// Whether s holds a structural byte (see kStructural).
bool has_structural(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  if (bytes::kVectorBytes16 && n >= 16) {
    // Whole blocks, then one more ending at the last byte, which may go over
    // bytes already seen.
    for (std::size_t i = 0; i + 16 <= n; i += 16) {
      if (structural16(p + i)) return true;
    }
    return structural16(p + n - 16) != 0;
  }
  unsigned any = 0;
  for (std::size_t i = 0; i < n; ++i) any |= kByteClass[static_cast<unsigned char>(p[i])];
  return any & kStructural;
}

bool is_white_space_at_front(std::string_view s) {
  unsigned char c = static_cast<unsigned char>(s.front());
  if (c < 0x80) return kByteClass[c] & kAsciiSpace;
  std::size_t pos = 0;
  return unicode::is_white_space(next_code_point(s, pos));
}

bool is_white_space_at_back(std::string_view s) {
  unsigned char c = static_cast<unsigned char>(s.back());
  if (c < 0x80) return kByteClass[c] & kAsciiSpace;
  std::size_t start = s.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t pos = start;
  return unicode::is_white_space(next_code_point(s, pos));
}

// A string is quoted when it is empty, is "true", "false" or "null", looks
// like a number (an optional "-", a digit that is not a "0" followed by
// another digit, then only digits and "+-.eE"), holds a structural character
// or the delimiter, has white space at either end, or starts with "0" and
// another digit.
bool needs_quotes(std::string_view s) {
  if (s.empty()) return true;
  if (has_structural(s)) return true;
  if (is_ascii_digit(s[0])) {
    // Numeric-looking (no "-" got this far), or "0" and another digit.
    if (s.size() > 1 && s[0] == '0' && is_ascii_digit(s[1])) return true;
    bool number_tail = true;
    for (char ch : s) number_tail = number_tail && (kByteClass[static_cast<unsigned char>(ch)] & kNumberTail);
    if (number_tail) return true;
  }
  switch (s[0]) {
    case 't':
      if (s == "true") return true;
      break;
    case 'f':
      if (s == "false") return true;
      break;
    case 'n':
      if (s == "null") return true;
      break;
    default: break;
  }
  return is_white_space_at_front(s) || is_white_space_at_back(s);
}

// The first byte of [p, end) that a quoted string escapes, or end.
const char* find_escaped(const char* p, const char* end) {
  if constexpr (bytes::kVectorBytes16) {
    for (; end - p >= 16; p += 16) {
      const bytes::Bytes16 x = bytes::Bytes16::load(p);
      const unsigned mask = (x.eq('\\') | x.eq('"') | x.eq('\n') | x.eq('\r') | x.eq('\t')).mask();
      if (mask != 0) return p + bytes::first_marked(mask);
    }
  }
  for (; p < end; ++p) {
    const char c = *p;
    if (c == '\\' || c == '"' || c == '\n' || c == '\r' || c == '\t') return p;
  }
  return p;
}

// Appends a string literal. Its length is known here, so the copy needs no
// library call, which would cost more than the copy for a few bytes.
template <std::size_t N>
void append_literal(const char (&literal)[N], std::string& out) {
  const std::size_t at = out.size();
  // The callback returns the size itself: with this library the count it
  // is given can be the grown capacity instead of the size asked for.
  out.resize_and_overwrite(at + N - 1, [&](char* p, std::size_t) {
    std::memcpy(p + at, literal, N - 1);
    return at + N - 1;
  });
}

void append_quoted(std::string_view s, std::string& out) {
  out.push_back('"');
  const char* p = s.data();
  const char* const end = p + s.size();
  while (true) {
    const char* special = find_escaped(p, end);
    out.append(p, special);
    if (special == end) break;
    switch (*special) {
      case '\\': append_literal("\\\\", out); break;
      case '"': append_literal("\\\"", out); break;
      case '\n': append_literal("\\n", out); break;
      case '\r': append_literal("\\r", out); break;
      default: append_literal("\\t", out); break;
    }
    p = special + 1;
  }
  out.push_back('"');
}

void append_key(std::string_view key, std::string& out) {
  if (is_bare_key(key)) {
    out.append(key);
  } else {
    append_quoted(key, out);
  }
}

void append_string(std::string_view s, std::string& out) {
  if (needs_quotes(s)) {
    append_quoted(s, out);
  } else {
    out.append(s);
  }
}

template <class Int>
void append_integer(Int v, std::string& out) {
  // Digits go straight into the output, with no buffer to copy from.
  constexpr std::size_t kMaxDigits = 20;
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + kMaxDigits, [&](char* p, std::size_t) {
    return static_cast<std::size_t>(std::to_chars(p + at, p + at + kMaxDigits, v).ptr - p);
  });
}

// The shortest digit string that reads back as `d`, in plain positional
// notation (to_chars picks the shortest round-trip digits for the format).
void append_plain_float(double d, std::string& out) {
  char buf[400];  // 5e-324 takes 327 characters
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

// The plain digits of a float with few decimals, without the general
// shortest-digits search: the smallest k for which the integer m nearest to
// |d| * 10^k gives back |d| as m / 10^k. Both m and 10^k are exact doubles, so
// that division rounds exactly as reading the text "m / 10^k" does. Below
// 2^50 the scaled rounding interval of d is narrower than 1/4, so at most one
// k-decimal text reads back as d and m is that text: the same digits the
// shortest search finds. False when no k fits under that bound.
bool append_short_float(double d, std::string& out) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7};
  constexpr double kLimit = 1125899906842624.0;  // 2^50
  const double a = std::fabs(d);
  // Floats with more decimals than this are left to the general search,
  // which is faster than trying every k.
  constexpr int kMaxDecimals = 7;
  // A float with at most that many decimals is, times 10^7, an integer to
  // within a few units in the last place; one far from any integer has more
  // decimals, and skips the search.
  const double scaled7 = a * kPow10[kMaxDecimals];
  if (scaled7 < kLimit) {
    const double nearest = static_cast<double>(static_cast<std::uint64_t>(scaled7 + 0.5));
    if (std::fabs(scaled7 - nearest) > scaled7 * 0x1p-40) return false;
  }
  for (int k = 1; k <= kMaxDecimals; ++k) {
    const double scaled = a * kPow10[k];
    if (!(scaled < kLimit)) return false;
    const auto m = static_cast<std::uint64_t>(scaled + 0.5);
    if (static_cast<double>(m) / kPow10[k] != a) continue;
    // Written in place with copies of fixed size: the room asked for covers
    // their overrun, and the size returned drops it.
    char digits[24] = {};
    const int n = static_cast<int>(std::to_chars(digits, digits + 16, m).ptr - digits);
    const std::size_t at = out.size();
    out.resize_and_overwrite(at + 48, [&](char* p, std::size_t) {
      char* w = p + at;
      *w = '-';
      w += d < 0;
      if (n <= k) {
        std::memcpy(w, "0.000000", 8);  // "0." and up to kMaxDecimals - 1 zeros
        w += 2 + (k - n);
        std::memcpy(w, digits, 8);
        w += n;
      } else {
        std::memcpy(w, digits, 16);
        w += n - k;
        *w++ = '.';
        std::memcpy(w, digits + (n - k), 8);
        w += k;
      }
      return static_cast<std::size_t>(w - p);
    });
    return true;
  }
  return false;
}

void append_float(double d, std::string& out) {
  if (!std::isfinite(d)) {
    append_literal("null", out);
    return;
  }
  // Integral values within range come back from the conversion unchanged
  // (-0.0 too, which writes as "0").
  constexpr double kTwo63 = 9223372036854775808.0;
  constexpr double kTwo64 = 18446744073709551616.0;
  if (d >= -kTwo63 && d < kTwo63) {
    const auto i = static_cast<std::int64_t>(d);
    if (static_cast<double>(i) == d) return append_integer(i, out);
  } else if (d >= 0 && d < kTwo64) {
    const auto u = static_cast<std::uint64_t>(d);
    if (static_cast<double>(u) == d) return append_integer(u, out);
  }
  if (!append_short_float(d, out)) append_plain_float(d, out);
}

bool is_primitive(const json::Value& v) { return !v.is_array() && !v.is_object(); }

void append_primitive(const json::Value& v, std::string& out) {
  switch (v.kind()) {
    case json::Kind::Null: append_literal("null", out); break;
    case json::Kind::Bool:
      if (v.as_bool()) {
        append_literal("true", out);
      } else {
        append_literal("false", out);
      }
      break;
    case json::Kind::UInt: append_integer(v.as_uint(), out); break;
    case json::Kind::Int: append_integer(v.as_int(), out); break;
    case json::Kind::Float:
      // A kept literal is already a number the reader takes back exactly.
      if (const std::string_view literal = v.number_literal(); !literal.empty()) {
        out.append(literal);
      } else {
        append_float(v.as_float(), out);
      }
      break;
    case json::Kind::String: append_string(v.as_string(), out); break;
    case json::Kind::Array:
    case json::Kind::Object: break;  // not primitives
  }
}

bool all_primitive(const json::Array& a) {
  for (const json::Value& e : a) {
    if (!is_primitive(e)) return false;
  }
  return true;
}

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void write_root(const json::Value& v) {
    if (v.is_object()) {
      write_members(v.as_object(), 0);
    } else if (v.is_array()) {
      write_array(nullptr, v.as_array(), 0);
    } else {
      append_primitive(v, out_);
    }
  }

  bool too_deep() const { return too_deep_; }

 private:
  // Starts a line at `depth`. Every line holds some text, so an empty output
  // means the document's first line, which has no line feed before it.
  void start_line(int depth) {
    if (depth > kMaxDepth) too_deep_ = true;
    const std::size_t at = out_.size();
    const std::size_t line_feed = at != 0;
    const std::size_t indent = static_cast<std::size_t>(depth) * 2;
    // Spaces go in eight at a time; the room asked for covers the last
    // group, and the size returned drops what lies past the indentation.
    out_.resize_and_overwrite(at + line_feed + indent + 8, [&](char* p, std::size_t) {
      char* w = p + at;
      *w = '\n';
      w += line_feed;
      for (std::size_t i = 0; i < indent; i += 8) std::memcpy(w + i, "        ", 8);
      return at + line_feed + indent;
    });
  }

  void write_members(const json::Object& o, int depth) {
    for (const auto& m : o) {
      if (too_deep_) return;
      start_line(depth);
      write_member(m.key, m.value, depth);
    }
  }

  // A member on the current line; its nested content goes to depth + 1.
  void write_member(std::string_view key, const json::Value& v, int depth) {
    if (v.is_array()) {
      write_array(&key, v.as_array(), depth);
      return;
    }
    append_key(key, out_);
    out_.push_back(':');
    if (v.is_object()) {
      write_members(v.as_object(), depth + 1);
    } else {
      out_.push_back(' ');
      append_primitive(v, out_);
    }
  }

  // An array form on the current line, its rows or items at depth + 1.
  void write_array(const std::string_view* key, const json::Array& a, int depth) {
    if (key) append_key(*key, out_);
    out_.push_back('[');
    append_integer(a.size(), out_);
    out_.push_back(']');
    if (a.empty()) {
      out_.push_back(':');
    } else if (is_tabular(a)) {
      write_table(a, depth + 1);
    } else if (all_primitive(a)) {
      append_literal(": ", out_);
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i) out_.push_back(',');
        append_primitive(a[i], out_);
      }
    } else {
      out_.push_back(':');
      for (const json::Value& e : a) {
        if (too_deep_) return;
        start_line(depth + 1);
        write_list_item(e, depth + 1);
      }
    }
  }

  // Whether the array has the tabular shape: elements that are all objects
  // with element 0's set of keys, at least one key, no empty key, and
  // primitive values only. Notes in same_order_ which elements list their
  // keys in element 0's order, so their rows need no lookups.
  bool is_tabular(const json::Array& a) {
    if (!a[0].is_object()) return false;
    const json::Object& first = a[0].as_object();
    const std::size_t n = first.size();
    if (n == 0) return false;
    for (const auto& m : first) {
      if (m.key.empty()) return false;
    }
    same_order_.assign(a.size(), 1);
    for (std::size_t e = 0; e < a.size(); ++e) {
      if (!a[e].is_object()) return false;
      const json::Object& o = a[e].as_object();
      if (o.size() != n) return false;
      auto f = first.begin();
      for (auto m = o.begin(); m != o.end(); ++m, ++f) {
        if (!is_primitive(m->value)) return false;
        if (!zx::detail::same_text(m->key, f->key)) {
          same_order_[e] = 0;
          if (!first.contains(m->key)) return false;
        }
      }
    }
    return true;
  }

  void write_table(const json::Array& a, int row_depth) {
    const json::Object& fields = a[0].as_object();
    out_.push_back('{');
    bool comma = false;
    for (const auto& f : fields) {
      if (comma) out_.push_back(',');
      comma = true;
      append_key(f.key, out_);
    }
    append_literal("}:", out_);
    for (std::size_t e = 0; e < a.size(); ++e) {
      start_line(row_depth);
      const json::Object& row = a[e].as_object();
      comma = false;
      if (same_order_[e]) {
        for (const auto& m : row) {
          if (comma) out_.push_back(',');
          comma = true;
          append_primitive(m.value, out_);
        }
      } else {
        for (const auto& f : fields) {
          if (comma) out_.push_back(',');
          comma = true;
          append_primitive(*row.find(f.key), out_);
        }
      }
    }
  }

  void write_list_item(const json::Value& v, int depth) {
    out_.push_back('-');
    if (v.is_array()) {
      out_.push_back(' ');
      write_array(nullptr, v.as_array(), depth);
    } else if (v.is_object()) {
      const json::Object& o = v.as_object();
      if (o.empty()) return;
      out_.push_back(' ');
      // The first member shares the hyphen line but belongs with its
      // siblings one level deeper.
      write_member(o[0].key, o[0].value, depth + 1);
      for (std::size_t i = 1; i < o.size() && !too_deep_; ++i) {
        start_line(depth + 1);
        write_member(o[i].key, o[i].value, depth + 1);
      }
    } else {
      out_.push_back(' ');
      append_primitive(v, out_);
    }
  }

  std::string& out_;
  std::vector<char> same_order_;  // of the table being written
  bool too_deep_ = false;
};

}  // namespace

std::expected<std::string, Error> write(const json::Value& value) { return write(value, 0); }

std::expected<std::string, Error> write(const json::Value& value, std::size_t capacity) {
  std::string out;
  out.reserve(capacity);
  Writer writer(out);
  writer.write_root(value);
  if (writer.too_deep()) {
    return std::unexpected(
        Error{Error::Kind::InvalidStructure, "Maximum nesting depth of " + std::to_string(kMaxDepth) + " exceeded"});
  }
  return out;
}

}  // namespace zx::toon
