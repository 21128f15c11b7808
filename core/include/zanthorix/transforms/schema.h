// "schema_compaction": shortens example arrays in JSON schemas.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "zanthorix/json.h"
#include "zanthorix/transforms/json_error.h"

namespace zx::schema {

using SchemaCompactionError = InvalidJsonError;

// The payload re-serialized in compact form, with every array under a key
// "examples" cut to its first `max_examples` elements. Unlike the other
// transforms, an empty payload is invalid JSON here.
std::expected<std::string, SchemaCompactionError> compact_schema(std::string_view payload, std::size_t max_examples);

// The in-place walk used by compact_schema: depth first, examples nested
// inside kept examples included.
void shorten_examples(json::Value& value, std::size_t max_examples);

}  // namespace zx::schema
