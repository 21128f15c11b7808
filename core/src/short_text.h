// Equality of short texts without a library call: keys and cell values are
// mostly a few bytes long, where calling memcmp costs more than comparing.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace zx::detail {

inline bool same_text(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  auto equal8 = [](const char* p, const char* q) {
    std::uint64_t u, v;
    std::memcpy(&u, p, 8);
    std::memcpy(&v, q, 8);
    return u == v;
  };
  auto equal4 = [](const char* p, const char* q) {
    std::uint32_t u, v;
    std::memcpy(&u, p, 4);
    std::memcpy(&v, q, 4);
    return u == v;
  };
  // Two loads that overlap in the middle cover every length in a range.
  if (n > 16) return std::memcmp(x, y, n) == 0;
  if (n >= 8) return equal8(x, y) && equal8(x + n - 8, y + n - 8);
  if (n >= 4) return equal4(x, y) && equal4(x + n - 4, y + n - 4);
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

}  // namespace zx::detail
