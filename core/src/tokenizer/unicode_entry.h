// Raw access to the generated Unicode property table, for hot loops that want
// the category and White_Space of a code point in one load.
#pragma once

#include <cstdint>

namespace zx::unicode::detail {

extern const unsigned char kStage1[];
extern const unsigned char kStage2[];

inline constexpr unsigned char kCategoryMask = 0x1f;
inline constexpr unsigned char kWhiteSpaceFlag = 0x20;
inline constexpr unsigned char kUnassignedEntry = 29;  // GeneralCategory::Cn

// GeneralCategory index (bits 0-4) | White_Space (bit 5).
inline unsigned char entry(char32_t cp) {
  if (cp >= 0x110000) return kUnassignedEntry;
  return kStage2[static_cast<std::uint32_t>(kStage1[cp >> 8]) << 8 | (cp & 0xff)];
}

}  // namespace zx::unicode::detail
