// The strict JSON reader.
//
// The reader reports the same messages and positions as the strict reader
// most JSON tooling agrees on: every error knows the byte offset it was raised
// at, and the line and column are worked out from that offset only when an
// error actually happens. "error at the current byte" counts the bytes read
// so far; "error at the next byte" also counts the byte being looked at.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "bytes.h"
#include "json_internal.h"
#include "number_literal.h"
#include "short_decimal.h"
#include "utf8.h"
#include "zanthorix/json.h"

namespace zx::json {
namespace {

inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// Appends the UTF-8 form of a code point from an escape.
void append_utf8(char32_t cp, std::string& out) {
  char b[4];
  out.append(b, utf8::encode(cp, b));
}

}  // namespace

std::string ParseError::to_string() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

enum class ErrorCode {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  ExpectedDoubleQuote,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

const char* message_of(ErrorCode code) {
  switch (code) {
    case ErrorCode::EofWhileParsingList: return "EOF while parsing a list";
    case ErrorCode::EofWhileParsingObject: return "EOF while parsing an object";
    case ErrorCode::EofWhileParsingString: return "EOF while parsing a string";
    case ErrorCode::EofWhileParsingValue: return "EOF while parsing a value";
    case ErrorCode::ExpectedColon: return "expected `:`";
    case ErrorCode::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case ErrorCode::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case ErrorCode::ExpectedSomeIdent: return "expected ident";
    case ErrorCode::ExpectedSomeValue: return "expected value";
    case ErrorCode::ExpectedDoubleQuote: return "expected `\"`";
    case ErrorCode::InvalidEscape: return "invalid escape";
    case ErrorCode::InvalidNumber: return "invalid number";
    case ErrorCode::NumberOutOfRange: return "number out of range";
    case ErrorCode::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case ErrorCode::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case ErrorCode::KeyMustBeAString: return "key must be a string";
    case ErrorCode::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case ErrorCode::TrailingComma: return "trailing comma";
    case ErrorCode::TrailingCharacters: return "trailing characters";
    case ErrorCode::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case ErrorCode::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  return "";
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whitespace between tokens: space, tab, line feed, carriage return.
inline bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

using detail::Builder;

// A stack of items that move bitwise: the reader builds a container's items
// here and then moves them, at once, into a block of exactly their number.
// The stack's storage starts with room for a container's block header, so
// that a large container that fills the whole stack can take the storage
// itself instead of a copy (the largest container of a document is often
// most of it).
template <class T, std::size_t HeaderBytes>
class ItemStack {
 public:
  ItemStack() = default;
  ItemStack(const ItemStack&) = delete;
  ItemStack& operator=(const ItemStack&) = delete;
  ~ItemStack() {
    destroy_from(0);
    ::operator delete(storage_);
  }

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  T* at(std::size_t i) { return items() + i; }

  void push(T&& item) {
    if (size_ == capacity_) grow();
    new (items() + size_++) T(std::move(item));
  }

  // After the items from `base` on were moved out bitwise.
  void forget_from(std::size_t base) { size_ = base; }

  void destroy_from(std::size_t base) {
    while (size_ > base) items()[--size_].~T();
  }

  // Hands the storage, holding all the items, to the caller, who writes a
  // block header in its first HeaderBytes bytes; the stack is left empty.
  void* take_storage() {
    size_ = 0;
    capacity_ = 0;
    return std::exchange(storage_, nullptr);
  }

  // Storage beyond `keep` items is given back rather than kept for the next
  // parse; the stack must be empty.
  void trim(std::size_t keep) {
    if (capacity_ <= keep) return;
    ::operator delete(storage_);
    storage_ = nullptr;
    capacity_ = 0;
  }

 private:
  // Null before the first push: no offset is applied to a null pointer.
  T* items() const { return storage_ ? reinterpret_cast<T*>(static_cast<char*>(storage_) + HeaderBytes) : nullptr; }

  void grow() {
    const std::size_t capacity = capacity_ < 64 ? 64 : capacity_ * 2;
    void* storage = ::operator new(HeaderBytes + capacity * sizeof(T));
    if (size_ != 0) {
      std::memcpy(static_cast<char*>(storage) + HeaderBytes, static_cast<const void*>(items()), size_ * sizeof(T));
    }
    ::operator delete(storage_);
    storage_ = storage;
    capacity_ = capacity;
  }

  void* storage_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

using ValueStack = ItemStack<Value, Builder::kArrayHeader>;
using MemberStack = ItemStack<Object::Member, Builder::kObjectHeader>;

// A container of at least this many items that fills its whole stack takes
// the stack's storage (if a block can count that many: else making one fails
// as out of memory).
constexpr std::size_t kTakeStorageMin = 4096;
constexpr std::size_t kMaxItems = std::numeric_limits<std::uint32_t>::max();

// Scratch kept per thread between parses so that its storage is reused.
struct ReaderStacks {
  std::vector<std::uint64_t> key_tags;     // key_tag() of the keys of the open objects
  std::vector<std::uint64_t> sorted_tags;  // scratch for large objects
  ValueStack values;                       // the items of the open arrays
  MemberStack members;                     // the members of the open objects

  // After a parse, successful or not: frees what a failed parse left and
  // gives back storage beyond a modest size.
  void reset() {
    values.destroy_from(0);
    members.destroy_from(0);
    key_tags.clear();
    constexpr std::size_t kKeep = 1 << 14;
    if (key_tags.capacity() > kKeep) key_tags = {};
    if (sorted_tags.capacity() > kKeep) sorted_tags = {};
    values.trim(kKeep);
    members.trim(kKeep / 2);
  }
};

class Reader {
 public:
  Reader(std::string_view text, ReaderStacks& stacks)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        key_tags_(stacks.key_tags),
        sorted_tags_(stacks.sorted_tags),
        values_(stacks.values),
        members_(stacks.members) {}

  std::expected<Value, ParseError> run() {
    std::expected<Value, ParseError> result;
    if (!parse_value(*result) || !expect_end()) result = std::unexpected(make_error());
    return result;
  }

 private:
  const char* begin_;
  const char* p_;
  const char* end_;
  int remaining_depth_ = kMaxDepth + 1;

  std::vector<std::uint64_t>& key_tags_;
  std::vector<std::uint64_t>& sorted_tags_;
  ValueStack& values_;
  MemberStack& members_;

  std::string scratch_;  // the text of a string with escapes

  ErrorCode error_code_ = ErrorCode::ExpectedSomeValue;
  std::size_t error_offset_ = 0;

  // The bytes readable from the start of a string's text as scan_string()
  // gave it: those to the end of the input, or just its own in scratch_.
  std::size_t readable(std::string_view s) const {
    const bool in_input = s.data() != scratch_.data();
    return in_input ? static_cast<std::size_t>(end_ - s.data()) : s.size();
  }

  // An error counting the bytes read so far.
  bool fail(ErrorCode code) {
    error_code_ = code;
    error_offset_ = static_cast<std::size_t>(p_ - begin_);
    return false;
  }

  // An error counting the byte being looked at too (if there is one).
  bool fail_next(ErrorCode code) {
    error_code_ = code;
    error_offset_ = static_cast<std::size_t>(p_ - begin_) + (p_ < end_ ? 1 : 0);
    return false;
  }

  ParseError make_error() const {
    ParseError e;
    e.message = message_of(error_code_);
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < error_offset_; ++i) {
      if (begin_[i] == '\n') {
        ++e.line;
        line_start = i + 1;
      }
    }
    e.column = error_offset_ - line_start;
    return e;
  }

  void skip_space() {
    // Minified text has none: one comparison settles the usual case.
    if (p_ < end_ && static_cast<unsigned char>(*p_) > ' ') return;
    while (p_ < end_ && is_space(*p_)) ++p_;
  }

  bool expect_end() {
    skip_space();
    if (p_ != end_) return fail_next(ErrorCode::TrailingCharacters);
    return true;
  }

  // Parses one value into `out`, which is null.
  bool parse_value(Value& out) {
    skip_space();
    if (p_ == end_) return fail_next(ErrorCode::EofWhileParsingValue);
    switch (*p_) {
      case '"': {
        ++p_;
        std::string_view s;
        if (!scan_string(s)) return false;
        Builder::set_string(out, s, readable(s));
        return true;
      }
      case '-': ++p_; return parse_number(false, out);
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': return parse_number(true, out);
      case '[': return enter_container(&Reader::parse_array, out);
      case '{': return enter_container(&Reader::parse_object, out);
      case 'n': ++p_; return parse_ident("ull", 3);
      case 't':
        ++p_;
        if (!parse_ident("rue", 3)) return false;
        out = Value(true);
        return true;
      case 'f':
        ++p_;
        if (!parse_ident("alse", 4)) return false;
        out = Value(false);
        return true;
      default: return fail_next(ErrorCode::ExpectedSomeValue);
    }
  }

  bool enter_container(bool (Reader::*parse)(Value&), Value& out) {
    if (--remaining_depth_ == 0) return fail_next(ErrorCode::RecursionLimitExceeded);
    ++p_;
    const bool ok = (this->*parse)(out);
    ++remaining_depth_;
    return ok;
  }

  // The rest of a literal, byte by byte.
  bool parse_ident(const char* rest, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (p_ == end_) return fail(ErrorCode::EofWhileParsingValue);
      if (*p_++ != rest[i]) return fail(ErrorCode::ExpectedSomeIdent);
    }
    return true;
  }

  // After "[". The items are built on the stack, then moved into the array.
  bool parse_array(Value& out) {
    const std::size_t base = values_.size();
    skip_space();
    if (p_ == end_) return fail_next(ErrorCode::EofWhileParsingList);
    if (*p_ != ']') {
      while (true) {
        Value item;
        if (!parse_value(item)) return false;
        values_.push(std::move(item));
        skip_space();
        if (p_ == end_) return fail_next(ErrorCode::EofWhileParsingList);
        if (*p_ == ']') break;
        if (*p_ != ',') return fail_next(ErrorCode::ExpectedListCommaOrEnd);
        ++p_;
        skip_space();
        if (p_ == end_) return fail_next(ErrorCode::EofWhileParsingValue);
        if (*p_ == ']') return fail_next(ErrorCode::TrailingComma);
      }
    }
    const std::size_t n = values_.size() - base;
    if (base == 0 && n >= kTakeStorageMin && values_.capacity() <= kMaxItems) {
      const std::size_t capacity = values_.capacity();
      Builder::adopt_array(out, values_.take_storage(), n, capacity);
    } else {
      Builder::set_array(out, values_.at(base), n);
      values_.forget_from(base);
    }
    ++p_;
    return true;
  }

  // After "{". The members are built on the stack, then moved into the
  // object.
  bool parse_object(Value& out) {
    const std::size_t base = members_.size();
    const std::size_t key_base = key_tags_.size();
    skip_space();
    if (p_ == end_) return fail_next(ErrorCode::EofWhileParsingObject);
    if (*p_ != '}') {
      if (*p_ != '"') return fail_next(ErrorCode::KeyMustBeAString);
      while (true) {
        ++p_;  // the key's opening quote
        std::string_view key;
        if (!scan_string(key)) return false;
        key_tags_.push_back(key_tag(key));
        Object::Member member;
        Builder::set_key(member.key, key, readable(key));
        skip_space();
        if (p_ == end_) return fail_next(ErrorCode::EofWhileParsingObject);
        if (*p_ != ':') return fail_next(ErrorCode::ExpectedColon);
        ++p_;
        if (!parse_value(member.value)) return false;
        members_.push(std::move(member));
        skip_space();
        if (p_ == end_) return fail_next(ErrorCode::EofWhileParsingObject);
        if (*p_ == '}') break;
        if (*p_ != ',') return fail_next(ErrorCode::ExpectedObjectCommaOrEnd);
        ++p_;
        skip_space();
        if (p_ == end_) return fail_next(ErrorCode::EofWhileParsingValue);
        if (*p_ == '"') continue;
        if (*p_ == '}') return fail_next(ErrorCode::TrailingComma);
        return fail_next(ErrorCode::KeyMustBeAString);
      }
    }
    const std::size_t n = members_.size() - base;
    if (may_have_duplicates(key_base, n)) {
      Builder::set_object_merging(out, members_.at(base), n);
      members_.destroy_from(base);
    } else if (base == 0 && n >= kTakeStorageMin && members_.capacity() <= kMaxItems) {
      const std::size_t capacity = members_.capacity();
      Builder::adopt_object(out, members_.take_storage(), n, capacity);
    } else {
      Builder::set_object(out, members_.at(base), n);
      members_.forget_from(base);
    }
    key_tags_.resize(key_base);
    ++p_;
    return true;
  }

  // A cheap summary of a key: equal keys have equal tags.
  static std::uint64_t key_tag(std::string_view key) {
    const std::size_t n = key.size();
    const char* p = key.data();
    std::uint64_t head = 0, tail = 0;
    if (n >= 8) {
      head = bytes::load64(p);
      tail = bytes::load64(p + n - 8);
    } else if (n >= 4) {
      head = bytes::load32(p) | (std::uint64_t{bytes::load32(p + n - 4)} << 32);
    } else if (n > 0) {
      head = static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[n / 2]) << 8) |
             (static_cast<unsigned char>(p[n - 1]) << 16);
    }
    return (head * 0x9E3779B97F4A7C15ULL) ^ tail ^ (static_cast<std::uint64_t>(n) << 56);
  }

  // False when the object's keys are certainly distinct: no two tags match.
  // Avoids comparing strings pairwise in the common case.
  bool may_have_duplicates(std::size_t key_base, std::size_t n) {
    const std::uint64_t* tags = key_tags_.data() + key_base;
    if (n <= 12) {
      // Every pair, without branches: cheaper than hashing for a few keys.
      bool same = false;
      for (std::size_t i = 1; i < n; ++i) {
        for (std::size_t j = 0; j < i; ++j) same |= tags[i] == tags[j];
      }
      return same;
    }
    if (n <= 32) {
      // A 64-slot open-addressed set of the tags, its occupancy in one word.
      std::uint64_t slots[64];
      std::uint64_t occupied = 0;
      for (std::size_t i = 0; i < n; ++i) {
        unsigned slot = static_cast<unsigned>(mix(tags[i]) >> 58);
        while ((occupied >> slot) & 1) {
          if (slots[slot] == tags[i]) return true;
          slot = (slot + 1) & 63;
        }
        slots[slot] = tags[i];
        occupied |= std::uint64_t{1} << slot;
      }
      return false;
    }
    sorted_tags_.assign(tags, tags + n);
    std::sort(sorted_tags_.begin(), sorted_tags_.end());
    return std::adjacent_find(sorted_tags_.begin(), sorted_tags_.end()) != sorted_tags_.end();
  }

  // After the opening quote: the string's text, which views the input when
  // the string has no escapes (the usual case) and scratch_ otherwise. Any
  // string that is not plainly valid is read again by parse_string, which
  // finds its error.
  bool scan_string(std::string_view& text) {
    const char* start = p_;
    bool non_ascii;
    const char* p = find_string_end(start, end_, non_ascii);
    const std::size_t n = static_cast<std::size_t>(p - start);
    if (p != end_ && *p == '"' &&
        (!non_ascii || utf8::is_valid_scalar(reinterpret_cast<const unsigned char*>(start), n))) {
      text = std::string_view(start, n);
      p_ = p + 1;
      return true;
    }
    scratch_.clear();
    if (!parse_string(scratch_)) return false;
    text = scratch_;
    return true;
  }

  // After the opening quote. Invalid UTF-8 is only reported once the whole
  // string has been read, so errors further into the string come first.
  bool parse_string(std::string& out) {
    const char* start = p_;
    const char* p = p_;
    const char* non_ascii = nullptr;  // first non-ASCII byte of the current run
    bool bad_utf8 = false;
    while (true) {
      p = non_ascii ? find_string_special<false>(p, end_) : find_string_special<true>(p, end_);
      if (p == end_) {
        p_ = end_;
        return fail(ErrorCode::EofWhileParsingString);
      }
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c >= 0x80) {
        non_ascii = p++;
        continue;
      }
      if (non_ascii) {
        if (!utf8::is_valid_scalar(reinterpret_cast<const unsigned char*>(non_ascii),
                                   static_cast<std::size_t>(p - non_ascii))) {
          bad_utf8 = true;
        }
        non_ascii = nullptr;
      }
      if (c == '"') {
        out.append(start, static_cast<std::size_t>(p - start));
        p_ = p + 1;
        if (bad_utf8) return fail(ErrorCode::InvalidUnicodeCodePoint);
        return true;
      }
      if (c == '\\') {
        out.append(start, static_cast<std::size_t>(p - start));
        p_ = p + 1;
        if (!parse_escape(out)) return false;
        start = p = p_;
        continue;
      }
      p_ = p + 1;
      return fail(ErrorCode::ControlCharacterWhileParsingString);
    }
  }

  // After a backslash.
  bool parse_escape(std::string& out) {
    if (p_ == end_) return fail(ErrorCode::EofWhileParsingString);
    switch (*p_++) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': return parse_unicode_escape(out);
      default: return fail(ErrorCode::InvalidEscape);
    }
  }

  // After "\u". A leading surrogate must be followed by "\u" and a trailing
  // one; a trailing surrogate on its own is rejected too.
  bool parse_unicode_escape(std::string& out) {
    std::uint32_t n;
    if (!parse_hex4(n)) return false;
    if (n >= 0xDC00 && n <= 0xDFFF) return fail(ErrorCode::LoneLeadingSurrogateInHexEscape);
    if (n < 0xD800 || n > 0xDBFF) {
      append_utf8(n, out);
      return true;
    }
    for (const char expected : {'\\', 'u'}) {
      if (p_ == end_) return fail(ErrorCode::EofWhileParsingString);
      if (*p_++ != expected) return fail(ErrorCode::UnexpectedEndOfHexEscape);
    }
    std::uint32_t n2;
    if (!parse_hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(ErrorCode::LoneLeadingSurrogateInHexEscape);
    append_utf8((((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000, out);
    return true;
  }

  // Four hex digits, taken as one unit.
  bool parse_hex4(std::uint32_t& n) {
    if (end_ - p_ < 4) {
      p_ = end_;
      return fail(ErrorCode::EofWhileParsingString);
    }
    const int a = hex_value(p_[0]), b = hex_value(p_[1]), c = hex_value(p_[2]), d = hex_value(p_[3]);
    p_ += 4;
    if ((a | b | c | d) < 0) return fail(ErrorCode::InvalidEscape);
    n = static_cast<std::uint32_t>((a << 12) | (b << 8) | (c << 4) | d);
    return true;
  }

  // The integer with that sign and magnitude: unsigned when positive, signed
  // when it fits, and a double for -0. Below the signed range the value
  // keeps its literal, which runs from `start` to the current byte.
  void set_integer(bool positive, std::uint64_t magnitude, const char* start, Value& out) const {
    if (positive) {
      out = Value(magnitude);
    } else if (magnitude == 0) {
      out = Value(-0.0);
    } else if (magnitude <= (std::uint64_t{1} << 63)) {
      out = Value(static_cast<std::int64_t>(0 - magnitude));
    } else {
      keep_literal(start, -static_cast<double>(magnitude), out);
    }
  }

  // A number no double holds: a float that keeps its literal, from `start` to
  // the current byte. Rare, and out of the way of the usual numbers.
  [[gnu::noinline, gnu::cold]] void keep_literal(const char* start, double nearest, Value& out) const {
    out = Value::exact_number(literal_from(start), nearest);
  }

  std::string_view literal_from(const char* start) const {
    return std::string_view(start, static_cast<std::size_t>(p_ - start));
  }

  // A float read from the literal that runs from `start` to the current
  // byte: the double, unless its shortest form would change the value.
  void set_float(double d, const char* start, Value& out) const {
    const std::string_view literal = literal_from(start);
    if (zx::detail::double_holds_literal(literal, d)) {
      out = Value(d);
    } else {
      keep_literal(start, d, out);
    }
  }

  // At the first digit; a leading "-" has been consumed when !positive.
  [[gnu::always_inline]] bool parse_number(bool positive, Value& out) {
    return parse_plain_number(positive, out) || parse_any_number(positive, out);
  }

  // The usual number, (0|[1-9]D*)[.D+] with no exponent and at most 19
  // digits, in one pass.
  // False, having consumed nothing, for any other text: parse_any_number then
  // reads it, or reports its error. Both give the same value for the numbers
  // read here.
  [[gnu::always_inline]] bool parse_plain_number(bool positive, Value& out) {
    const char* p = p_;
    if (p == end_) return false;
    std::uint64_t m = 0;
    int digits = 0;
    if (*p == '0') {
      ++p;
      digits = 1;
      if (p < end_ && is_digit(*p)) return false;  // a leading zero
    } else {
      p = zx::detail::read_digit_run(p, end_, m, digits);
      if (digits == 0) return false;
    }
    int decimals = -1;  // no point
    if (p < end_ && *p == '.') {
      const char* fraction = ++p;
      p = zx::detail::read_digit_run(p, end_, m, digits);
      decimals = static_cast<int>(p - fraction);
      if (decimals == 0) return false;
    }
    if (digits > 19 || (p < end_ && (*p == 'e' || *p == 'E'))) return false;
    if (decimals < 0) {
      const char* start = positive ? p_ : p_ - 1;
      p_ = p;
      set_integer(positive, m, start, out);
      return true;
    }
    const char* start = positive ? p_ : p_ - 1;
    p_ = p;
    if (digits <= 15) {
      // m and the power of ten are exact doubles (see short_decimal.h), and a
      // double keeps 15 digits.
      const double d = static_cast<double>(m) / zx::detail::kExactPowersOfTen[decimals];
      out = Value(positive ? d : -d);
      return true;
    }
    set_long_decimal(start, m, decimals, out);
    return true;
  }

  // A decimal of 16 to 19 digits with a fraction, from `start` to the current
  // byte, its digits m: a double holds it only when its shortest form is
  // those digits.
  [[gnu::noinline]] void set_long_decimal(const char* start, std::uint64_t m, int decimals, Value& out) const {
    double d = 0;
    std::from_chars(start, p_, d);  // at most 19 digits: in range
    if (m == 0 || zx::detail::shortest_form_is(std::fabs(d), m, -decimals)) {
      out = Value(d);
    } else {
      keep_literal(start, d, out);
    }
  }

  bool parse_any_number(bool positive, Value& out) {
    const char* start = positive ? p_ : p_ - 1;
    if (p_ == end_) return fail(ErrorCode::EofWhileParsingValue);
    const char first = *p_++;
    std::uint64_t significand = 0;
    bool is_float = false;
    bool integer_too_long = false;  // an integer literal beyond 64 bits, kept as written
    bool nonzero = false;           // some digit of the mantissa is not 0
    std::int64_t magnitude = 0;     // decimal exponent of the leading digit (floats)
    if (first == '0') {
      if (p_ < end_ && is_digit(*p_)) return fail_next(ErrorCode::InvalidNumber);
    } else if (first >= '1' && first <= '9') {
      nonzero = true;
      significand = static_cast<std::uint64_t>(first - '0');
      // Up to 19 digits cannot overflow; only longer runs need the check.
      const char* unchecked_end = end_ - p_ > 18 ? p_ + 18 : end_;
      while (p_ < unchecked_end && is_digit(*p_)) {
        significand = significand * 10 + static_cast<std::uint64_t>(*p_ - '0');
        ++p_;
      }
      while (p_ < end_ && is_digit(*p_)) {
        const auto digit = static_cast<std::uint64_t>(*p_ - '0');
        if (significand > (UINT64_MAX - digit) / 10) {
          is_float = true;  // too long for 64 bits
          integer_too_long = true;
          while (p_ < end_ && is_digit(*p_)) ++p_;
          break;
        }
        significand = significand * 10 + digit;
        ++p_;
      }
      magnitude = (p_ - start) - (positive ? 1 : 2);
    } else {
      return fail(ErrorCode::InvalidNumber);
    }

    if (p_ < end_ && *p_ == '.') {
      is_float = true;
      integer_too_long = false;
      ++p_;
      const char* digits = p_;
      while (p_ < end_ && is_digit(*p_)) {
        if (!nonzero && *p_ != '0') {
          nonzero = true;
          magnitude = -(p_ - digits) - 1;
        }
        ++p_;
      }
      if (p_ == digits) {
        return fail_next(p_ < end_ ? ErrorCode::InvalidNumber : ErrorCode::EofWhileParsingValue);
      }
    }

    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      integer_too_long = false;
      ++p_;
      bool positive_exp = true;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) positive_exp = *p_++ == '+';
      if (p_ == end_) return fail(ErrorCode::EofWhileParsingValue);
      if (!is_digit(*p_++)) return fail(ErrorCode::InvalidNumber);
      std::int64_t exp = p_[-1] - '0';
      while (p_ < end_ && is_digit(*p_)) {
        exp = exp * 10 + (*p_++ - '0');
        if (exp > INT32_MAX) {
          // An exponent this large is infinite or zero.
          if (nonzero && positive_exp) return fail(ErrorCode::NumberOutOfRange);
          while (p_ < end_ && is_digit(*p_)) ++p_;
          set_float(positive ? 0.0 : -0.0, start, out);
          return true;
        }
      }
      magnitude += positive_exp ? exp : -exp;
    }

    if (!is_float) {
      set_integer(positive, significand, start, out);
      return true;
    }

    double d = 0;
    if (zx::detail::read_short_decimal(start, p_, d)) {
      set_float(d, start, out);
      return true;
    }
    const auto r = std::from_chars(start, p_, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Either too large (an error) or too small (rounds to zero).
      if (magnitude > 0) return fail(ErrorCode::NumberOutOfRange);
      d = positive ? 0.0 : -0.0;
    } else if (r.ec != std::errc() || !std::isfinite(d)) {
      return fail(ErrorCode::NumberOutOfRange);
    }
    if (integer_too_long) {
      keep_literal(start, d, out);
    } else {
      set_float(d, start, out);
    }
    return true;
  }
};

}  // namespace

std::expected<Value, ParseError> parse(std::string_view text) {
  thread_local ReaderStacks stacks;
  // Reset however the parse ends, a failed allocation included: the stacks
  // may hold half-built values.
  struct ResetOnExit {
    ReaderStacks& stacks;
    ~ResetOnExit() { stacks.reset(); }
  } reset{stacks};
  return Reader(text, stacks).run();
}

}  // namespace zx::json
