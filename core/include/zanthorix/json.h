// The JSON value model, the strict reader and the compact and pretty writers.
//
// Objects keep their members in insertion order. Numbers are one of three
// kinds: unsigned 64-bit (non-negative integers), signed 64-bit (negative
// integers) and binary64 floats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zx::json {

class Value;
class Object;
namespace detail {
struct ObjectBuilder;  // the reader's direct access to an object's members
struct ValueBuilder;   // the reader's in-place construction of values

// The storage of arrays and member lists: blocks that each thread recycles
// (defined in the core, for Value and Object::Member only).
template <class T>
struct RecyclingAllocator {
  using value_type = T;
  RecyclingAllocator() = default;
  template <class U>
  RecyclingAllocator(const RecyclingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n);
  void deallocate(T* p, std::size_t n) noexcept;
  friend bool operator==(RecyclingAllocator, RecyclingAllocator) { return true; }
};
}  // namespace detail

using Array = std::vector<Value, detail::RecyclingAllocator<Value>>;

struct Null {
  bool operator==(const Null&) const = default;
};

enum class Kind { Null, Bool, UInt, Int, Float, String, Array, Object };

// An object: members in insertion order, looked up by key. Large objects
// keep a hash index of their keys, so a key must not be changed through an
// iterator or operator[].
class Object {
 public:
  struct Member;
  using Members = std::vector<Member, detail::RecyclingAllocator<Member>>;
  using iterator = Members::iterator;
  using const_iterator = Members::const_iterator;

  Object();
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  ~Object();

  std::size_t size() const;
  bool empty() const;

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Adds a member, or replaces the value of an existing one in place: a
  // duplicate key keeps its first position and takes the later value.
  Value& insert_or_assign(std::string key, Value value);

  // Appends a member whose key the caller knows is not present yet.
  Value& append_unique(std::string key, Value value);

  // Inline (defined below, once Member is complete): walking members is the
  // inner loop of every writer.
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  Member& operator[](std::size_t i);
  const Member& operator[](std::size_t i) const;

  void reserve(std::size_t n);

 private:
  friend struct detail::ObjectBuilder;
  struct Index;
  Members members_;
  std::unique_ptr<Index> index_;  // built once the object is large enough to need it
  void rebuild_index();
};

class Value {
 public:
  Value() : v_(Null{}) {}
  Value(std::nullptr_t) : v_(Null{}) {}
  Value(bool b) : v_(b) {}
  Value(std::uint64_t u) : v_(u) {}
  Value(std::int64_t i);  // non-negative values are stored as unsigned
  Value(int i) : Value(static_cast<std::int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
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
  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Member lookup on an object; nullptr for a missing key or a non-object.
  const Value* find(std::string_view key) const;

  // Value equality: same kind and value. Integer 1 != float 1.0; among
  // floats -0.0 == 0.0. Objects compare as unordered sets of members, arrays
  // element by element.
  friend bool operator==(const Value& a, const Value& b);

 private:
  friend struct detail::ValueBuilder;
  // The alternative order matches Kind.
  std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

struct Object::Member {
  std::string key;
  Value value;
};

extern template struct detail::RecyclingAllocator<Value>;
extern template struct detail::RecyclingAllocator<Object::Member>;

inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline Object::Member& Object::operator[](std::size_t i) { return members_[i]; }
inline const Object::Member& Object::operator[](std::size_t i) const { return members_[i]; }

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
