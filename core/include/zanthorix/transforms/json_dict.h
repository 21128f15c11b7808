// "json_value_dict": repeated large values move into a __zx_dict__ envelope
// and are referenced by __zx_ref__.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zanthorix/json.h"
#include "zanthorix/transforms/json_error.h"

namespace zx::json_dict {

using JsonDictError = InvalidJsonError;

// Strings, arrays and objects of at least 24 bytes of compact text that occur
// twice or more become {"__zx_ref__":i} into
// {"__zx_dict__":[entries...],"__zx_data__":...}, the outermost repeat
// winning. Without any repeat the payload comes back byte for byte; an empty
// payload gives an empty text.
std::expected<std::string, JsonDictError> dict_json(std::string_view payload);
// Expands the references of an envelope at the root; any other text comes
// back in compact form.
std::expected<std::string, JsonDictError> undict_json(std::string_view text);
// True when `output` restores to a value equal to `input`.
bool round_trips(std::string_view input, std::string_view output);

// dict_json of the text whose parsed value is `document`; nothing when that
// is the text itself (no value repeats). The document is left as it is (it
// is copied only when some value repeats). `text_size`, the size of that
// text when known, is reserved for the output at once: on a large document
// the output then never moves while it grows.
std::optional<std::string> dict_document(const json::Value& document, std::size_t text_size = 0);

// True when restoring `candidate` gives a value equal to `original`, found
// without building the restored value.
bool restores_to(const json::Value& candidate, const json::Value& original);

// True when the compact form of the restored `candidate` is exactly `text`,
// found without building either: then `text` reads as the restored value,
// and no value of `text` need be held to check a dictionary of it. False
// also when they differ only in form (key order, the spelling of a number).
bool restores_compactly_as(const json::Value& candidate, std::string_view text);

}  // namespace zx::json_dict
