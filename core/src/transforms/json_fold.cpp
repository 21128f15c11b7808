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
    const std::string_view key = first[i].key;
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

// Whether every element is an object with the first element's (non-empty,
// unreserved) key set, two elements at least: the arrays that fold.
bool foldable(const json::Array& elements) {
  if (elements.size() < 2) return false;
  if (!elements[0].is_object() || elements[0].as_object().empty()) return false;
  const json::Object& first = elements[0].as_object();
  if (first.contains(kCols) || first.contains(kRows)) return false;
  for (const json::Value& element : elements) {
    if (!has_same_keys(first, element)) return false;
  }
  return true;
}

// Whether folding `value` changes anything. Folding the inside of an array's
// elements changes neither whether they are objects nor their keys, and a
// table made of an element never lets its array fold (its keys are
// reserved): so some array folds exactly when some array is foldable as it
// stands.
bool folds_anywhere(const json::Value& value) {
  if (value.is_object()) {
    for (const auto& member : value.as_object()) {
      if (folds_anywhere(member.value)) return true;
    }
    return false;
  }
  if (!value.is_array()) return false;
  if (foldable(value.as_array())) return true;
  for (const json::Value& element : value.as_array()) {
    if (folds_anywhere(element)) return true;
  }
  return false;
}

// Appends the compact form of fold_value(value) without building the folded
// value: an array that folds is written as its table straight from its
// elements, each cell in its column's place. Which arrays fold does not
// depend on folding inside them (see folds_anywhere), so each is decided on
// the value as it stands.
void write_folded(const json::Value& value, std::string& out) {
  if (!value.is_array() && !value.is_object()) {
    json::write_compact(value, out);
    return;
  }
  if (value.is_object() || !foldable(value.as_array())) {
    json::write_compact_container(value, out, write_folded);
    return;
  }
  const json::Array& elements = value.as_array();
  const json::Object& columns = elements[0].as_object();
  out.push_back('{');
  json::write_string(kCols, out);
  out.append(":[");
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::write_string(columns[i].key, out);
  }
  out.append("],");
  json::write_string(kRows, out);
  out.append(":[");
  for (std::size_t r = 0; r < elements.size(); ++r) {
    if (r > 0) out.push_back(',');
    const json::Object& element = elements[r].as_object();
    out.push_back('[');
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) out.push_back(',');
      const std::string_view key = columns[i].key;
      write_folded(element[i].key == key ? element[i].value : *element.find(key), out);
    }
    out.push_back(']');
  }
  out.append("]}");
}

// Folds an array whose elements are already folded into a table, when it is
// foldable. On success the cells have been moved out of `elements`.
std::optional<json::Value> try_fold_array(json::Array& elements) {
  if (!foldable(elements)) return std::nullopt;
  const json::Object& first = elements[0].as_object();

  std::vector<std::string> columns;
  columns.reserve(first.size());
  json::Array column_values;
  column_values.reserve(first.size());
  for (const auto& member : first) {
    columns.emplace_back(member.key);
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

// The columns and rows of `object` when it is exactly a well-formed table.
bool table_parts(const json::Object& object, const json::Array*& columns, const json::Array*& rows) {
  if (object.size() != 2) return false;
  const json::Value* cols = object.find(kCols);
  const json::Value* row_list = object.find(kRows);
  if (cols == nullptr || row_list == nullptr || !cols->is_array() || !row_list->is_array()) return false;
  for (const json::Value& column : cols->as_array()) {
    if (!column.is_string()) return false;
  }
  for (const json::Value& row : row_list->as_array()) {
    if (!row.is_array() || row.as_array().size() != cols->as_array().size()) return false;
  }
  columns = &cols->as_array();
  rows = &row_list->as_array();
  return true;
}

// Restores the array behind a table node; nothing when `object` is not
// exactly a well-formed table.
std::optional<json::Value> try_unfold_node(json::Object& object) {
  const json::Array* table_columns = nullptr;
  const json::Array* table_rows = nullptr;
  if (!table_parts(object, table_columns, table_rows)) return std::nullopt;
  const json::Array& columns = *table_columns;
  json::Value* rows = object.find(kRows);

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

// Whether the table of `columns` and `rows` unfolds to a value equal to
// `original`. A repeated column name keeps its first position and takes the
// later cell, so each name is compared by its last cell.
bool table_unfolds_to(const json::Array& columns, const json::Array& rows, const json::Value& original) {
  if (!original.is_array() || original.as_array().size() != rows.size()) return false;
  std::vector<bool> compared(columns.size(), true);
  std::size_t names = columns.size();
  if (!all_distinct(columns)) {
    std::unordered_set<std::string_view> later;
    for (std::size_t i = columns.size(); i-- > 0;) compared[i] = later.insert(columns[i].as_string()).second;
    names = later.size();
  }
  const json::Array& elements = original.as_array();
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (!elements[r].is_object() || elements[r].as_object().size() != names) return false;
    const json::Object& element = elements[r].as_object();
    const json::Array& cells = rows[r].as_array();
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (!compared[i]) continue;
      const json::Value* match = element.find(columns[i].as_string());
      if (match == nullptr || !unfolds_to(cells[i], *match)) return false;
    }
  }
  return true;
}

// Matches the compact form of unfold_value(`value`) against the matcher's
// text. Tables with a repeated column name are left to the value comparison.
bool matches_unfolded(const json::Value& value, json::CompactMatcher& text) {
  if (value.is_array()) {
    if (!text.literal('[')) return false;
    bool first = true;
    for (const json::Value& element : value.as_array()) {
      if ((!first && !text.literal(',')) || !matches_unfolded(element, text)) return false;
      first = false;
    }
    return text.literal(']');
  }
  if (!value.is_object()) return text.value(value);
  const json::Object& object = value.as_object();
  const json::Array* columns = nullptr;
  const json::Array* rows = nullptr;
  if (table_parts(object, columns, rows)) {
    if (!all_distinct(*columns) || !text.literal('[')) return false;
    for (std::size_t r = 0; r < rows->size(); ++r) {
      if ((r > 0 && !text.literal(',')) || !text.literal('{')) return false;
      const json::Array& cells = (*rows)[r].as_array();
      for (std::size_t i = 0; i < columns->size(); ++i) {
        if ((i > 0 && !text.literal(',')) || !text.string((*columns)[i].as_string()) || !text.literal(':') ||
            !matches_unfolded(cells[i], text)) {
          return false;
        }
      }
      if (!text.literal('}')) return false;
    }
    return text.literal(']');
  }
  if (!text.literal('{')) return false;
  bool first = true;
  for (const auto& member : object) {
    if ((!first && !text.literal(',')) || !text.string(member.key) || !text.literal(':') ||
        !matches_unfolded(member.value, text)) {
      return false;
    }
    first = false;
  }
  return text.literal('}');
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

std::optional<std::string> fold_document(const json::Value& document, std::string_view payload) {
  if (!folds_anywhere(document)) {
    if (json::writes_compactly_as(document, payload)) return std::nullopt;
    return json::write_compact(document);
  }
  std::string out;
  out.reserve(payload.size());
  write_folded(document, out);
  return out;
}

// Mirrors unfold_value followed by Value equality: arrays element by
// element, objects as sets of members, tables as the arrays they stand for.
bool unfolds_to(const json::Value& folded, const json::Value& original) {
  if (folded.is_array()) {
    if (!original.is_array() || original.as_array().size() != folded.as_array().size()) return false;
    const json::Array& elements = folded.as_array();
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (!unfolds_to(elements[i], original.as_array()[i])) return false;
    }
    return true;
  }
  if (!folded.is_object()) return folded == original;
  const json::Object& object = folded.as_object();
  const json::Array* columns = nullptr;
  const json::Array* rows = nullptr;
  if (table_parts(object, columns, rows)) return table_unfolds_to(*columns, *rows, original);
  if (!original.is_object() || original.as_object().size() != object.size()) return false;
  for (const auto& member : object) {
    const json::Value* match = original.as_object().find(member.key);
    if (match == nullptr || !unfolds_to(member.value, *match)) return false;
  }
  return true;
}

bool unfolds_compactly_as(const json::Value& folded, std::string_view text) {
  json::CompactMatcher matcher(text);
  return matches_unfolded(folded, matcher) && matcher.at_end();
}

}  // namespace zx::json_fold
