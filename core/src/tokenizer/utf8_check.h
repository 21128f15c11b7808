// A fast check that bytes are valid UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF): 32 bytes at a time with AVX2 when the processor has
// it, else ASCII 16 bytes at a time and other characters one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zx::tokenizer {

bool is_valid_utf8(const unsigned char* p, std::size_t n);

// The portable check, also used for short texts.
inline bool is_valid_utf8_scalar(const unsigned char* p, std::size_t n) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::size_t i = 0;
  while (i < n) {
    if (n - i >= 16) {
      std::uint64_t a, b;
      std::memcpy(&a, p + i, 8);
      std::memcpy(&b, p + i + 8, 8);
      if (((a | b) & kHigh) == 0) {
        i += 16;
        continue;
      }
    }
    const unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    auto continuation = [&](std::size_t k) { return i + k < n && (p[i + k] & 0xC0) == 0x80; };
    if (c < 0xC2) return false;
    if (c < 0xE0) {
      if (!continuation(1)) return false;
      i += 2;
    } else if (c < 0xF0) {
      if (!continuation(1) || !continuation(2)) return false;
      const unsigned d = p[i + 1];
      if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0)) return false;  // overlong, surrogate
      i += 3;
    } else if (c < 0xF5) {
      if (!continuation(1) || !continuation(2) || !continuation(3)) return false;
      const unsigned d = p[i + 1];
      if ((c == 0xF0 && d < 0x90) || (c == 0xF4 && d >= 0x90)) return false;  // overlong, beyond U+10FFFF
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace zx::tokenizer
