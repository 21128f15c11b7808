// "json_minify": drops insignificant whitespace at the byte level, keeping
// number texts, escapes and duplicate keys exactly as written.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "zanthorix/json.h"

namespace zx::json_minify {

// The payload without whitespace between tokens. An empty payload gives an
// empty text; anything the reader rejects gives the reader's error.
std::expected<std::string, json::ParseError> minify_json(std::string_view payload);

// The same for a payload already known to parse: no second parse.
std::string minify_valid_json(std::string_view payload);

}  // namespace zx::json_minify
