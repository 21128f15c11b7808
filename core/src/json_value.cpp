// The JSON value model: values, objects and the hash index of large
// objects' keys.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "json_internal.h"
#include "zanthorix/json.h"

namespace zx::json {
namespace {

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
  if (n != 0) std::memcpy(&tail, p, n);
  return mix((h ^ tail) * 0x94D049BB133111EBULL);
}

}  // namespace

// Open addressing over member positions; slot value 0 means empty, otherwise
// member index + 1. Kept at most half full.
struct Object::Index {
  std::vector<std::uint32_t> slots;
  std::size_t mask = 0;

  std::size_t capacity() const { return slots.size(); }

  void insert(const Members& members, std::uint32_t i) {
    std::size_t pos = hash_key(members[i].key) & mask;
    while (slots[pos] != 0) pos = (pos + 1) & mask;
    slots[pos] = i + 1;
  }

  const Member* find(const Members& members, std::string_view key) const {
    std::size_t pos = hash_key(key) & mask;
    while (std::uint32_t slot = slots[pos]) {
      const Member& m = members[slot - 1];
      if (m.key == key) return &m;
      pos = (pos + 1) & mask;
    }
    return nullptr;
  }
};

Object::Object() = default;
Object::Object(const Object& o)
    : members_(o.members_), index_(o.index_ ? std::make_unique<Index>(*o.index_) : nullptr) {}
Object::Object(Object&&) noexcept = default;
Object& Object::operator=(const Object& o) {
  if (this != &o) {
    members_ = o.members_;
    index_ = o.index_ ? std::make_unique<Index>(*o.index_) : nullptr;
  }
  return *this;
}
Object& Object::operator=(Object&&) noexcept = default;
Object::~Object() = default;

const Value* Object::find(std::string_view key) const {
  if (index_) {
    const Member* m = index_->find(members_, key);
    return m ? &m->value : nullptr;
  }
  for (const Member& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value* Object::find(std::string_view key) { return const_cast<Value*>(static_cast<const Object*>(this)->find(key)); }

Value& Object::insert_or_assign(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  return append_unique(std::move(key), std::move(value));
}

Value& Object::append_unique(std::string key, Value value) {
  members_.emplace_back(std::move(key), std::move(value));
  if (index_) {
    if (members_.size() * 2 > index_->capacity()) {
      rebuild_index();
    } else {
      index_->insert(members_, static_cast<std::uint32_t>(members_.size() - 1));
    }
  } else if (members_.size() > kLinearSearchMax) {
    rebuild_index();
  }
  return members_.back().value;
}

void Object::rebuild_index() {
  if (!index_) index_ = std::make_unique<Index>();
  const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(32, members_.size() * 4));
  index_->slots.assign(capacity, 0);
  index_->mask = capacity - 1;
  for (std::uint32_t i = 0; i < members_.size(); ++i) index_->insert(members_, i);
}

void Object::reserve(std::size_t n) { members_.reserve(n); }

// ---- Value ----------------------------------------------------------------------

Value::Value(std::int64_t i) {
  if (i >= 0) {
    v_ = static_cast<std::uint64_t>(i);
  } else {
    v_ = i;
  }
}

const Value* Value::find(std::string_view key) const { return is_object() ? as_object().find(key) : nullptr; }

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return a.as_bool() == b.as_bool();
    case Kind::UInt: return a.as_uint() == b.as_uint();
    case Kind::Int: return a.as_int() == b.as_int();
    case Kind::Float: return a.as_float() == b.as_float();
    case Kind::String: return a.as_string() == b.as_string();
    case Kind::Array: return a.as_array() == b.as_array();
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
  return false;
}

}  // namespace zx::json
