// The JSON value model: keys, values, the blocks of arrays and objects, and
// the hash index of large objects' keys.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "json_internal.h"
#include "number_literal.h"
#include "zanthorix/json.h"

namespace zx::json {
namespace {

// The length seeds the hash and each 8-byte chunk is folded in with a multiply and a right shift,
// so keys such as "ab" and "ab\0" differ through their sizes even though both end in a zero-padded
// tail.
std::uint64_t hash_key(std::string_view s) {
  std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ s.size();
  const char* p = s.data();
  std::size_t n = s.size();
  while (n >= 8) {
    h = (h ^ bytes::load64(p)) * 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  std::uint64_t tail = 0;
  // Up to seven leftover bytes go into the zeroed tail; an 11-byte key takes one loop round, then
  // three tail bytes.
  if (n != 0) std::memcpy(&tail, p, n);
  return mix((h ^ tail) * 0x94D049BB133111EBULL);
}

// Capacity after growing from `capacity`: doubling, from a few items.
std::size_t grown(std::size_t capacity) { return capacity < 4 ? 4 : capacity * 2; }

// Blocks count their items in 32 bits; more items than that would not fit in
// memory anyway.
void check_item_count(std::size_t n) {
  // Throwing std::bad_alloc lets callers handle an oversized request like any other failed
  // allocation, before anything has been changed.
  if (n > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
}

}  // namespace

namespace detail {

// The copy has no terminating null, so the caller must keep the length alongside the pointer, as
// Key and set_long_string do.
char* new_text(std::string_view s) {
  char* text = static_cast<char*>(::operator new(s.size()));
  std::memcpy(text, s.data(), s.size());
  return text;
}

void delete_text(char* text) noexcept { ::operator delete(text); }

// The block holds the nearest double first, then the literal's bytes with no terminator;
// literal_nearest reads the double back, and Value::destroy frees the block with delete_text.
char* new_literal(double nearest, std::string_view literal) {
  char* block = static_cast<char*>(::operator new(sizeof nearest + literal.size()));
  std::memcpy(block, &nearest, sizeof nearest);
  std::memcpy(block + sizeof nearest, literal.data(), literal.size());
  return block;
}

double literal_nearest(const char* block) noexcept {
  double nearest;
  std::memcpy(&nearest, block, sizeof nearest);
  return nearest;
}

// Callers lay out a header followed directly by n items, reached as block + 1.
void* new_block(std::size_t header, std::size_t item, std::size_t n) { return ::operator new(header + item * n); }

void delete_block(void* block) noexcept { ::operator delete(block); }

}  // namespace detail

// ---- Key ------------------------------------------------------------------------

void Key::assign_long(std::string_view s) {
  // The heap pointer fills the first eight bytes, the first seven bytes of the 64-bit length
  // follow, and kLongMark in the last byte marks this long form.
  char* text = detail::new_text(s);
  std::memcpy(bytes_, &text, sizeof text);
  const std::uint64_t w = s.size();
  std::memcpy(bytes_ + 8, &w, 7);
  bytes_[kLast] = kLongMark;
}

// ---- Array ----------------------------------------------------------------------

// Copies are made in a local array first: if copying an item fails, the
// local array frees the items made so far.
Array::Array(std::initializer_list<Value> items) {
  // Reserving once keeps emplace_back from growing the block while copying.
  Array copy;
  copy.reserve(items.size());
  for (const Value& v : items) copy.emplace_back(v);
  // Exchanging leaves copy with no block, so its destructor returns at once instead of freeing the
  // items now owned here.
  block_ = std::exchange(copy.block_, nullptr);
}

Array::Array(const Array& a) {
  Array copy;
  copy.reserve(a.size());
  for (const Value& v : a) copy.emplace_back(v);
  block_ = std::exchange(copy.block_, nullptr);
}

// If copying throws, *this is left untouched; only a finished copy is moved in.
Array& Array::operator=(const Array& a) {
  if (this != &a) {
    Array copy(a);
    *this = std::move(copy);
  }
  return *this;
}

Array& Array::operator=(Array&& a) noexcept {
  if (this != &a) {
    // The old contents move into gone, which frees them when it leaves scope, after block_ has
    // taken the other array's block.
    Array gone(std::move(*this));
    block_ = std::exchange(a.block_, nullptr);
  }
  return *this;
}

Array::~Array() {
  if (block_ == nullptr) return;
  // delete_block only releases memory, so each Value is destroyed first.
  clear();
  detail::delete_block(block_);
}

// Never shrinks. After the size check, size and capacity fit the 32-bit header fields.
void Array::reserve(std::size_t n) {
  if (n <= capacity()) return;
  check_item_count(n);
  auto* block = static_cast<Block*>(detail::new_block(sizeof(Block), sizeof(Value), n));
  block->size = static_cast<std::uint32_t>(size());
  block->capacity = static_cast<std::uint32_t>(n);
  if (block_ != nullptr) {
    // Values move bitwise: none points into itself.
    std::memcpy(static_cast<void*>(block + 1), static_cast<const void*>(items()), size() * sizeof(Value));
    // The old block is freed without running destructors, because its values now live in the new
    // block.
    detail::delete_block(block_);
  }
  block_ = block;
}

// Capacity goes 0 to 4, then 8, 16 and so on.
void Array::grow() { reserve(grown(capacity())); }

// The array must not be empty: the last value is destroyed before the count drops.
void Array::pop_back() {
  back().~Value();
  --block_->size;
}

// Shrinking pops from the end; growing reserves exactly n once, so size 2 with n = 5 means
// reserve(5) and then three default values.
void Array::resize(std::size_t n) {
  while (size() > n) pop_back();
  if (n > size()) reserve(n);
  while (size() < n) emplace_back();
}

// Keeps the block and its capacity for reuse.
void Array::clear() {
  if (block_ == nullptr) return;
  Value* v = items();
  for (std::uint32_t i = 0; i < block_->size; ++i) v[i].~Value();
  block_->size = 0;
}

// Order matters: arrays are equal only when they have the same length and equal values at each
// position.
bool operator==(const Array& a, const Array& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

// ---- Object ---------------------------------------------------------------------

// Open addressing over member positions; slot value 0 means empty, otherwise
// member index + 1. Kept at most half full.
struct Object::Index {
  std::vector<std::uint32_t> slots;
  // Always one less than the slot count, which rebuild_index makes a power of two, so hash & mask
  // gives a slot.
  std::size_t mask = 0;

  std::size_t capacity() const { return slots.size(); }

  // Linear probing relies on at least one empty slot, which the half-full rule guarantees.
  void insert(const Member* members, std::uint32_t i) {
    std::size_t pos = hash_key(members[i].key) & mask;
    while (slots[pos] != 0) pos = (pos + 1) & mask;
    slots[pos] = i + 1;
  }

  // Probing stops at the first empty slot, because an insert would have placed the key there or
  // earlier.
  const Member* find(const Member* members, std::string_view key) const {
    std::size_t pos = hash_key(key) & mask;
    while (std::uint32_t slot = slots[pos]) {
      const Member& m = members[slot - 1];
      if (m.key == key) return &m;
      pos = (pos + 1) & mask;
    }
    return nullptr;
  }
};

// As for arrays, the copy is made in a local object first.
Object::Object(const Object& o) {
  if (o.empty()) return;
  Object copy;
  copy.reserve(o.size());
  for (const Member& m : o) {
    // The size grows after each member is built, so if a copy throws, copy's destructor destroys
    // only finished members.
    new (copy.members() + copy.block_->size) Member(m);
    ++copy.block_->size;
  }
  // The index can be copied as it is, because it holds member positions and the copy keeps the
  // same order.
  if (o.block_->index != nullptr) copy.block_->index = new Index(*o.block_->index);
  block_ = std::exchange(copy.block_, nullptr);
}

Object& Object::operator=(const Object& o) {
  if (this != &o) {
    Object copy(o);
    *this = std::move(copy);
  }
  return *this;
}

Object& Object::operator=(Object&& o) noexcept {
  if (this != &o) {
    destroy();
    block_ = std::exchange(o.block_, nullptr);
  }
  return *this;
}

Object::~Object() { destroy(); }

// Members go first, then the index, then the raw block; setting block_ to null makes a second call
// do nothing.
void Object::destroy() noexcept {
  if (block_ == nullptr) return;
  Member* m = members();
  for (std::uint32_t i = 0; i < block_->size; ++i) m[i].~Member();
  delete block_->index;
  detail::delete_block(block_);
  block_ = nullptr;
}

// Without an index, objects are searched member by member.
const Value* Object::find(std::string_view key) const {
  if (block_ == nullptr) return nullptr;
  if (block_->index != nullptr) {
    const Member* m = block_->index->find(members(), key);
    return m ? &m->value : nullptr;
  }
  for (const Member& m : *this) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value* Object::find(std::string_view key) { return const_cast<Value*>(static_cast<const Object*>(this)->find(key)); }

// An existing key keeps its position and gets the new value, so no duplicate member is created.
Value& Object::insert_or_assign(Key key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  return append_unique(std::move(key), std::move(value));
}

// The key is not looked up here, so a key that is already present would be appended a second time.
Value& Object::append_unique(Key key, Value value) {
  // Growing before the member is built means a failed allocation leaves the object unchanged.
  if (size() == capacity()) grow();
  Member* m = new (members() + block_->size) Member{std::move(key), std::move(value)};
  const auto i = block_->size++;
  try {
    if (Index* index = block_->index) {
      // A rebuild happens once the index would be more than half full: with 64 slots, the 33rd
      // member triggers one to bit_ceil(132) = 256 slots.
      if (size() * 2 > index->capacity()) {
        rebuild_index();
      } else {
        index->insert(members(), i);
      }
    } else if (size() > kLinearSearchMax) {
      rebuild_index();
    }
  } catch (...) {
    // Out of memory for a larger index: the old one is as it was, so the
    // member goes again and the object is as before the call.
    m->~Member();
    --block_->size;
    throw;
  }
  return m->value;
}

std::size_t Object::capacity() const { return block_ ? block_->capacity : 0; }

void Object::reserve(std::size_t n) {
  if (n <= capacity()) return;
  check_item_count(n);
  auto* block = static_cast<Block*>(detail::new_block(sizeof(Block), sizeof(Member), n));
  block->size = static_cast<std::uint32_t>(size());
  block->capacity = static_cast<std::uint32_t>(n);
  block->index = nullptr;
  if (block_ != nullptr) {
    // Members move bitwise, and the index holds positions, not addresses.
    std::memcpy(static_cast<void*>(block + 1), static_cast<const void*>(members()), size() * sizeof(Member));
    // The index pointer moves to the new block; it is not copied or freed.
    block->index = block_->index;
    detail::delete_block(block_);
  }
  block_ = block;
}

void Object::grow() { reserve(grown(capacity())); }

// Everything that can fail is allocated before the index changes: when
// memory runs out, the object keeps the index it had (or none, and is
// searched member by member).
void Object::rebuild_index() {
  // Four slots per member, at least 32: 10 members give bit_ceil(40) = 64 slots and mask 63.
  const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(32, size() * 4));
  std::vector<std::uint32_t> slots(capacity, 0);
  // An existing Index is reused, and a new one is made only when there is none, before anything is
  // changed.
  std::unique_ptr<Index> made = block_->index == nullptr ? std::make_unique<Index>() : nullptr;
  Index& index = made ? *made : *block_->index;
  index.slots = std::move(slots);
  index.mask = capacity - 1;
  for (std::uint32_t i = 0; i < block_->size; ++i) index.insert(members(), i);
  // Only now does a new index become the object's, so a throw above leaks nothing.
  if (made) block_->index = made.release();
}

// ---- Value ----------------------------------------------------------------------

void Value::copy_from(const Value& v) {
  // Long strings and kept literals own heap text and get fresh copies, and arrays and objects are
  // copied deeply. Every other tag is copied byte for byte.
  switch (v.tag_) {
    case kLongStringTag: {
      const std::string_view s = v.as_string();
      set_long_string(detail::new_text(s), s.size());
      return;
    }
    case kLiteralFloatTag: *this = exact_number(v.number_literal(), v.as_float()); return;
    case kArrayTag:
      new (&array_) Array(v.array_);
      tag_ = kArrayTag;
      return;
    case kObjectTag:
      new (&object_) Object(v.object_);
      tag_ = kObjectTag;
      return;
    default: std::memcpy(static_cast<void*>(this), static_cast<const void*>(&v), sizeof(Value));
  }
}

void Value::destroy() noexcept {
  switch (tag_) {
    case kLongStringTag:
    // Both kinds were allocated by ::operator new, through new_text or new_literal.
    case kLiteralFloatTag: detail::delete_text(text_); break;
    case kArrayTag: array_.~Array(); break;
    case kObjectTag: object_.~Object(); break;
    default: break;
  }
  tag_ = 0;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return a.as_bool() == b.as_bool();
    case Kind::UInt: return a.as_uint() == b.as_uint();
    case Kind::Int: return a.as_int() == b.as_int();
    case Kind::Float:
      // A kept literal is a value no double holds: it equals only a literal.
      if (!a.number_literal().empty() || !b.number_literal().empty()) {
        return zx::detail::same_decimal_value(a.number_literal(), b.number_literal());
      }
      return a.as_float() == b.as_float();
    case Kind::String: return a.as_string() == b.as_string();
    case Kind::Array: return a.as_array() == b.as_array();
    // Key order does not matter: the sizes must match and every key of x must be found in y with
    // an equal value.
    case Kind::Object: {
      const Object& x = a.as_object();
      const Object& y = b.as_object();
      if (x.size() != y.size()) return false;
      for (const auto& m : x) {
        const Value* other = y.find(m.key);
        if (other == nullptr || !(*other == m.value)) return false;
      }
      return true;
    }
  }
  // Reached only if kind() returns a value outside the listed cases.
  return false;
}

}  // namespace zx::json
