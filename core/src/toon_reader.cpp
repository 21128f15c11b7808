// The TOON reader: strict, two-space indentation, no path expansion.
//
// The text is cut into lines first; each line's indentation (leading spaces)
// places it in the tree. Structure is read with a small scanner that yields
// tokens within one line: brackets, braces, colons, the list dash, delimiters
// and words (bare or quoted text, numbers, true/false/null). Values are not
// tokens: a member value, a list item, an inline array element and a table
// cell run to the end of their line or cell and are typed as a whole, so bare
// text keeps its inner spaces ("- a b" is the item "a b").
//
// Where a key is expected (a member, the first member of a list item, a field
// of a table header) a bare true, false or null is the key of that text,
// since the writer puts such keys bare.
//
// A list item's object starts on the hyphen line; its other members sit two
// spaces deeper than the hyphen. Rows and items of an array sit two spaces
// deeper than the line of its header. A member that ends at its colon owns the
// block below it when the very next line is indented deeper than the member.
//
// Every error is reported once, at the first malformed place found; nothing is
// returned on failure. The reader never looks beyond the text.
//
// The parser is written once for two targets (see Build and Check below):
// building the value, or checking the text against an expected value without
// building anything, which is how encoding verifies its output. The line and
// token scanner is toon_scanner.h; the targets are toon_targets.h.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"
#include "number_literal.h"
#include "short_decimal.h"
#include "short_text.h"
#include "toon_scanner.h"
#include "toon_targets.h"
#include "zanthorix/text.h"
#include "zanthorix/toon.h"
#include "zanthorix/unicode.h"

namespace zx::toon {

std::string Error::to_string() const {
  switch (kind) {
    case Kind::InvalidInput: return "Invalid input: " + message;
    case Kind::Parse:
      return "Parse error at line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + message;
    case Kind::EndOfInput: return "Unexpected end of input";
    case Kind::LengthMismatch: return "Array length mismatch: " + message;
    case Kind::InvalidStructure: return "Invalid structure: " + message;
  }
  return message;
}

namespace {

using namespace reading;

// The line table and cell list of a read. Each thread keeps one between
// reads, so that verifying many small texts does not allocate them anew; a
// read that starts while the thread's own is taken uses a fresh one.
struct Storage {
  std::vector<Line> lines;
  std::vector<std::pair<std::size_t, std::size_t>> cells;
  // The field names of the table being read: their text, one after the
  // other, where it is kept, and views of it.
  std::string field_text;
  std::vector<std::pair<std::size_t, std::size_t>> field_spans;
  std::vector<std::string_view> fields;
  std::vector<std::string_view> sorted_fields;
  bool in_use = false;
};

Storage& thread_storage() {
  thread_local Storage storage;
  return storage;
}

class Reader {
 public:
  explicit Reader(std::string_view text)
      : text_(text),
        storage_(thread_storage().in_use ? own_ : thread_storage()),
        lines_(storage_.lines),
        cells_(storage_.cells) {
    storage_.in_use = true;
    lines_.clear();
    split_lines();
  }

  ~Reader() {
    // Storage beyond this is given back rather than kept for the next read.
    constexpr std::size_t kKeep = std::size_t{1} << 16;
    if (lines_.capacity() > kKeep) lines_ = {};
    if (cells_.capacity() > kKeep) cells_ = {};
    if (storage_.field_text.capacity() > kKeep) storage_.field_text = {};
    storage_.in_use = false;
  }

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Reads the document into `out`; false on an error (error()) or, for a
  // Check, a difference.
  template <class T>
  bool read_document(typename T::Slot out);

  const Error& error() const { return error_; }

 private:
  void split_lines();

  // Errors. Each records the error and returns false.
  bool fail_at(std::size_t offset, std::string message);
  bool fail_on_line(std::size_t line_index, std::string message);
  bool fail_kind(Error::Kind kind, std::string message);
  bool fail_length(std::size_t expected, std::size_t found);
  bool enter(int level);

  // The first non-blank line at or after `from` (kNone at the end), after
  // checking its indentation; `blank` tells whether blank lines were skipped.
  bool next_content_line(std::size_t from, std::size_t& found, bool* blank = nullptr);

  bool scan(std::size_t pos, char delimiter, Token& t);
  bool starts_member(const Token& t);
  bool scan_quoted(std::size_t pos, Token& t);
  bool unescape(std::size_t begin, std::size_t end, std::string& out);
  bool type_value(std::size_t begin, std::size_t end, Scalar& out);
  void split_cells(std::size_t begin, std::size_t end, char delimiter);

  template <class T>
  bool read_value(std::size_t begin, std::size_t end, typename T::Slot out);
  template <class T>
  bool read_members(std::size_t pos, std::size_t indent, int level, typename T::Slot out);
  template <class T>
  bool read_member(std::size_t pos, std::size_t indent, int level, typename T::ObjectRef out, std::size_t index);
  template <class T>
  bool read_block_or_empty(std::size_t indent, int level, typename T::Slot out);
  template <class T>
  bool read_array(std::size_t pos, std::size_t header_indent, int level, typename T::Slot out);
  bool read_plain_count(std::size_t begin, std::size_t end, std::uint64_t& count) const;
  bool read_fields(std::size_t pos, char delimiter, std::size_t& after);
  template <class T>
  bool read_inline(std::size_t count, typename T::Slot out);
  template <class T>
  bool read_rows(std::size_t row_indent, std::size_t count, char delimiter, const std::vector<std::string_view>& fields,
                 typename T::Slot out);
  template <class T>
  bool read_items(std::size_t item_indent, std::size_t count, int level, typename T::Slot out);
  template <class T>
  bool read_item(std::size_t pos, std::size_t item_indent, int level, typename T::Slot out);

  const Line& line() const { return lines_[cur_]; }
  std::size_t column_of(std::size_t offset) const;
  // A capacity to reserve for `count` elements on the following lines; a
  // count larger than the text can hold reserves nothing extra.
  std::size_t plausible(std::size_t count) const { return std::min(count, lines_.size() - cur_); }

  std::string_view text_;
  Storage own_;
  Storage& storage_;
  std::vector<Line>& lines_;
  std::vector<std::pair<std::size_t, std::size_t>>& cells_;  // split_cells' result
  std::size_t cur_ = 0;                                      // the line being read
  std::string scratch_;                                      // unescaped text of the quoted value being typed
  Error error_;
};

// The line feeds are found 64 bytes at a time and walked as bits, so that
// lines of every length cost about the same.
void Reader::split_lines() {
  lines_.reserve(text_.size() / 32 + 1);
  const char* const base = text_.data();
  const std::size_t size = text_.size();
  std::size_t line_begin = 0;
  auto add_line = [&](std::size_t end, bool ends_with_line_feed) {
    Line& l = lines_.emplace_back();
    l.begin = line_begin;
    l.end = end;
    l.indent = leading_spaces(base + line_begin, base + end);
    l.ends_with_line_feed = ends_with_line_feed;
    // Blank: only spaces, tabs and carriage returns before the line feed.
    std::size_t q = line_begin + l.indent;
    while (q < end && (base[q] == '\t' || base[q] == '\r' || base[q] == ' ')) ++q;
    l.blank = q == end;
    line_begin = end + 1;
  };
  std::size_t chunk = 0;
  for (; size - chunk >= 64; chunk += 64) {
    for (std::uint64_t m = line_feeds64(base + chunk); m != 0; m &= m - 1) {
      add_line(chunk + static_cast<std::size_t>(std::countr_zero(m)), true);
    }
  }
  for (; chunk < size; ++chunk) {
    if (base[chunk] == '\n') add_line(chunk, true);
  }
  add_line(size, false);
}

std::size_t Reader::column_of(std::size_t offset) const {
  std::size_t lf = offset == 0 ? std::string_view::npos : text_.rfind('\n', offset - 1);
  std::size_t line_begin = lf == std::string_view::npos ? 0 : lf + 1;
  std::size_t column = 1;
  for (std::size_t i = line_begin; i < offset && i < text_.size(); ++i) {
    if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) ++column;
  }
  return column;
}

bool Reader::fail_at(std::size_t offset, std::string message) {
  error_.kind = Error::Kind::Parse;
  error_.message = std::move(message);
  error_.line =
      static_cast<std::size_t>(std::count(text_.begin(), text_.begin() + std::min(offset, text_.size()), '\n')) + 1;
  error_.column = column_of(offset);
  return false;
}

bool Reader::fail_on_line(std::size_t line_index, std::string message) {
  return fail_at(lines_[line_index].begin, std::move(message));
}

bool Reader::fail_kind(Error::Kind kind, std::string message) {
  error_.kind = kind;
  error_.message = std::move(message);
  return false;
}

bool Reader::fail_length(std::size_t expected, std::size_t found) {
  return fail_kind(Error::Kind::LengthMismatch,
                   "expected " + std::to_string(expected) + ", found " + std::to_string(found));
}

bool Reader::enter(int level) {
  if (level <= kMaxDepth) return true;
  return fail_kind(Error::Kind::InvalidStructure,
                   "Maximum nesting depth of " + std::to_string(kMaxDepth) + " exceeded");
}

bool Reader::next_content_line(std::size_t from, std::size_t& found, bool* blank) {
  if (blank) *blank = false;
  for (std::size_t i = from; i < lines_.size(); ++i) {
    const Line& l = lines_[i];
    if (l.blank) {
      if (blank) *blank = true;
      continue;
    }
    if (text_[l.begin + l.indent] == '\t') {
      return fail_at(l.begin + l.indent, "Tabs are not allowed in indentation");
    }
    if (l.indent % 2 != 0) {
      return fail_on_line(
          i, "Invalid indentation: found " + std::to_string(l.indent) + " spaces, but must be a multiple of 2");
    }
    found = i;
    return true;
  }
  found = kNone;
  return true;
}

// One token of the current line starting at or after `pos`. `delimiter` is
// the delimiter of the enclosing array header, 0 outside one.
bool Reader::scan(std::size_t pos, char delimiter, Token& t) {
  const Line& l = line();
  while (pos < l.end && (text_[pos] == ' ' || (text_[pos] == '\t' && delimiter != '\t'))) ++pos;
  // Field by field: a fresh Token would also rebuild its string.
  t.kind = Tok::Eof;
  t.begin = pos;
  t.end = pos + 1;
  t.word = {};
  t.quoted = t.has_escapes = false;
  t.number = 0;
  t.sint = 0;
  t.uint = 0;
  t.delimiter = 0;
  if (pos >= l.end) {
    t.kind = l.ends_with_line_feed ? Tok::Newline : Tok::Eof;
    t.end = pos;
    return true;
  }
  char c = text_[pos];
  switch (c) {
    case '[': t.kind = Tok::LeftBracket; return true;
    case ']': t.kind = Tok::RightBracket; return true;
    case '{': t.kind = Tok::LeftBrace; return true;
    case '}': t.kind = Tok::RightBrace; return true;
    case ':': t.kind = Tok::Colon; return true;
    case '"': return scan_quoted(pos, t);
    default: break;
  }
  if (delimiter != 0 && c == delimiter) {
    t.kind = Tok::Delimiter;
    t.delimiter = c;
    return true;
  }
  if (c == '-' && !(pos + 1 < l.end && is_digit(text_[pos + 1]))) {
    t.kind = Tok::Dash;
    return true;
  }
  std::size_t end = pos + 1;
  while (end < l.end && !ends_word(text_[end], delimiter)) ++end;
  t.end = end;
  classify_word(text_.substr(pos, end - pos), t);
  return true;
}

// True when `t` names a member: a key word followed by ":" or "[".
bool Reader::starts_member(const Token& t) {
  Token next;
  return can_be_key(t) && scan(t.end, 0, next) && (next.kind == Tok::Colon || next.kind == Tok::LeftBracket);
}

bool Reader::scan_quoted(std::size_t pos, Token& t) {
  const Line& l = line();
  std::size_t i = pos + 1;
  while (i < l.end && text_[i] != '"') i += text_[i] == '\\' ? 2 : 1;
  if (i >= l.end) return fail_kind(Error::Kind::EndOfInput, "");
  t.kind = Tok::String;
  t.quoted = true;
  t.end = i + 1;
  t.word = text_.substr(pos + 1, i - pos - 1);
  t.has_escapes = t.word.find('\\') != std::string_view::npos;
  return !t.has_escapes || unescape(pos + 1, i, t.unescaped);
}

// The text between two quotes, with \" \\ \n \r \t resolved.
bool Reader::unescape(std::size_t begin, std::size_t end, std::string& out) {
  out.clear();
  std::size_t run = begin;
  for (std::size_t i = begin; i < end; ++i) {
    if (text_[i] != '\\') continue;
    out.append(text_.substr(run, i - run));
    char e = i + 1 < end ? text_[i + 1] : '\0';
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      default: {
        std::string shown;
        if (i + 1 < end) {
          std::size_t p = i + 1;
          append_utf8(next_code_point(text_, p), shown);
        }
        return fail_at(i, "Invalid escape sequence: \\" + shown);
      }
    }
    ++i;
    run = i + 1;
  }
  out.append(text_.substr(run, end - run));
  return true;
}

// Types text[begin, end), trimmed of white space at both ends: a quoted
// string, true, false, null, a number, or else bare text. A number literal
// of the JSON grammar that no double holds exactly (an integer beyond 64
// bits among them) keeps its literal, as in the JSON model.
bool Reader::type_value(std::size_t begin, std::size_t end, Scalar& out) {
  std::string_view raw = text_.substr(begin, end - begin);
  std::string_view s = raw;
  std::size_t at = begin;
  // Printable ASCII at both ends, the usual case, has nothing to trim.
  auto plain = [](char c) { return static_cast<unsigned char>(c) - 0x21u < 0x5Eu; };
  if (raw.empty() || !plain(raw.front()) || !plain(raw.back())) {
    const std::size_t front = trim_front(raw);
    const std::size_t back = trim_back(raw, front);
    s = raw.substr(front, back - front);
    at = begin + front;
  }
  out.kind = json::Kind::String;
  out.text = s;
  if (!s.empty() && s[0] == '"') {
    const char* const content = s.data() + 1;
    const char* const stop = s.data() + s.size();
    const char* special = find_quote_or_backslash(content, stop, text_.data() + text_.size());
    std::size_t i = static_cast<std::size_t>(special - s.data());
    // Without a backslash before it, the first quote closes the string.
    const bool has_escapes = special != stop && *special == '\\';
    if (has_escapes) {
      while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
    }
    if (i >= s.size()) return fail_at(at, "Unterminated string: missing closing quote");
    if (i + 1 != s.size()) return fail_at(at + i + 1, "Unexpected characters after closing quote");
    if (!has_escapes) {
      out.text = s.substr(1, i - 1);
      return true;
    }
    if (!unescape(at + 1, at + i, scratch_)) return false;
    out.text = scratch_;
    return true;
  }
  if (s.empty()) return true;
  char first = s[0];
  if ((first == 't' && s == "true") || (first == 'f' && s == "false")) {
    out.kind = json::Kind::Bool;
    out.boolean = first == 't';
  } else if (first == 'n' && s == "null") {
    out.kind = json::Kind::Null;
  } else if (may_be_number(s)) {
    if (read_short_integer(s, out)) return true;
    double d;
    std::int64_t i;
    std::uint64_t u;
    if (has_float_marker(s)) {
      if (!parse_float(s, d)) return true;
      if (std::isfinite(d) && zx::detail::is_json_number(s) && !zx::detail::double_holds_literal(s, d)) {
        set_exact_number(s, d, out);
      } else {
        set_float(d, out);
      }
    } else if (parse_int(s, i)) {
      set_integer(i, out);
    } else if (parse_int(s, u)) {
      out.kind = json::Kind::UInt;
      out.uint = u;
    } else if (zx::detail::is_json_number(s) && parse_float(s, d)) {
      set_exact_number(s, d, out);  // an integer beyond 64 bits
    }
  }
  return true;
}

// Cuts text[begin, end) at every delimiter outside quotes into cells_.
// Sixteen bytes at a time, the delimiters, quotes and backslashes become a
// bit mask whose set bits are then walked in order; inside quotes a
// backslash hides the byte after it.
void Reader::split_cells(std::size_t begin, std::size_t end, char delimiter) {
  cells_.clear();
  std::size_t start = begin;
  std::size_t hidden = begin;  // bytes before this are escaped
  bool in_quotes = false;
  auto visit = [&](std::size_t p) {
    if (p < hidden) return;
    char c = text_[p];
    if (in_quotes) {
      if (c == '\\') {
        hidden = p + 2;
      } else if (c == '"') {
        in_quotes = false;
      }
    } else if (c == '"') {
      in_quotes = true;
    } else if (c == delimiter) {
      cells_.emplace_back(start, p);
      start = p + 1;
    }
  };
  std::size_t i = begin;
  if constexpr (bytes::kVectorBytes16) {
    for (; i + 16 <= end; i += 16) {
      const bytes::Bytes16 x = bytes::Bytes16::load(text_.data() + i);
      for (unsigned m = (x.eq(delimiter) | x.eq('"') | x.eq('\\')).mask(); m != 0; m &= m - 1) {
        visit(i + bytes::first_marked(m));
      }
    }
  }
  for (; i < end; ++i) {
    char c = text_[i];
    if (c == delimiter || c == '"' || c == '\\') visit(i);
  }
  cells_.emplace_back(start, end);
}

// The usual array count, up to 18 digits without a leading zero, read
// without typing it as a token; false for anything else.
bool Reader::read_plain_count(std::size_t begin, std::size_t end, std::uint64_t& count) const {
  const std::size_t n = end - begin;
  if (n == 0 || n > 18 || (n > 1 && text_[begin] == '0')) return false;
  count = 0;
  for (std::size_t i = begin; i < end; ++i) {
    if (!is_digit(text_[i])) return false;
    count = count * 10 + static_cast<unsigned>(text_[i] - '0');
  }
  return true;
}

template <class T>
bool Reader::read_value(std::size_t begin, std::size_t end, typename T::Slot out) {
  Scalar s;
  return type_value(begin, end, s) && T::scalar(out, s);
}

template <class T>
bool Reader::read_document(typename T::Slot out) {
  std::size_t first;
  if (!next_content_line(0, first)) return false;
  if (first == kNone) {
    typename T::ObjectRef empty = T::object(out, 0);
    return empty && T::end_object(empty, 0);
  }
  cur_ = first;
  const Line& l = line();
  std::size_t start = l.begin + l.indent;
  Token t;
  if (!scan(start, 0, t)) return false;
  // The root container is level 0, so the reader takes the deepest text the
  // writer produces: content indented kMaxDepth levels.
  bool ok;
  if (t.kind == Tok::LeftBracket) {
    ok = read_array<T>(t.end, l.indent, 0, out);
  } else if (starts_member(t)) {
    ok = read_members<T>(start, l.indent, 0, out);
  } else if (t.kind == Tok::String || t.kind == Tok::Bool || t.kind == Tok::Null || t.kind == Tok::Number ||
             t.kind == Tok::SignedInteger || t.kind == Tok::UnsignedInteger) {
    // A primitive: the rest of the line, which holds only words. Structural
    // characters outside a leading quoted string start a second value.
    if (!t.quoted) {
      std::size_t stray = text_.find_first_of(":[]{}", start);
      if (stray < l.end) return fail_at(stray, "Multiple values at root level are not allowed in strict mode");
    }
    ok = read_value<T>(start, l.end, out);
    ++cur_;
  } else {
    return fail_at(t.begin, "Expected key, found " + describe(t));
  }
  if (!ok) return false;
  std::size_t rest;
  if (!next_content_line(cur_, rest)) return false;
  if (rest != kNone) {
    return fail_at(lines_[rest].begin + lines_[rest].indent,
                   "Multiple values at root level are not allowed in strict mode");
  }
  return true;
}

// An object whose first member starts at `pos` on the current line and whose
// further members are the following lines indented by exactly `indent`.
template <class T>
bool Reader::read_members(std::size_t pos, std::size_t indent, int level, typename T::Slot out) {
  typename T::ObjectRef object = T::object(out, 0);
  if (!object) return false;
  for (std::size_t index = 0;; ++index) {
    if (!read_member<T>(pos, indent, level, object, index)) return false;
    std::size_t next;
    if (!next_content_line(cur_, next)) return false;
    if (next == kNone || lines_[next].indent != indent) return T::end_object(object, index + 1);
    cur_ = next;
    pos = lines_[next].begin + indent;
  }
}

template <class T>
bool Reader::read_member(std::size_t pos, std::size_t indent, int level, typename T::ObjectRef out, std::size_t index) {
  std::string_view key_text;
  std::size_t key_end;
  const std::size_t line_end = line().end;
  const char first = pos < line_end ? text_[pos] : '\0';
  Token key;
  if ((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_') {
    // A bare word that starts with a letter is a key whatever it says (true,
    // false and null included), so it needs no typing.
    key_end = pos + 1;
    key_end = bare_word_end(text_, key_end, line_end);
    key_text = text_.substr(pos, key_end - pos);
  } else {
    if (!scan(pos, 0, key)) return false;
    if (!can_be_key(key)) return fail_at(key.begin, "Expected key, found " + describe(key));
    key_text = text_of(key);
    key_end = key.end;
  }
  // The usual ":" or "[" right after the key needs no scan.
  bool bracket;
  std::size_t after;
  if (key_end < line_end && (text_[key_end] == ':' || text_[key_end] == '[')) {
    bracket = text_[key_end] == '[';
    after = key_end + 1;
  } else {
    Token t;
    if (!scan(key_end, 0, t)) return false;
    if (t.kind != Tok::LeftBracket && t.kind != Tok::Colon) {
      return fail_at(t.begin, "Expected ':' or '[', found " + describe(t));
    }
    bracket = t.kind == Tok::LeftBracket;
    after = t.end;
  }
  typename T::Slot value = T::member(out, index, key_text);
  if (!value) return false;
  if (bracket) return enter(level + 1) && read_array<T>(after, indent, level + 1, value);

  const Line& l = line();
  std::size_t begin = after;
  while (begin < l.end && (text_[begin] == ' ' || text_[begin] == '\t')) ++begin;
  std::size_t trimmed_end = begin + trim_back(text_.substr(begin, l.end - begin), 0);
  if (begin == trimmed_end) {
    ++cur_;
    return read_block_or_empty<T>(indent, level + 1, value);
  }
  char c = text_[begin];
  bool dash = c == '-' && !(begin + 1 < l.end && is_digit(text_[begin + 1]));
  if (c == '{' || c == '}' || c == ']' || c == ':' || dash) return fail_at(begin, "Unexpected token after colon");
  if (!read_value<T>(begin, l.end, value)) return false;
  ++cur_;
  return true;
}

// The value of a member that ended at its colon: the block on the following
// lines when the very next line is deeper than the member, else {}.
template <class T>
bool Reader::read_block_or_empty(std::size_t indent, int level, typename T::Slot out) {
  auto empty = [&] {
    typename T::ObjectRef o = T::object(out, 0);
    return o && T::end_object(o, 0);
  };
  if (cur_ >= lines_.size() || lines_[cur_].blank) return empty();
  std::size_t next;
  if (!next_content_line(cur_, next)) return false;
  if (lines_[next].indent <= indent) return empty();
  if (!enter(level)) return false;
  return read_members<T>(lines_[next].begin + lines_[next].indent, lines_[next].indent, level, out);
}

// An array form after its "[": the header's count, delimiter marker, "]",
// field list and ":", then the body. Rows and items sit at header_indent + 2.
template <class T>
bool Reader::read_array(std::size_t pos, std::size_t header_indent, int level, typename T::Slot out) {
  const Line& l = line();
  while (pos < l.end && text_[pos] == ' ') ++pos;
  if (pos < l.end && text_[pos] == '#') {
    return fail_at(pos, "Length marker '#' is not supported. Use [N] format instead of [#N]");
  }
  std::size_t count_end = pos;
  while (count_end < l.end && text_[count_end] != '|' && text_[count_end] != ',' && !ends_word(text_[count_end], 0)) {
    ++count_end;
  }
  Token t;
  std::uint64_t count;
  if (!read_plain_count(pos, count_end, count)) {
    if (count_end == pos) {
      if (!scan(pos, 0, t)) return false;
    } else {
      t.begin = pos;
      classify_word(text_.substr(pos, count_end - pos), t);
    }
    if (t.kind == Tok::SignedInteger && t.sint >= 0) {
      count = static_cast<std::uint64_t>(t.sint);
    } else if (t.kind == Tok::UnsignedInteger) {
      count = t.uint;
    } else {
      return fail_at(t.begin, "Expected array length, found " + describe(t));
    }
  }
  pos = count_end;
  char delimiter = ',';
  if (pos < l.end && (text_[pos] == '\t' || text_[pos] == '|' || text_[pos] == ',')) delimiter = text_[pos++];
  if (pos + 1 < l.end && text_[pos] == ']' && (text_[pos + 1] == ':' || text_[pos + 1] == '{')) {
    // The usual "]:" or "]{" needs no scans.
    t.kind = text_[pos + 1] == ':' ? Tok::Colon : Tok::LeftBrace;
    t.begin = pos + 1;
    t.end = pos + 2;
  } else {
    if (!scan(pos, delimiter, t)) return false;
    if (t.kind != Tok::RightBracket) return fail_at(t.begin, "Expected ']', found " + describe(t));
    if (!scan(t.end, delimiter, t)) return false;
  }
  // Rows hold primitives only, so no other table is read before these
  // fields are done with.
  const std::vector<std::string_view>& fields = storage_.fields;
  bool tabular = t.kind == Tok::LeftBrace;
  if (tabular) {
    std::size_t after;
    if (!read_fields(t.end, delimiter, after) || !scan(after, delimiter, t)) return false;
  }
  if (t.kind != Tok::Colon) return fail_at(t.begin, "Expected ':' after array header");
  std::size_t rest = t.end;
  while (rest < l.end && (text_[rest] == ' ' || text_[rest] == '\t' || text_[rest] == '\r')) ++rest;

  if (tabular) {
    if (rest != l.end) return fail_at(rest, "Expected newline after tabular array header");
    ++cur_;
    return read_rows<T>(header_indent + 2, count, delimiter, fields, out);
  }
  if (rest != l.end) {
    if (count == 0) return fail_at(rest, "Array length mismatch: expected 0 items, but more items found");
    split_cells(rest, l.end, delimiter);
    if (cells_.size() < count) {
      return fail_at(l.end, "Expected delimiter between items (item " + std::to_string(cells_.size()) + " of " +
                                std::to_string(count) + ")");
    }
    if (cells_.size() > count) {
      return fail_at(cells_[count].first,
                     "Array length mismatch: expected " + std::to_string(count) + " items, but more items found");
    }
    if (!read_inline<T>(count, out)) return false;
    ++cur_;
    return true;
  }
  ++cur_;
  if (count == 0) return T::array(out, 0, 0) != nullptr;
  return read_items<T>(header_indent + 2, count, level, out);
}

// Leaves the names in storage_.fields.
bool Reader::read_fields(std::size_t pos, char delimiter, std::size_t& after) {
  std::string& text = storage_.field_text;
  std::vector<std::pair<std::size_t, std::size_t>>& spans = storage_.field_spans;
  std::vector<std::string_view>& fields = storage_.fields;
  text.clear();
  spans.clear();
  fields.clear();
  Token t;
  if (!scan(pos, delimiter, t)) return false;
  while (t.kind != Tok::RightBrace) {
    if (!can_be_key(t)) return fail_at(t.begin, "Expected field name, found " + describe(t));
    const std::string_view name = text_of(t);
    spans.emplace_back(text.size(), name.size());
    text.append(name);
    if (!scan(t.end, delimiter, t)) return false;
    if (t.kind == Tok::Delimiter) {
      if (!scan(t.end, delimiter, t)) return false;
    } else if (t.kind != Tok::RightBrace) {
      return fail_at(t.begin, "Expected delimiter or '}', found " + describe(t));
    }
  }
  after = t.end;
  if (spans.empty()) return fail_kind(Error::Kind::InvalidInput, "Field list cannot be empty for tabular arrays");
  for (const auto& [at, size] : spans) fields.emplace_back(text.data() + at, size);
  std::vector<std::string_view>& sorted = storage_.sorted_fields;
  sorted.assign(fields.begin(), fields.end());
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (sorted[i].empty()) return fail_kind(Error::Kind::InvalidInput, "Field name cannot be empty");
    if (i > 0 && sorted[i] == sorted[i - 1]) {
      return fail_kind(Error::Kind::InvalidInput, "Duplicate field name: '" + std::string(sorted[i]) + "'");
    }
  }
  return true;
}

// The values of cells_, `count` of them.
template <class T>
bool Reader::read_inline(std::size_t count, typename T::Slot out) {
  typename T::ArrayRef array = T::array(out, count, count);
  if (!array) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (!read_value<T>(cells_[i].first, cells_[i].second, T::element(array, i))) return false;
  }
  return true;
}

template <class T>
bool Reader::read_rows(std::size_t row_indent, std::size_t count, char delimiter,
                       const std::vector<std::string_view>& fields, typename T::Slot out) {
  typename T::ArrayRef array = T::array(out, count, plausible(count));
  if (!array) return false;
  std::size_t n = fields.size();
  for (std::size_t r = 1; r <= count; ++r) {
    std::size_t next;
    bool blank;
    if (!next_content_line(cur_, next, &blank)) return false;
    if (next == kNone) {
      return fail_at(text_.size(),
                     "Expected " + std::to_string(count) + " rows, but got " + std::to_string(r - 1) + " before EOF");
    }
    if (blank) return fail_on_line(next - 1, "Blank lines are not allowed inside tabular arrays in strict mode");
    const Line& l = lines_[next];
    if (l.indent != row_indent) {
      return fail_on_line(next, "Invalid indentation for tabular row: expected " + std::to_string(row_indent) +
                                    " spaces, found " + std::to_string(l.indent));
    }
    cur_ = next;
    split_cells(l.begin + l.indent, l.end, delimiter);
    if (cells_.size() < n) {
      return fail_at(l.end, "Tabular row " + std::to_string(r) + ": expected " + std::to_string(n) +
                                " values, but found only " + std::to_string(cells_.size()));
    }
    if (cells_.size() > n) {
      return fail_at(cells_[n].first, "Tabular row " + std::to_string(r) + ": expected " + std::to_string(n) +
                                          " values, but found extra values");
    }
    typename T::ObjectRef row = T::object(T::element(array, r - 1), n);
    if (!row) return false;
    for (std::size_t i = 0; i < n; ++i) {
      typename T::Slot cell = T::field(row, i, fields[i]);
      if (!cell || !read_value<T>(cells_[i].first, cells_[i].second, cell)) return false;
    }
    if (!T::end_object(row, n)) return false;
    ++cur_;
  }
  std::size_t next;
  if (!next_content_line(cur_, next)) return false;
  if (next != kNone && lines_[next].indent == row_indent) {
    return fail_on_line(next,
                        "Array length mismatch: expected " + std::to_string(count) + " rows, but more rows found");
  }
  return true;
}

template <class T>
bool Reader::read_items(std::size_t item_indent, std::size_t count, int level, typename T::Slot out) {
  typename T::ArrayRef array = T::array(out, count, plausible(count));
  if (!array) return false;
  for (std::size_t i = 1; i <= count; ++i) {
    std::size_t next;
    bool blank;
    if (!next_content_line(cur_, next, &blank)) return false;
    if (next == kNone || lines_[next].indent < item_indent) return fail_length(count, i - 1);
    if (blank) return fail_on_line(next - 1, "Blank lines are not allowed inside list arrays in strict mode");
    const Line& l = lines_[next];
    if (l.indent > item_indent) {
      return fail_on_line(next, "Invalid indentation for list item: expected " + std::to_string(item_indent) +
                                    " spaces, found " + std::to_string(l.indent));
    }
    cur_ = next;
    const std::size_t at = l.begin + l.indent;
    if (at + 1 < l.end && text_[at] == '-' && text_[at + 1] == ' ') {
      // The usual "- " needs no scan.
      if (!read_item<T>(at + 1, item_indent, level, T::element(array, i - 1))) return false;
      continue;
    }
    Token dash;
    if (!scan(at, 0, dash)) return false;
    if (dash.kind != Tok::Dash) {
      if (starts_member(dash)) {
        return fail_at(dash.begin, "List arrays need '-' prefix for each item (item " + std::to_string(i) + " of " +
                                       std::to_string(count) + ")");
      }
      return fail_at(dash.begin, "Expected '-' for list item, found " + describe(dash));
    }
    if (!read_item<T>(dash.end, item_indent, level, T::element(array, i - 1))) return false;
  }
  std::size_t next;
  if (!next_content_line(cur_, next)) return false;
  if (next != kNone && lines_[next].indent == item_indent) {
    const Line& l = lines_[next];
    char c = text_[l.begin + l.indent];
    if (c == '-' && !(l.begin + l.indent + 1 < l.end && is_digit(text_[l.begin + l.indent + 1]))) {
      return fail_on_line(next,
                          "Array length mismatch: expected " + std::to_string(count) + " items, but more items found");
    }
  }
  return true;
}

// The item after a list dash: nothing (an empty object), an array form without
// a key, an object whose first member is on this line, or a primitive that
// runs to the end of the line.
template <class T>
bool Reader::read_item(std::size_t pos, std::size_t item_indent, int level, typename T::Slot out) {
  const std::size_t line_end = line().end;
  std::size_t start = pos;
  while (start < line_end && text_[start] == ' ') ++start;
  if (start < line_end) {
    // A bare word that starts with a letter and runs into ":" or "[" is the
    // key of an object's first member, as scanning would find.
    const char c = text_[start];
    if (c == '[') return enter(level + 1) && read_array<T>(start + 1, item_indent, level + 1, out);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      std::size_t word_end = start + 1;
      word_end = bare_word_end(text_, word_end, line_end);
      if (word_end < line_end && (text_[word_end] == ':' || text_[word_end] == '[')) {
        return enter(level + 1) && read_members<T>(start, item_indent + 2, level + 1, out);
      }
    }
  }
  Token t;
  if (!scan(pos, 0, t)) return false;
  if (t.kind == Tok::Newline || t.kind == Tok::Eof) {
    ++cur_;
    typename T::ObjectRef o = T::object(out, 0);
    return enter(level + 1) && o && T::end_object(o, 0);
  }
  if (t.kind == Tok::LeftBracket) return enter(level + 1) && read_array<T>(t.end, item_indent, level + 1, out);
  if (starts_member(t)) return enter(level + 1) && read_members<T>(t.begin, item_indent + 2, level + 1, out);
  if (!read_value<T>(t.begin, line().end, out)) return false;
  ++cur_;
  return true;
}

}  // namespace

std::expected<json::Value, Error> read(std::string_view text) {
  Reader reader(text);
  json::Value value;
  if (!reader.read_document<Build>(&value)) return std::unexpected(reader.error());
  return value;
}

bool reads_back_as(std::string_view text, const json::Value& expected) {
  Reader reader(text);
  return reader.read_document<Check>(&expected);
}

}  // namespace zx::toon
