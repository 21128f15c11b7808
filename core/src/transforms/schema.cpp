/*
 * Parses a JSON payload, cuts every array-valued "examples" member at any depth to at most
 * max_examples entries, and writes the result compactly. A parse failure comes back as a
 * SchemaCompactionError; shorten_examples does the recursive walk through arrays and object
 * members.
 */
#include "zanthorix/transforms/schema.h"

#include <utility>

namespace zx::schema {

std::expected<std::string, SchemaCompactionError> compact_schema(std::string_view payload, std::size_t max_examples) {
  auto parsed = json::parse(payload);
  if (!parsed) return std::unexpected(SchemaCompactionError{std::move(parsed.error())});
  shorten_examples(*parsed, max_examples);
  return json::write_compact(*parsed);
}

void shorten_examples(json::Value& value, std::size_t max_examples) {
  if (value.is_array()) {
    for (json::Value& element : value.as_array()) shorten_examples(element, max_examples);
    return;
  }
  if (!value.is_object()) return;
  json::Object& object = value.as_object();
  // Only an array-valued "examples" is trimmed; any other value under that key is left as is.
  if (json::Value* examples = object.find("examples"); examples != nullptr && examples->is_array()) {
    json::Array& kept = examples->as_array();
    // Keeps the first max_examples entries; with 0 the key stays, holding an empty array.
    if (kept.size() > max_examples) kept.resize(max_examples);
  }
  // The examples array is visited too: a kept example may hold examples of
  // its own.
  for (auto& member : object) shorten_examples(member.value, max_examples);
}

}  // namespace zx::schema
