// TOON (Token-Oriented Object Notation): the writer that turns a JSON value
// into TOON text, and the strict reader that turns TOON text back into a JSON
// value. The codec (codec.h) builds verified encoding and decoding on these.
//
// Fixed options on both sides: two spaces of indentation per level, the comma
// as the writer's only delimiter, no key folding on write and no path
// expansion on read ("a.b" stays one key). The reader also accepts the tab and
// "|" delimiters that an array header may select for itself.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "zanthorix/json.h"

namespace zx::toon {

// Neither side goes deeper than this many levels.
inline constexpr int kMaxDepth = 256;

struct Error {
  enum class Kind {
    InvalidInput,      // "Invalid input: {message}"
    Parse,             // "Parse error at line {line}, column {column}: {message}"
    EndOfInput,        // "Unexpected end of input"
    LengthMismatch,    // "Array length mismatch: {message}" (message "expected E, found F")
    InvalidStructure,  // "Invalid structure: {message}"
  };

  Kind kind = Kind::Parse;
  std::string message;
  std::size_t line = 0;    // Parse only; from 1
  std::size_t column = 0;  // Parse only; characters from 1

  std::string to_string() const;
};

// The TOON text of a value. Fails only beyond kMaxDepth levels of indentation,
// which a value from the JSON reader cannot reach.
std::expected<std::string, Error> write(const json::Value& value);
// The same, with room for `capacity` bytes reserved up front (a guess at the
// text's size, such as the size of the JSON it came from).
std::expected<std::string, Error> write(const json::Value& value, std::size_t capacity);

// The value of a TOON text, which must be valid UTF-8. Integers come back as
// integers, and so do floats with an integral value (1.0 reads as 1).
std::expected<json::Value, Error> read(std::string_view text);

// True when `text` reads without error to a value equal to `expected`. It
// builds nothing and stops at the first difference, so false does not tell
// which: read() the text to find out.
bool reads_back_as(std::string_view text, const json::Value& expected);

}  // namespace zx::toon
