// Building blocks of the hand-written pattern matchers used by the text
// transforms: byte classes, the Unicode classes \d and \s at a byte offset,
// fast candidate search, and the two ways the transforms cut text into lines.
//
// The patterns of the text transforms are fixed, so each is matched by a small
// function with exactly the meaning a backtracking engine would give it
// (leftmost-first; greedy repetitions). Candidates are found with memchr or
// memmem, and every matcher is linear in the text it scans.
//
// The matchers read UTF-8. A byte that does not start a well-formed sequence
// is stepped over as one unit that belongs to no positive class (it is neither
// a digit nor white space), so malformed input can never crash a matcher.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "bytes.h"
#include "zanthorix/unicode.h"

namespace zx::textmatch {

inline constexpr std::size_t npos = std::string_view::npos;

// A set of bytes, built at compile time from a list of members where "a-z"
// denotes a range (a '-' first or last is literal).
class ByteClass {
 public:
  constexpr explicit ByteClass(std::string_view members, bool negate = false) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      unsigned char lo = static_cast<unsigned char>(members[i]);
      unsigned char hi = lo;
      if (i + 2 < members.size() && members[i + 1] == '-') {
        hi = static_cast<unsigned char>(members[i + 2]);
        i += 2;
      }
      for (unsigned c = lo; c <= hi; ++c) bits_[c] = true;
    }
    if (negate)
      for (auto& b : bits_) b = !b;
  }
  constexpr bool operator()(char c) const { return bits_[static_cast<unsigned char>(c)]; }

 private:
  std::array<bool, 256> bits_{};
};

// End of the run of class members starting at `pos`.
inline std::size_t run_end(std::string_view s, std::size_t pos, const ByteClass& cls) {
  while (pos < s.size() && cls(s[pos])) ++pos;
  return pos;
}

inline bool byte_at(std::string_view s, std::size_t pos, char c) { return pos < s.size() && s[pos] == c; }

// One decoded code point; `length` is the number of bytes it occupies. A
// malformed byte decodes as {kMalformed, 1}.
struct CodePoint {
  char32_t value;
  std::size_t length;
};
inline constexpr char32_t kMalformed = 0xFFFFFFFF;

inline CodePoint code_point_at(std::string_view s, std::size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  std::size_t avail = s.size() - pos;
  unsigned b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](std::size_t i) { return i < avail && (p[i] & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1)) return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (cont(1) && cont(2)) {
      char32_t cp = ((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
      if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, 3};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (cont(1) && cont(2) && cont(3)) {
      char32_t cp = ((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
      if (cp >= 0x10000 && cp <= 0x10FFFF) return {cp, 4};
    }
  }
  return {kMalformed, 1};
}

// The non-ASCII halves of the two classes below, kept out of line so that the
// ASCII halves inline into the matchers' loops.
[[gnu::noinline]] inline std::size_t non_ascii_decimal_digit_length(std::string_view s, std::size_t pos) {
  CodePoint cp = code_point_at(s, pos);
  return cp.value != kMalformed && unicode::is_decimal_digit(cp.value) ? cp.length : 0;
}

[[gnu::noinline]] inline std::size_t non_ascii_white_space_length(std::string_view s, std::size_t pos) {
  unsigned char c = static_cast<unsigned char>(s[pos]);
  // Every non-ASCII white space character starts with C2, E1, E2 or E3.
  if (c != 0xC2 && (c < 0xE1 || c > 0xE3)) return 0;
  CodePoint cp = code_point_at(s, pos);
  return cp.value != kMalformed && unicode::is_white_space(cp.value) ? cp.length : 0;
}

// Byte length of the \d (general category Nd) at `pos`, or 0.
[[gnu::always_inline]] inline std::size_t decimal_digit_length(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return 0;
  unsigned char c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) return static_cast<unsigned char>(c - '0') < 10 ? 1 : 0;
  return non_ascii_decimal_digit_length(s, pos);
}

// Byte length of the \s (White_Space) at `pos`, or 0.
[[gnu::always_inline]] inline std::size_t white_space_length(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return 0;
  unsigned char c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
  return non_ascii_white_space_length(s, pos);
}

// The first occurrence of `needle` at or after `from`, or npos.
inline std::size_t find(std::string_view s, std::size_t from, std::string_view needle) {
  if (from >= s.size()) return npos;
  const void* hit = needle.size() == 1 ? std::memchr(s.data() + from, needle[0], s.size() - from)
                                       : memmem(s.data() + from, s.size() - from, needle.data(), needle.size());
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - s.data()) : npos;
}

// The first byte at or after `from` that equals the ASCII lower-case letter
// `lower` in either case, or npos.
inline std::size_t find_letter_any_case(std::string_view s, std::size_t from, char lower) {
  const char upper = static_cast<char>(lower - 0x20);
  std::size_t i = from;
  if constexpr (bytes::kVectorBytes16) {
    // x | 0x20 equals a lower-case letter only for that letter and its upper case.
    for (; i + 16 <= s.size(); i += 16) {
      const unsigned mask = bytes::Bytes16::load(s.data() + i).with_bit5().eq(lower).mask();
      if (mask != 0) return i + bytes::first_marked(mask);
    }
  }
  for (; i < s.size(); ++i)
    if (s[i] == lower || s[i] == upper) return i;
  return npos;
}

// ---- Lines -------------------------------------------------------------------

// Calls f(line) for each line of `text`: pieces cut at line feeds, without the
// line feed and without a carriage return right before it. A line feed at the
// very end does not start a further, empty line.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
    if (!nl) {
      f(text.substr(pos));
      return;
    }
    std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data());
    std::size_t stop = (end > pos && text[end - 1] == '\r') ? end - 1 : end;
    f(text.substr(pos, stop - pos));
    pos = end + 1;
  }
}

// Calls f(piece) for each piece of `text` cut right after every line feed,
// the line feed kept; a text ending with a line feed has no empty last piece.
template <class F>
void for_each_line_keeping_newline(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
    std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1 : text.size();
    f(text.substr(pos, end - pos));
    pos = end;
  }
}

}  // namespace zx::textmatch
