#include "zanthorix/transforms/json_fold.h"

#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "zanthorix/json.h"

namespace zx::json_fold {
namespace {

constexpr std::string_view kCols = "__zx_cols__";
constexpr std::string_view kRows = "__zx_rows__";

json::Value fold_value(json::Value value);
json::Value unfold_value(json::Value value);

// Whether `element` has exactly the keys of `first` (in any order). Parsed
// objects never repeat a key, so an equal count plus every key present means
// an equal key set.
bool has_same_keys(const json::Object& first, const json::Value& element) {
  if (!element.is_object()) return false;
  const json::Object& object = element.as_object();
  if (object.size() != first.size()) return false;
  for (std::size_t i = 0; i < first.size(); ++i) {
    const std::string& key = first[i].key;
    // Records usually repeat the first element's key order; check that
    // position before falling back to a lookup.
    if (object[i].key != key && !object.contains(key)) return false;
  }
  return true;
}

// The cells of `element` in column order, moved out of it.
json::Array take_row(json::Object& element, const std::vector<std::string>& columns) {
  json::Array row;
  row.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    json::Value& cell = element[i].key == columns[i] ? element[i].value : *element.find(columns[i]);
    row.push_back(std::move(cell));
  }
  return row;
}

// Folds an array whose elements are already folded into a table, when every
// element is an object with the first element's (non-empty, unreserved) key
// set. On success the cells have been moved out of `elements`.
std::optional<json::Value> try_fold_array(json::Array& elements) {
  if (elements.size() < 2) return std::nullopt;
  if (!elements[0].is_object() || elements[0].as_object().empty()) return std::nullopt;
  const json::Object& first = elements[0].as_object();
  if (first.contains(kCols) || first.contains(kRows)) return std::nullopt;
  for (const json::Value& element : elements) {
    if (!has_same_keys(first, element)) return std::nullopt;
  }

  std::vector<std::string> columns;
  columns.reserve(first.size());
  json::Array column_values;
  column_values.reserve(first.size());
  for (const auto& member : first) {
    columns.push_back(member.key);
    column_values.emplace_back(member.key);
  }
  json::Array rows;
  rows.reserve(elements.size());
  for (json::Value& element : elements) rows.emplace_back(take_row(element.as_object(), columns));

  json::Object table;
  table.append_unique(std::string(kCols), json::Value(std::move(column_values)));
  table.append_unique(std::string(kRows), json::Value(std::move(rows)));
  return json::Value(std::move(table));
}

// Children fold before their parent, so a parent sees its elements' nested
// arrays already as tables.
json::Value fold_value(json::Value value) {
  if (value.is_object()) {
    for (auto& member : value.as_object()) member.value = fold_value(std::move(member.value));
    return value;
  }
  if (!value.is_array()) return value;
  json::Array& elements = value.as_array();
  for (json::Value& element : elements) element = fold_value(std::move(element));
  if (auto table = try_fold_array(elements)) return std::move(*table);
  return value;
}

bool all_distinct(const json::Array& columns) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(columns.size());
  for (const json::Value& column : columns) {
    if (!seen.insert(column.as_string()).second) return false;
  }
  return true;
}

// Restores the array behind a table node; nothing when `object` is not
// exactly a well-formed table.
std::optional<json::Value> try_unfold_node(json::Object& object) {
  if (object.size() != 2) return std::nullopt;
  json::Value* cols = object.find(kCols);
  json::Value* rows = object.find(kRows);
  if (cols == nullptr || rows == nullptr || !cols->is_array() || !rows->is_array()) return std::nullopt;
  const json::Array& columns = cols->as_array();
  for (const json::Value& column : columns) {
    if (!column.is_string()) return std::nullopt;
  }
  for (const json::Value& row : rows->as_array()) {
    if (!row.is_array() || row.as_array().size() != columns.size()) return std::nullopt;
  }

  // A repeated column name keeps its first position and takes the later
  // cell, as a repeated key does when parsing.
  const bool distinct = all_distinct(columns);
  json::Array restored;
  restored.reserve(rows->as_array().size());
  for (json::Value& row : rows->as_array()) {
    json::Object element;
    element.reserve(columns.size());
    json::Array& cells = row.as_array();
    for (std::size_t i = 0; i < columns.size(); ++i) {
      json::Value cell = unfold_value(std::move(cells[i]));
      if (distinct) {
        element.append_unique(columns[i].as_string(), std::move(cell));
      } else {
        element.insert_or_assign(columns[i].as_string(), std::move(cell));
      }
    }
    restored.emplace_back(std::move(element));
  }
  return json::Value(std::move(restored));
}

json::Value unfold_value(json::Value value) {
  if (value.is_array()) {
    for (json::Value& element : value.as_array()) element = unfold_value(std::move(element));
    return value;
  }
  if (!value.is_object()) return value;
  if (auto restored = try_unfold_node(value.as_object())) return std::move(*restored);
  for (auto& member : value.as_object()) member.value = unfold_value(std::move(member.value));
  return value;
}

}  // namespace

std::expected<std::string, JsonFoldError> fold_json(std::string_view payload) {
  if (payload.empty()) return std::string();
  auto parsed = json::parse(payload);
  if (!parsed) return std::unexpected(JsonFoldError{std::move(parsed.error())});
  return json::write_compact(fold_value(std::move(*parsed)));
}

std::expected<std::string, JsonFoldError> unfold_json(std::string_view text) {
  if (text.empty()) return std::string();
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(JsonFoldError{std::move(parsed.error())});
  return json::write_compact(unfold_value(std::move(*parsed)));
}

bool round_trips(std::string_view input, std::string_view output) {
  auto original = json::parse(input);
  auto candidate = json::parse(output);
  if (!original || !candidate) return false;
  return unfold_value(std::move(*candidate)) == *original;
}

}  // namespace zx::json_fold
