// The JSON value model, the strict reader and the compact and pretty writers.
//
// Objects keep their members in insertion order. Numbers are one of three
// kinds: unsigned 64-bit (non-negative integers), signed 64-bit (negative
// integers) and binary64 floats.
//
// A number literal whose decimal value none of the three holds exactly (an
// integer beyond 64 bits, or a decimal whose shortest binary64 form denotes
// another value, such as 0.123456789012345678) is a float that keeps its
// literal: it is written back as it was read, so no transform changes its
// value. Such literals are rare; the literal lives in a block of its own.
//
// Values are small, because large documents are held whole: a value is 16
// bytes, a string of up to 15 bytes (most keys and many values) lives inside
// it, and an array or object is one block holding its items, sized exactly
// when the reader makes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <initializer_list>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace zx::json {

class Value;
class Object;
namespace detail {
struct Builder;  // the reader's construction of values and containers

// The out-of-line text of a long string: its bytes alone, in a block of
// exactly that size.
char* new_text(std::string_view s);
void delete_text(char* text) noexcept;

// The block of a float that keeps its literal: the nearest double, then the
// literal's bytes.
char* new_literal(double nearest, std::string_view literal);
double literal_nearest(const char* block) noexcept;
}  // namespace detail

enum class Kind { Null, Bool, UInt, Int, Float, String, Array, Object };

// An object key: a string of up to 15 bytes is held inline, a longer one in
// a block of its own. Converts to std::string_view.
class Key {
 public:
  Key() noexcept { bytes_[kLast] = 0; }
  Key(std::string_view s) { assign(s); }
  Key(const std::string& s) : Key(std::string_view(s)) {}
  Key(const char* s) : Key(std::string_view(s)) {}
  Key(const Key& k) { copy_from(k); }
  Key(Key&& k) noexcept { take_from(k); }
  Key& operator=(const Key& k) {
    if (this != &k) {
      release();
      copy_from(k);
    }
    return *this;
  }
  Key& operator=(Key&& k) noexcept {
    if (this != &k) {
      release();
      take_from(k);
    }
    return *this;
  }
  ~Key() { release(); }

  std::string_view view() const {
    if (is_long()) return {long_text(), long_size()};
    return {bytes_, static_cast<std::size_t>(bytes_[kLast])};
  }
  operator std::string_view() const { return view(); }
  const char* data() const { return is_long() ? long_text() : bytes_; }
  std::size_t size() const { return view().size(); }
  bool empty() const { return size() == 0; }
  std::string str() const { return std::string(view()); }

  // One comparison, with anything that converts to std::string_view (another
  // key included): a second overload would make comparing with a string
  // ambiguous.
  friend bool operator==(const Key& a, std::string_view b) { return a.view() == b; }

 private:
  friend struct detail::Builder;
  static constexpr std::size_t kInline = 15;
  static constexpr std::size_t kLast = 15;
  static constexpr char kLongMark = static_cast<char>(0x80);
  static constexpr std::uint64_t kSizeMask = (std::uint64_t{1} << 56) - 1;

  bool is_long() const { return bytes_[kLast] == kLongMark; }
  char* long_text() const {
    char* p;
    std::memcpy(&p, bytes_, sizeof p);
    return p;
  }
  std::size_t long_size() const {
    std::uint64_t w;
    std::memcpy(&w, bytes_ + 8, 8);
    return static_cast<std::size_t>(w & kSizeMask);
  }
  void assign(std::string_view s) {
    if (s.size() <= kInline) {
      std::memcpy(bytes_, s.data(), s.size());
      bytes_[kLast] = static_cast<char>(s.size());
    } else {
      assign_long(s);
    }
  }
  void assign_long(std::string_view s);
  void copy_from(const Key& k) {
    if (k.is_long()) {
      assign_long(k.view());
    } else {
      std::memcpy(bytes_, k.bytes_, sizeof bytes_);
    }
  }
  void take_from(Key& k) noexcept {
    std::memcpy(bytes_, k.bytes_, sizeof bytes_);
    k.bytes_[kLast] = 0;
  }
  void release() noexcept {
    if (is_long()) detail::delete_text(long_text());
  }

  // Inline: the text, then its length in the last byte. Long: the text's
  // address, then its length in seven bytes and kLongMark in the last.
  alignas(8) char bytes_[16];
};

// An array: its items in one block, with room to grow when built item by
// item. Iterators are pointers.
class Array {
 public:
  using value_type = Value;
  using iterator = Value*;
  using const_iterator = const Value*;

  Array() noexcept = default;
  Array(std::initializer_list<Value> items);
  Array(const Array& a);
  Array(Array&& a) noexcept : block_(std::exchange(a.block_, nullptr)) {}
  Array& operator=(const Array& a);
  Array& operator=(Array&& a) noexcept;
  ~Array();

  std::size_t size() const { return block_ ? block_->size : 0; }
  bool empty() const { return size() == 0; }
  std::size_t capacity() const { return block_ ? block_->capacity : 0; }
  // Inline (defined below, once Value is complete): walking items is the
  // inner loop of every writer.
  iterator begin() { return items(); }
  inline iterator end();
  const_iterator begin() const { return items(); }
  inline const_iterator end() const;
  std::reverse_iterator<const_iterator> rbegin() const { return std::reverse_iterator(end()); }
  std::reverse_iterator<const_iterator> rend() const { return std::reverse_iterator(begin()); }
  Value* data() { return items(); }
  const Value* data() const { return items(); }
  inline Value& operator[](std::size_t i);
  inline const Value& operator[](std::size_t i) const;
  Value& front() { return *items(); }
  const Value& front() const { return *items(); }
  inline Value& back();
  inline const Value& back() const;

  void reserve(std::size_t n);
  inline void push_back(const Value& v);
  inline void push_back(Value&& v);
  template <class... Args>
  Value& emplace_back(Args&&... args);
  void pop_back();
  void resize(std::size_t n);  // new items are null
  void clear();

  friend bool operator==(const Array& a, const Array& b);

 private:
  friend struct detail::Builder;
  struct Block {
    std::uint32_t size;
    std::uint32_t capacity;
  };
  static_assert(sizeof(Block) == 8);

  Value* items() const;
  void grow();

  Block* block_ = nullptr;
};

// An object: members in insertion order, looked up by key. Large objects
// keep a hash index of their keys, so a key must not be changed through an
// iterator or operator[].
class Object {
 public:
  struct Member;
  using iterator = Member*;
  using const_iterator = const Member*;

  Object() noexcept = default;
  Object(const Object& o);
  Object(Object&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
  Object& operator=(const Object& o);
  Object& operator=(Object&& o) noexcept;
  ~Object();

  std::size_t size() const { return block_ ? block_->size : 0; }
  bool empty() const { return size() == 0; }

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Adds a member, or replaces the value of an existing one in place: a
  // duplicate key keeps its first position and takes the later value.
  Value& insert_or_assign(Key key, Value value);

  // Appends a member whose key the caller knows is not present yet.
  Value& append_unique(Key key, Value value);

  iterator begin() { return members(); }
  inline iterator end();
  const_iterator begin() const { return members(); }
  inline const_iterator end() const;
  inline Member& operator[](std::size_t i);
  inline const Member& operator[](std::size_t i) const;

  void reserve(std::size_t n);

 private:
  friend struct detail::Builder;
  struct Index;
  struct Block {
    std::uint32_t size;
    std::uint32_t capacity;
    Index* index;  // built once the object is large enough to need it
  };
  static_assert(sizeof(Block) == 16);

  Member* members() const;
  std::size_t capacity() const;
  void grow();
  void rebuild_index();
  void destroy() noexcept;

  Block* block_ = nullptr;
};

class Value {
 public:
  Value() noexcept { tag_ = 0; }
  Value(std::nullptr_t) noexcept : Value() {}
  Value(bool b) noexcept : Value() {
    b_ = b;
    tag_ = kBoolTag;
  }
  Value(std::uint64_t u) noexcept : Value() {
    u_ = u;
    tag_ = kUIntTag;
  }
  Value(std::int64_t i) noexcept : Value() {  // non-negative values are stored as unsigned
    i_ = i;
    tag_ = i >= 0 ? kUIntTag : kIntTag;
  }
  Value(int i) noexcept : Value(static_cast<std::int64_t>(i)) {}
  Value(double d) noexcept : Value() {
    d_ = d;
    tag_ = kFloatTag;
  }
  // A float that keeps `literal`, a JSON number whose decimal value no
  // number of the model holds exactly; `nearest` is the double closest to it.
  static Value exact_number(std::string_view literal, double nearest) {
    Value v;
    v.text_ = detail::new_literal(nearest, literal);
    const std::uint64_t w = literal.size();
    std::memcpy(v.rest_, &w, 7);
    v.tag_ = kLiteralFloatTag;
    return v;
  }
  Value(std::string_view s) : Value() { set_string(s); }
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(Array a) noexcept : Value() {
    new (&array_) Array(std::move(a));
    tag_ = kArrayTag;
  }
  Value(Object o) noexcept : Value() {
    new (&object_) Object(std::move(o));
    tag_ = kObjectTag;
  }

  Value(const Value& v) : Value() { copy_from(v); }
  Value(Value&& v) noexcept { take_from(v); }
  Value& operator=(const Value& v) {
    if (this != &v) {
      Value copy(v);
      *this = std::move(copy);
    }
    return *this;
  }
  // `v` may be part of this value: it is taken before this value is freed.
  Value& operator=(Value&& v) noexcept {
    if (this != &v) {
      Value taken(std::move(v));
      release();
      take_from(taken);
    }
    return *this;
  }
  ~Value() { release(); }

  Kind kind() const { return static_cast<Kind>(tag_ & kKindBits); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const {
    auto k = kind();
    return k == Kind::UInt || k == Kind::Int || k == Kind::Float;
  }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors; the kind must match.
  bool as_bool() const { return b_; }
  std::uint64_t as_uint() const { return u_; }
  std::int64_t as_int() const { return i_; }
  // The nearest double for a float that keeps its literal.
  double as_float() const {
    if (tag_ == kLiteralFloatTag) [[unlikely]]
      return detail::literal_nearest(text_);
    return d_;
  }
  // The literal a float keeps (see exact_number), written back as it is;
  // empty for every other value.
  std::string_view number_literal() const {
    if (tag_ != kLiteralFloatTag) return {};
    return {text_ + sizeof(double), long_size()};
  }
  std::string_view as_string() const {
    if (tag_ == kLongStringTag) return {long_text(), long_size()};
    return {reinterpret_cast<const char*>(this), static_cast<std::size_t>(tag_ >> kShortLengthShift)};
  }
  const Array& as_array() const { return array_; }
  Array& as_array() { return array_; }
  const Object& as_object() const { return object_; }
  Object& as_object() { return object_; }

  // Member lookup on an object; nullptr for a missing key or a non-object.
  const Value* find(std::string_view key) const { return is_object() ? object_.find(key) : nullptr; }

  // Value equality: same kind and value. Integer 1 != float 1.0; among
  // floats -0.0 == 0.0, and a float that keeps its literal equals only one
  // that keeps a literal of the same decimal value. Objects compare as unordered sets of members, arrays
  // element by element.
  friend bool operator==(const Value& a, const Value& b);

 private:
  friend struct detail::Builder;
  // The last byte: the kind in the low three bits; kOwns when the value
  // owns a block (a long string, a float's literal, an array or an object);
  // a long string's or a literal's size is in rest_; for a short string,
  // its length in the high four bits, its text in the bytes before.
  static constexpr unsigned char kKindBits = 7;
  static constexpr unsigned char kOwns = 8;
  static constexpr int kShortLengthShift = 4;
  static constexpr std::size_t kShortMax = 15;
  static constexpr unsigned char kBoolTag = static_cast<unsigned char>(Kind::Bool);
  static constexpr unsigned char kUIntTag = static_cast<unsigned char>(Kind::UInt);
  static constexpr unsigned char kIntTag = static_cast<unsigned char>(Kind::Int);
  static constexpr unsigned char kFloatTag = static_cast<unsigned char>(Kind::Float);
  static constexpr unsigned char kLiteralFloatTag = static_cast<unsigned char>(Kind::Float) | kOwns;
  static constexpr unsigned char kShortStringTag = static_cast<unsigned char>(Kind::String);
  static constexpr unsigned char kLongStringTag = static_cast<unsigned char>(Kind::String) | kOwns;
  static constexpr unsigned char kArrayTag = static_cast<unsigned char>(Kind::Array) | kOwns;
  static constexpr unsigned char kObjectTag = static_cast<unsigned char>(Kind::Object) | kOwns;
  static constexpr std::uint64_t kSizeMask = (std::uint64_t{1} << 56) - 1;

  char* long_text() const { return text_; }
  std::size_t long_size() const {
    std::uint64_t w;
    std::memcpy(&w, rest_, 8);
    return static_cast<std::size_t>(w & kSizeMask);
  }
  void set_string(std::string_view s) {
    if (s.size() <= kShortMax) {
      std::memcpy(reinterpret_cast<char*>(this), s.data(), s.size());
      tag_ = static_cast<unsigned char>(kShortStringTag | (s.size() << kShortLengthShift));
    } else {
      set_long_string(detail::new_text(s), s.size());
    }
  }
  void set_long_string(char* text, std::size_t size) noexcept {
    text_ = text;
    const std::uint64_t w = size;
    std::memcpy(rest_, &w, 7);
    tag_ = kLongStringTag;
  }
  void copy_from(const Value& v);
  void take_from(Value& v) noexcept {
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&v), sizeof(Value));
    v.tag_ = 0;
  }
  void release() noexcept {
    if (tag_ & kOwns) destroy();
  }
  void destroy() noexcept;

  union {
    bool b_;
    std::uint64_t u_;
    std::int64_t i_;
    double d_;
    char* text_;
    Array array_;
    Object object_;
  };
  char rest_[7];
  unsigned char tag_;
};
static_assert(sizeof(Value) == 16);

struct Object::Member {
  Key key;
  Value value;
};
static_assert(sizeof(Object::Member) == 32);

inline Value* Array::items() const { return block_ ? reinterpret_cast<Value*>(block_ + 1) : nullptr; }
inline Array::iterator Array::end() { return items() + size(); }
inline Array::const_iterator Array::end() const { return items() + size(); }
inline Value& Array::operator[](std::size_t i) { return items()[i]; }
inline const Value& Array::operator[](std::size_t i) const { return items()[i]; }
inline Value& Array::back() { return items()[size() - 1]; }
inline const Value& Array::back() const { return items()[size() - 1]; }
inline void Array::push_back(const Value& v) { emplace_back(v); }
inline void Array::push_back(Value&& v) { emplace_back(std::move(v)); }
// The new item is made before the block may move, so an argument may refer
// to an item of this array.
template <class... Args>
Value& Array::emplace_back(Args&&... args) {
  Value item(std::forward<Args>(args)...);
  if (size() == capacity()) grow();
  Value* slot = items() + block_->size;
  new (slot) Value(std::move(item));
  ++block_->size;
  return *slot;
}

inline Object::Member* Object::members() const { return block_ ? reinterpret_cast<Member*>(block_ + 1) : nullptr; }
inline Object::iterator Object::end() { return members() + size(); }
inline Object::const_iterator Object::end() const { return members() + size(); }
inline Object::Member& Object::operator[](std::size_t i) { return members()[i]; }
inline const Object::Member& Object::operator[](std::size_t i) const { return members()[i]; }

// ---- Reader ---------------------------------------------------------------

struct ParseError {
  std::string message;     // e.g. "expected value"
  std::size_t line = 1;    // from 1
  std::size_t column = 0;  // bytes of the current line read so far, the offending byte included
  // "{message} at line {line} column {column}"
  std::string to_string() const;
};

// At most this many arrays and objects may be nested.
inline constexpr int kMaxDepth = 127;

// Strict RFC 8259: exactly one value, optionally surrounded by space, tab,
// line feed and carriage return.
std::expected<Value, ParseError> parse(std::string_view text);

// ---- Writers ----------------------------------------------------------------

// Compact form: no whitespace, "," between items and ":" after keys.
std::string write_compact(const Value& v);
void write_compact(const Value& v, std::string& out);

// Whether write_compact(v) would be exactly `text`, found without building
// it: a large value is then not written out just to be compared.
bool writes_compactly_as(const Value& v, std::string_view text);

// Matches compact JSON, piece by piece, against a text from its start, as
// it would be written: for code that checks whether a value it rewrites on
// the way would write as a given text. Each call consumes the matched bytes
// and answers false at the first difference.
class CompactMatcher {
 public:
  explicit CompactMatcher(std::string_view text) : text_(text) {}

  bool value(const Value& v);       // the compact form of `v`
  bool string(std::string_view s);  // a string, quoted and escaped
  bool literal(char c) {            // one byte of punctuation
    if (pos_ == text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool at_end() const { return pos_ == text_.size(); }

 private:
  bool bytes(std::string_view s) {
    if (text_.size() - pos_ < s.size() || std::memcmp(text_.data() + pos_, s.data(), s.size()) != 0) return false;
    pos_ += s.size();
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string scratch_;  // the written form of a number or an escape
};

// Pretty form: two-space indentation, one member or element per line,
// "key": value.
std::string write_pretty(const Value& v);

// The compact form of an array or object (`v` must be one) whose elements or
// member values are written by `write_child(child, out)`: for code that
// rewrites values as it writes them.
template <class WriteChild>
void write_compact_container(const Value& v, std::string& out, WriteChild&& write_child);

// Pieces of the compact form, for code that writes JSON text directly.
void write_string(std::string_view s, std::string& out);  // quoted and escaped
void write_double(double d, std::string& out);            // shortest round-trip form
void write_float(const Value& v, std::string& out);       // a float: its kept literal, or write_double
void write_uint(std::uint64_t u, std::string& out);
void write_int(std::int64_t i, std::string& out);

template <class WriteChild>
void write_compact_container(const Value& v, std::string& out, WriteChild&& write_child) {
  bool first = true;
  if (v.is_array()) {
    out.push_back('[');
    for (const Value& item : v.as_array()) {
      if (!first) out.push_back(',');
      first = false;
      write_child(item, out);
    }
    out.push_back(']');
    return;
  }
  out.push_back('{');
  for (const auto& member : v.as_object()) {
    if (!first) out.push_back(',');
    first = false;
    write_string(member.key, out);
    out.push_back(':');
    write_child(member.value, out);
  }
  out.push_back('}');
}

}  // namespace zx::json
