// The escapes of JSON strings, as secret redaction reads them: a secret can
// hide behind "\u0061" as well as behind "a".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zx::redaction {

// Appends `text` to `out` with every well-formed JSON escape replaced by the
// character it stands for: \" \\ \/ \b \f \n \r \t and \uXXXX, a surrogate
// pair as one character and a lone surrogate as U+FFFD. Anything else, a
// backslash before another character included, is copied as it is, so any
// text can be read this way. Valid UTF-8 stays valid UTF-8.
void decode_json_escapes(std::string_view text, std::string& out);

// Whether the byte at `p` belongs to an escape of a JSON string other than at
// its backslash: the character after an odd run of backslashes, or one of the
// four hex digits of a "\u" escape.
bool inside_json_escape(std::string_view text, std::size_t p);

// A string literal of JSON text: the positions of its two quotes.
struct QuotedSpan {
  std::size_t open;
  std::size_t close;
};

// The string literals of `text` that hold a backslash, in order. Strings are
// told by their quotes alone, which is exact for valid JSON and harmless for
// anything else; an unterminated last string is left out.
std::vector<QuotedSpan> strings_with_escapes(std::string_view text);

}  // namespace zx::redaction
