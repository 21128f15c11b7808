// Name resolution shared by the Python module and the command-line tool, so
// both accept the same spellings and word their errors identically.
#pragma once

#include <string_view>

#include "zanthorix/codec.h"
#include "zanthorix/errors.h"
#include "zanthorix/input.h"

namespace zx {

// Case-insensitive (ASCII upper-cased); "unknown InputFormat: {quoted upper}".
Result<InputFormat> resolve_format(std::string_view name);
// Case-insensitive (ASCII upper-cased); "unknown Preset: {quoted upper}".
Result<Preset> resolve_preset(std::string_view name);
// Case-insensitive (ASCII lower-cased); "unknown Encoding: {quoted as given}".
Result<Encoding> resolve_encoding(std::string_view name);
// Exact lower_snake_case name; "unknown TaskScope: {quoted as given}".
Result<TaskScope> resolve_task_scope(std::string_view name);
// Case-insensitive (ASCII lower-cased); "unknown decode format: {quoted lower}".
Result<DecodeMode> resolve_decode_mode(std::string_view name);

}  // namespace zx
