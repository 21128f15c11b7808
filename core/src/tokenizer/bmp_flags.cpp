// The pre-tokenizer's character classes of every code point below U+10000,
// one byte each, computed at compile time from the generated Unicode tables:
// text in the Basic Multilingual Plane needs one load per character instead
// of the two-stage lookup and the class mapping.
#include <array>
#include <cstdint>

#include "tokenizer/pretokenizer.h"

namespace zx::tokenizer::detail {
namespace {

namespace tables {
#include "unicode_tables.inc"
}  // namespace tables

constexpr std::array<std::uint8_t, 0x10000> make_bmp_flags() {
  std::array<std::uint8_t, 0x10000> flags{};
  for (std::uint32_t cp = 0; cp < 0x10000; ++cp) {
    const unsigned entry = tables::kStage2[static_cast<std::uint32_t>(tables::kStage1[cp >> 8]) << 8 | (cp & 0xff)];
    flags[cp] = cp < 0x80 ? kFlags.ascii[cp] : kFlags.by_entry[entry];
  }
  return flags;
}

}  // namespace

alignas(64) constinit const std::array<std::uint8_t, 0x10000> kBmpFlags = make_bmp_flags();

}  // namespace zx::tokenizer::detail
