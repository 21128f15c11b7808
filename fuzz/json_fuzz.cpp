// The JSON reader on any bytes: a document it accepts is written compact and
// pretty, and both read back equal to it (the compact form byte for byte);
// an error names a line and column inside the input. Matching the compact
// form in place agrees with writing it.
#include <algorithm>
#include <string>

#include "fuzz_check.h"
#include "zanthorix/json.h"
#include "zanthorix/text.h"

namespace {

// The error's position is the offset of a byte of the input, or its end.
void check_error_position(std::string_view text, const zx::json::ParseError& error) {
  FUZZ_CHECK(error.line >= 1);
  std::size_t line_start = 0;
  for (std::size_t line = 1; line < error.line; ++line) {
    const std::size_t newline = text.find('\n', line_start);
    FUZZ_CHECK(newline != std::string_view::npos);
    line_start = newline + 1;
  }
  const std::size_t newline = text.find('\n', line_start);
  const std::size_t line_end = newline == std::string_view::npos ? text.size() : newline + 1;
  FUZZ_CHECK(line_start + error.column <= line_end);
  FUZZ_CHECK(!error.message.empty());
  FUZZ_CHECK(error.to_string().find(" at line ") != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto value = zx::json::parse(text);
  if (!value) {
    check_error_position(text, value.error());
    return 0;
  }
  // The reader takes only valid UTF-8, and the writers keep it so.
  FUZZ_CHECK(zx::is_valid_utf8(text));
  const std::string compact = zx::json::write_compact(*value);
  FUZZ_CHECK(zx::is_valid_utf8(compact));
  auto again = zx::json::parse(compact);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *value);
  FUZZ_CHECK(zx::json::write_compact(*again) == compact);
  // Matching the compact form in place agrees with writing it out: it holds
  // for the compact text, and fails for the input unless that is the same.
  FUZZ_CHECK(zx::json::writes_compactly_as(*value, compact));
  FUZZ_CHECK(zx::json::writes_compactly_as(*value, text) == (text == compact));

  const std::string pretty = zx::json::write_pretty(*value);
  auto from_pretty = zx::json::parse(pretty);
  FUZZ_CHECK(from_pretty.has_value());
  FUZZ_CHECK(*from_pretty == *value);
  FUZZ_CHECK(zx::json::write_compact(*from_pretty) == compact);
  return 0;
}
