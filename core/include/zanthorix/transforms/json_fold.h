// "json_field_fold": arrays of like objects become __zx_cols__/__zx_rows__
// tables.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "zanthorix/transforms/json_error.h"

namespace zx::json_fold {

using JsonFoldError = InvalidJsonError;

std::expected<std::string, JsonFoldError> fold_json(std::string_view payload);
std::expected<std::string, JsonFoldError> unfold_json(std::string_view text);
// True when `output` unfolds to a value equal to `input`.
bool round_trips(std::string_view input, std::string_view output);

}  // namespace zx::json_fold
