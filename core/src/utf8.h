// UTF-8 primitives shared by the readers, the text functions and the
// counter: the lengths and checks of single sequences, encoding one code
// point, and the fast check of whole texts (32 bytes at a time with AVX2 when
// the processor has it, else ASCII 16 bytes at a time and other characters
// one by one).
#pragma once

#include <cstddef>
#include <cstdint>

#include "bytes.h"

namespace zx::utf8 {

inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the character that starts with byte b (1 for bytes that
// start none).
inline std::size_t char_length(unsigned char b) { return b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4; }

// Outcome of checking one sequence that starts with a non-ASCII byte, by the
// "maximal subpart" rules: a bad sequence is as long as the longest prefix of
// it that could still have started a valid code point (1 to 3 bytes).
struct SequenceCheck {
  std::size_t length = 0;  // bytes of the valid sequence, or of the bad subpart
  bool valid = false;
  bool incomplete = false;  // the input ends inside a so-far-valid prefix
};

// Checks the sequence at s[i], whose first byte is >= 0x80.
inline SequenceCheck check_sequence(const unsigned char* s, std::size_t n, std::size_t i) {
  const unsigned char first = s[i];
  std::size_t width;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (first >= 0xC2 && first <= 0xDF) {
    width = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    width = 3;
    if (first == 0xE0) lo = 0xA0;       // no overlong forms
    else if (first == 0xED) hi = 0x9F;  // no surrogates
  } else if (first >= 0xF0 && first <= 0xF4) {
    width = 4;
    if (first == 0xF0) lo = 0x90;       // no overlong forms
    else if (first == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false, false};
  }
  for (std::size_t k = 1; k < width; ++k) {
    if (i + k >= n) return {k, false, true};
    const unsigned char b = s[i + k];
    const bool ok = k == 1 ? (b >= lo && b <= hi) : is_continuation(b);
    if (!ok) return {k, false, false};
  }
  return {width, true, false};
}

// Writes the UTF-8 form of cp (at most U+10FFFF) to out; returns its length.
inline std::size_t encode(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Whether p[0..n) is valid UTF-8 (no overlongs, no surrogates, nothing above
// U+10FFFF).
bool is_valid(const unsigned char* p, std::size_t n);

// The portable check, also used for short texts.
inline bool is_valid_scalar(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    if (n - i >= 16 && ((bytes::load64(p + i) | bytes::load64(p + i + 8)) & bytes::kHighBits) == 0) {
      i += 16;
      continue;
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const SequenceCheck c = check_sequence(p, n, i);
    if (!c.valid) return false;
    i += c.length;
  }
  return true;
}

}  // namespace zx::utf8
