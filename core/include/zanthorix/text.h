// Text helpers shared by every module: UTF-8 validation with the standard
// error texts, lossy decoding, and the quoted form used inside messages.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zx {

// Where and why a byte string is not valid UTF-8.
struct Utf8Error {
  std::size_t valid_up_to = 0;           // bytes before the first bad sequence
  std::optional<std::size_t> error_len;  // length of the bad sequence; empty when the input ends mid-sequence
  // "invalid utf-8 sequence of {n} bytes from index {i}" or
  // "incomplete utf-8 byte sequence from index {i}".
  std::string to_string() const;
};

std::expected<void, Utf8Error> validate_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Lossy decoding: each maximal invalid subpart becomes U+FFFD (the policy of
// Python's bytes.decode("utf-8", "replace")).
std::string decode_utf8_lossy(std::string_view bytes);

// Returns `bytes` itself when it is valid UTF-8; otherwise fills `scratch`
// with the lossy decoding and returns a view of it. Allocates only for
// invalid input.
std::string_view utf8_lossy_view(std::string_view bytes, std::string& scratch);

// Decodes one code point starting at bytes[pos] of a string known to be valid
// UTF-8; advances pos past it.
char32_t next_code_point(std::string_view valid_utf8, std::size_t& pos);

// Appends the UTF-8 encoding of cp to out.
void append_utf8(char32_t cp, std::string& out);

// The quoted form: the text between double quotes, with a backslash before
// `"` and `\`, "\t" "\r" "\n" "\0" for those characters, and "\u{hex}" for
// other control and non-printable characters. Invalid UTF-8 is decoded
// lossily first.
std::string quoted(std::string_view text);

}  // namespace zx
