// Reading a whole stream, for the test-only programs that take their input
// on stdin.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace zx::tools {

// Everything left to read from `f`.
inline std::string read_all(std::FILE* f) {
  std::string data;
  char buf[1 << 16];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  return data;
}

}  // namespace zx::tools
