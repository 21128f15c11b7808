// The TOON reader's scanner: numbers, the words and tokens of one line, and
// the byte scans that find line feeds, quotes and the ends of bare words.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "bytes.h"
#include "short_decimal.h"
#include "zanthorix/text.h"
#include "zanthorix/toon.h"
#include "zanthorix/unicode.h"

namespace zx::toon::reading {

inline constexpr std::size_t kNone = static_cast<std::size_t>(-1);

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ---- Numbers ------------------------------------------------------------------

// A float from text that has a fraction or an exponent; false when the whole
// text is not one. Overflow gives an infinity and underflow zero.
inline bool parse_float(std::string_view s, double& out) {
  if (s.empty()) return false;
  // from_chars would also take "nan(...)" and "inf"; a number starts with a
  // digit, or "-" and a digit or the point.
  std::size_t i = s[0] == '-' ? 1 : 0;
  if (i >= s.size() || !(is_digit(s[i]) || s[i] == '.')) return false;
  if (zx::detail::read_short_decimal(s.data(), s.data() + s.size(), out)) return true;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  if (r.ptr != s.data() + s.size()) return false;
  if (r.ec == std::errc::result_out_of_range) {
    std::string copy(s);
    out = std::strtod(copy.c_str(), nullptr);
    return true;
  }
  return r.ec == std::errc();
}

inline bool has_float_marker(std::string_view s) {
  for (char c : s) {
    if (c == '.' || c == 'e' || c == 'E') return true;
  }
  return false;
}

// "0" or "-0" followed by another digit: text such as "007", never a number.
inline bool has_leading_zero(std::string_view s) {
  std::size_t i = s[0] == '-' ? 1 : 0;
  return i + 1 < s.size() && s[i] == '0' && is_digit(s[i + 1]);
}

inline bool may_be_number(std::string_view s) {
  return !s.empty() && (is_digit(s[0]) || s[0] == '-') && !has_leading_zero(s);
}

template <class Int>
bool parse_int(std::string_view s, Int& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// A float as a debug rendering shows it: "1.5", "1.0", "1e20", "1.5e-7".
inline std::string float_debug(double d) {
  char buf[64];
  double a = std::fabs(d);
  if (a == 0 || (a >= 1e-4 && a < 1e16)) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, r.ptr);  // "1.5e+20", "1e-07"
  std::size_t e = s.find('e');
  std::string mantissa = s.substr(0, e);
  std::string_view exp = std::string_view(s).substr(e + 1);
  bool negative = exp.front() == '-';
  exp.remove_prefix(1);
  while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
  return mantissa + "e" + (negative ? "-" : "") + std::string(exp);
}

// The first quote or backslash in [p, end), or end. Blocks of 16 bytes may
// run on past end up to readable_end.
inline const char* find_quote_or_backslash(const char* p, const char* end, const char* readable_end) {
  if constexpr (bytes::kVectorBytes16) {
    for (; p < end && readable_end - p >= 16; p += 16) {
      const bytes::Bytes16 x = bytes::Bytes16::load(p);
      if (unsigned mask = (x.eq('"') | x.eq('\\')).mask()) return std::min(p + bytes::first_marked(mask), end);
    }
    if (p >= end) return end;
  }
  while (p < end && *p != '"' && *p != '\\') ++p;
  return p;
}

// ---- Lines and tokens ---------------------------------------------------------

struct Line {
  std::size_t begin = 0;  // byte offset of the first character
  std::size_t end = 0;    // byte offset of the line feed, or of the text's end
  std::size_t indent = 0;
  bool blank = false;  // only spaces, tabs and carriage returns
  bool ends_with_line_feed = false;
};

enum class Tok {
  LeftBracket,
  RightBracket,
  LeftBrace,
  RightBrace,
  Colon,
  Dash,
  Newline,
  String,
  Number,
  SignedInteger,
  UnsignedInteger,
  Bool,
  Null,
  Delimiter,
  Eof,
};

struct Token {
  Tok kind = Tok::Eof;
  std::size_t begin = 0;  // byte offsets in the text
  std::size_t end = 0;
  std::string_view word;  // String: bare text, or quoted text without escapes; Bool, Null: the word
  std::string unescaped;  // quoted text that had escapes
  bool quoted = false;
  bool has_escapes = false;
  double number = 0;
  std::int64_t sint = 0;
  std::uint64_t uint = 0;
  char delimiter = 0;
};

// The text of a String token, or the word of a Bool or Null token.
inline std::string_view text_of(const Token& t) { return t.has_escapes ? std::string_view(t.unescaped) : t.word; }

inline bool can_be_key(const Token& t) { return t.kind == Tok::String || t.kind == Tok::Bool || t.kind == Tok::Null; }

inline std::string delimiter_name(char d) {
  switch (d) {
    case '\t': return "Tab";
    case '|': return "Pipe";
    default: return "Comma";
  }
}

inline std::string describe(const Token& t) {
  switch (t.kind) {
    case Tok::LeftBracket: return "LeftBracket";
    case Tok::RightBracket: return "RightBracket";
    case Tok::LeftBrace: return "LeftBrace";
    case Tok::RightBrace: return "RightBrace";
    case Tok::Colon: return "Colon";
    case Tok::Dash: return "Dash";
    case Tok::Newline: return "Newline";
    case Tok::Eof: return "Eof";
    case Tok::String: return "String(" + quoted(text_of(t)) + ", " + (t.quoted ? "true" : "false") + ")";
    case Tok::Number: return "Number(" + float_debug(t.number) + ")";
    case Tok::SignedInteger: return "SignedInteger(" + std::to_string(t.sint) + ")";
    case Tok::UnsignedInteger: return "UnsignedInteger(" + std::to_string(t.uint) + ")";
    case Tok::Bool: return "Bool(" + std::string(t.word) + ")";
    case Tok::Null: return "Null";
    case Tok::Delimiter: return "Delimiter(" + delimiter_name(t.delimiter) + ")";
  }
  return "";
}

// Types a bare word into a String, Bool, Null or number token.
inline void classify_word(std::string_view word, Token& t) {
  if (word == "true" || word == "false") {
    t.kind = Tok::Bool;
  } else if (word == "null") {
    t.kind = Tok::Null;
  } else if (may_be_number(word)) {
    if (has_float_marker(word)) {
      if (parse_float(word, t.number)) {
        t.kind = Tok::Number;
        return;
      }
    } else if (parse_int(word, t.sint)) {
      t.kind = Tok::SignedInteger;
      return;
    } else if (parse_int(word, t.uint)) {
      t.kind = Tok::UnsignedInteger;
      return;
    }
    t.kind = Tok::String;
  } else {
    t.kind = Tok::String;
  }
  t.word = word;
}

inline bool ends_word(char c, char delimiter) {
  switch (c) {
    case ' ':
    case '\t':
    case '[':
    case ']':
    case '{':
    case '}':
    case ':': return true;
    default: return c == delimiter;
  }
}

// ends_word(c, 0) as a table.
inline constexpr auto kEndsBareWord = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view(" \t[]{}:")) t[c] = true;
  return t;
}();

inline bool ends_bare_word(char c) { return kEndsBareWord[static_cast<unsigned char>(c)]; }

// The end of the bare word that continues at text[pos]: the first byte that
// ends_bare_word(), or line_end.
[[gnu::always_inline]] inline std::size_t bare_word_end(std::string_view text, std::size_t pos, std::size_t line_end) {
  if constexpr (bytes::kVectorBytes16) {
    // Sixteen bytes at a time while the text has them; setting bit 5 folds
    // "[" onto "{" and "]" onto "}", and nothing else onto either.
    for (; pos < line_end && text.size() - pos >= 16; pos += 16) {
      const bytes::Bytes16 x = bytes::Bytes16::load(text.data() + pos);
      const bytes::Bytes16 folded = x.with_bit5();
      const unsigned mask = (x.eq(' ') | x.eq('\t') | x.eq(':') | folded.eq('{') | folded.eq('}')).mask();
      if (mask != 0) return std::min(pos + bytes::first_marked(mask), line_end);
    }
    if (pos >= line_end) return line_end;
  }
  while (pos < line_end && !ends_bare_word(text[pos])) ++pos;
  return pos;
}

inline bool is_ascii_white_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline std::size_t trim_front(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!is_ascii_white_space(c)) break;
      ++i;
    } else {
      std::size_t next = i;
      if (!unicode::is_white_space(next_code_point(s, next))) break;
      i = next;
    }
  }
  return i;
}

inline std::size_t trim_back(std::string_view s, std::size_t front) {
  std::size_t end = s.size();
  while (end > front) {
    unsigned char c = static_cast<unsigned char>(s[end - 1]);
    if (c < 0x80) {
      if (!is_ascii_white_space(c)) break;
      --end;
    } else {
      std::size_t start = end - 1;
      while (start > front && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
      std::size_t pos = start;
      if (!unicode::is_white_space(next_code_point(s, pos))) break;
      end = start;
    }
  }
  return end;
}

// The line feeds among the 64 bytes at p, one bit per byte.
inline std::uint64_t line_feeds64(const char* p) {
  std::uint64_t mask = 0;
  if constexpr (bytes::kVectorBytes16) {
    for (int i = 0; i < 4; ++i) {
      mask |= std::uint64_t{bytes::Bytes16::load(p + 16 * i).eq('\n').mask()} << (16 * i);
    }
  } else {
    for (int i = 0; i < 64; ++i) mask |= static_cast<std::uint64_t>(p[i] == '\n') << i;
  }
  return mask;
}

// The number of spaces that [p, end) starts with.
inline std::size_t leading_spaces(const char* p, const char* end) {
  constexpr std::uint64_t kSpaces = 0x2020202020202020ULL;
  const char* q = p;
  for (; end - q >= 8; q += 8) {
    if (std::uint64_t other = bytes::load64(q) ^ kSpaces) {
      return static_cast<std::size_t>(q - p) + static_cast<std::size_t>(std::countr_zero(other) >> 3);
    }
  }
  while (q < end && *q == ' ') ++q;
  return static_cast<std::size_t>(q - p);
}

}  // namespace zx::toon::reading
