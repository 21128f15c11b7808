// "json_value_dict": repeated large values move into a __zx_dict__ envelope
// and are referenced by __zx_ref__.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "zanthorix/transforms/json_error.h"

namespace zx::json_dict {

using JsonDictError = InvalidJsonError;

std::expected<std::string, JsonDictError> dict_json(std::string_view payload);
std::expected<std::string, JsonDictError> undict_json(std::string_view text);
// True when `output` restores to a value equal to `input`.
bool round_trips(std::string_view input, std::string_view output);

}  // namespace zx::json_dict
