// What the JSON value model, its reader and its writers share inside the
// core: the block allocator behind arrays and member lists, the reader's
// direct access to objects and values, the key hash mixer, and the scanners
// of string bytes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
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

// Storage for the arrays and member lists of values: blocks of a few sizes
// that each thread keeps when they are freed and hands out again. Parsing a
// document makes a list per object and array, and freeing one gives them
// all back; recycled, they cost no trip through the general allocator.
void* take_block(std::size_t bytes);
void give_block(void* block, std::size_t bytes) noexcept;

struct ObjectBuilder {
  // The reader fills the members in place, then calls one of the finishers.
  static Object::Members& members(Object& o) { return o.members_; }

  // When the keys are known to be distinct.
  static void finish_unique(Object& o) {
    if (o.members_.size() > kLinearSearchMax) o.rebuild_index();
  }

  // When keys may repeat: a repeated key keeps its first position and takes
  // the later value.
  static void finish_merging(Object& o) {
    Object merged;
    merged.reserve(o.members_.size());
    for (Object::Member& m : o.members_) merged.insert_or_assign(std::move(m.key), std::move(m.value));
    o = std::move(merged);
  }
};

struct ValueBuilder {
  // Makes null `v` a T. Null has nothing to destroy, so the new value is
  // built straight over it, without the variant's generic reset.
  template <class T, class... Args>
  static T& emplace(Value& v, Args&&... args) {
    std::construct_at(&v.v_, std::in_place_type<T>, std::forward<Args>(args)...);
    return *std::get_if<T>(&v.v_);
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
