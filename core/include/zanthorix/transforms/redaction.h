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

// How the payload is read. In JSON text a match never starts inside an
// escape, and a string whose value, once its escapes are decoded, holds a
// secret is rewritten as the JSON string of its redacted value; for valid
// JSON the result is valid JSON.
enum class Syntax { text, json };

Redacted redact(std::string_view bytes, Syntax syntax = Syntax::text);

// The same into `out`, but false, with `out` left empty, when the result
// would be `bytes` themselves (valid UTF-8 with nothing to replace): a large
// payload is then not copied.
bool redact_if_changed(std::string_view bytes, Syntax syntax, Redacted& out);

// Whether the bytes hold a secret as they are, or once every JSON escape in
// them is decoded (whatever the bytes are: the store that asks does not know
// their format, and refusing a false alarm is safe).
bool contains_secret(std::string_view bytes);

}  // namespace zx::redaction
