// What the JSON value model, its reader and its writers share inside the
// core: the blocks behind arrays and objects, the reader's construction of
// values, the key hash mixer, and the scanners of string bytes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "bytes.h"
#include "zanthorix/json.h"

namespace zx::json {

// Objects up to this size are searched linearly.
inline constexpr std::size_t kLinearSearchMax = 32;

inline std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ULL;
  h ^= h >> 32;
  return h;
}

namespace detail {

// The blocks of arrays and objects: a header and n items.
void* new_block(std::size_t header, std::size_t item, std::size_t n);
void delete_block(void* block) noexcept;

// The reader's construction of values: strings copied in with one
// fixed-size copy where the bytes after them may be read, and containers
// made at once, exactly sized, from items it built on a stack.
struct Builder {
  static constexpr std::size_t kArrayHeader = sizeof(Array::Block);
  static constexpr std::size_t kObjectHeader = sizeof(Object::Block);

  // `readable`: how many bytes from text.data() may be read.
  static void set_string(Value& v, std::string_view text, std::size_t readable) {
    if (text.size() <= Value::kShortMax && readable >= 16) {
      std::memcpy(static_cast<void*>(&v), text.data(), 16);
      v.tag_ = static_cast<unsigned char>(Value::kShortStringTag | (text.size() << Value::kShortLengthShift));
    } else {
      v.set_string(text);
    }
  }

  static void set_key(Key& k, std::string_view text, std::size_t readable) {
    if (text.size() <= Key::kInline && readable >= 16) {
      std::memcpy(k.bytes_, text.data(), 16);
      k.bytes_[Key::kLast] = static_cast<char>(text.size());
    } else {
      k.assign(text);
    }
  }

  // Makes `v` (null) an array of the n values at `items`, which it takes
  // over bitwise: the caller forgets them without destroying them.
  static void set_array(Value& v, Value* items, std::size_t n) {
    Array& a = *new (&v.array_) Array();
    v.tag_ = Value::kArrayTag;
    if (n == 0) return;
    a.reserve(n);
    std::memcpy(static_cast<void*>(a.items()), static_cast<const void*>(items), n * sizeof(Value));
    a.block_->size = static_cast<std::uint32_t>(n);
  }

  // The same for an object whose n members at `members` have distinct keys.
  static void set_object(Value& v, Object::Member* members, std::size_t n) {
    Object& o = *new (&v.object_) Object();
    v.tag_ = Value::kObjectTag;
    if (n == 0) return;
    o.reserve(n);
    std::memcpy(static_cast<void*>(o.members()), static_cast<const void*>(members), n * sizeof(Object::Member));
    o.block_->size = static_cast<std::uint32_t>(n);
    if (n <= kLinearSearchMax) return;
    try {
      o.rebuild_index();
    } catch (...) {
      // Out of memory for the index: the members still belong to the
      // caller, who has not let go of them yet, so the object drops them.
      o.block_->size = 0;
      throw;
    }
  }

  // Makes `v` (null) an array that takes over `block`: a block header's room
  // followed by room for `capacity` values, the first n of them made.
  static void adopt_array(Value& v, void* block, std::size_t n, std::size_t capacity) {
    Array& a = *new (&v.array_) Array();
    v.tag_ = Value::kArrayTag;
    a.block_ = new (block) Array::Block{static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(capacity)};
  }

  // The same for an object whose n members have distinct keys.
  static void adopt_object(Value& v, void* block, std::size_t n, std::size_t capacity) {
    Object& o = *new (&v.object_) Object();
    v.tag_ = Value::kObjectTag;
    o.block_ = new (block) Object::Block{static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(capacity), nullptr};
    if (n > kLinearSearchMax) o.rebuild_index();
  }

  // The same when keys may repeat: a repeated key keeps its first position
  // and takes the later value. The members are moved from, and so own
  // nothing afterwards.
  static void set_object_merging(Value& v, Object::Member* members, std::size_t n) {
    Object& o = *new (&v.object_) Object();
    v.tag_ = Value::kObjectTag;
    o.reserve(n);
    for (std::size_t i = 0; i < n; ++i) o.insert_or_assign(std::move(members[i].key), std::move(members[i].value));
  }
};

}  // namespace detail

// Bytes a JSON string cannot hold raw: the quote, the backslash and controls.
inline std::uint64_t string_specials(std::uint64_t w) {
  return bytes::bytes_equal(w, '"') | bytes::bytes_equal(w, '\\') | bytes::bytes_below(w, 0x20);
}

inline bytes::Bytes16 string_specials(bytes::Bytes16 x) { return x.eq('"') | x.eq('\\') | x.at_most(0x1F); }

// The first byte of [p, end) that a JSON string cannot hold raw (a quote,
// a backslash or a control character) or, when StopAtNonAscii, that is not
// ASCII; end if there is none.
template <bool StopAtNonAscii>
inline const char* find_string_special(const char* p, const char* end) {
  if constexpr (bytes::kVectorBytes16) {
    while (end - p >= 16) {
      const bytes::Bytes16 x = bytes::Bytes16::load(p);
      unsigned mask = string_specials(x).mask();
      if constexpr (StopAtNonAscii) mask |= x.mask();
      if (mask != 0) return p + bytes::first_marked(mask);
      p += 16;
    }
  }
  while (end - p >= 8) {
    const std::uint64_t w = bytes::load64(p);
    std::uint64_t m = string_specials(w);
    if constexpr (StopAtNonAscii) m |= w & bytes::kHighBits;
    if (m != 0) return p + std::countr_zero(m) / 8;
    p += 8;
  }
  for (; p < end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || (StopAtNonAscii && c >= 0x80)) return p;
  }
  return p;
}

// Past the closing quote of the string literal whose opening quote is just
// before p, or end when it does not close, found by the vector scan. A
// backslash always escapes the byte after it, so skipping that byte is all
// the escape tracking needed; other bytes a string cannot hold raw are
// passed over, so text that is not valid JSON is scanned the same way.
inline const char* string_literal_end(const char* p, const char* end) {
  for (;;) {
    p = find_string_special<false>(p, end);
    if (p == end) return end;
    if (*p == '\\') {
      p = end - p > 2 ? p + 2 : end;
    } else if (*p++ == '"') {
      return p;
    }
  }
}

// The first byte of [p, end) that a JSON string cannot hold raw, or end, in
// one pass that also tells whether a non-ASCII byte comes before it.
inline const char* find_string_end(const char* p, const char* end, bool& non_ascii) {
  unsigned high = 0;
  if constexpr (bytes::kVectorBytes16) {
    while (end - p >= 16) {
      const bytes::Bytes16 x = bytes::Bytes16::load(p);
      const unsigned mask = string_specials(x).mask();
      const unsigned top = x.mask();
      if (mask != 0) {
        non_ascii = (high | (top & ((mask & (0 - mask)) - 1))) != 0;
        return p + bytes::first_marked(mask);
      }
      high |= top;
      p += 16;
    }
  }
  non_ascii = high != 0;
  while (end - p >= 8) {
    const std::uint64_t w = bytes::load64(p);
    const std::uint64_t m = string_specials(w);
    if (m != 0) {
      // The lowest mark is a true one; the high bits below it are those of
      // the bytes before it.
      non_ascii = non_ascii || (w & bytes::kHighBits & ((m & (0 - m)) - 1)) != 0;
      return p + std::countr_zero(m) / 8;
    }
    non_ascii = non_ascii || (w & bytes::kHighBits) != 0;
    p += 8;
  }
  for (; p < end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
    non_ascii = non_ascii || c >= 0x80;
  }
  return p;
}

}  // namespace zx::json
