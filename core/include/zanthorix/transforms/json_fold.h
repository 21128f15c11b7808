// "json_field_fold": arrays of like objects become __zx_cols__/__zx_rows__
// tables.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zanthorix/json.h"
#include "zanthorix/transforms/json_error.h"

namespace zx::json_fold {

using JsonFoldError = InvalidJsonError;

// Each array of two or more objects sharing one key set becomes
// {"__zx_cols__":[keys...],"__zx_rows__":[[values...],...]}, innermost first.
// The result is always the compact re-serialization; an empty payload gives
// an empty text.
std::expected<std::string, JsonFoldError> fold_json(std::string_view payload);
// Turns every well-formed table back into its array of objects.
std::expected<std::string, JsonFoldError> unfold_json(std::string_view text);
// True when `output` unfolds to a value equal to `input`.
bool round_trips(std::string_view input, std::string_view output);

// fold_json of `payload`, whose parsed value is `document`; nothing when
// that is `payload` itself. The document is left as it is (it is copied
// only when some array folds).
std::optional<std::string> fold_document(const json::Value& document, std::string_view payload);

// True when unfolding `folded` gives a value equal to `original`, found
// without building the unfolded value.
bool unfolds_to(const json::Value& folded, const json::Value& original);

// True when the compact form of the unfolded `folded` is exactly `text`,
// found without building either: then `text` reads as the unfolded value,
// and no value of `text` need be held to check a fold of it. False also
// when they differ only in form (key order, the spelling of a number).
bool unfolds_compactly_as(const json::Value& folded, std::string_view text);

}  // namespace zx::json_fold
