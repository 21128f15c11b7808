// Secret redaction, run on every call: known secret shapes are replaced by
// redaction tags.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zx::redaction {

struct Redacted {
  std::string text;          // valid UTF-8 (the input is decoded lossily first)
  std::size_t replacements;  // total over all patterns
};

Redacted redact(std::string_view bytes);
bool contains_secret(std::string_view bytes);

}  // namespace zx::redaction
