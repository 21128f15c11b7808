// What the fuzz targets share: a check that stops the run on a broken
// property, so that libFuzzer records the input as a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

namespace fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Takes knob bytes off the front of the input; a missing byte reads as 0.
class Knobs {
 public:
  explicit Knobs(std::string_view& data) : data_(data) {}
  unsigned byte() {
    if (data_.empty()) return 0;
    const auto b = static_cast<unsigned char>(data_.front());
    data_.remove_prefix(1);
    return b;
  }
  // One of n choices.
  unsigned pick(unsigned n) { return byte() % n; }

 private:
  std::string_view& data_;
};

}  // namespace fuzz
