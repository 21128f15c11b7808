// The checks a transform's output must pass before it is adopted, and the
// driver's shortcut for the key-order check.
#include "zanthorix/safety.h"

#include <cstring>

#include "json_internal.h"
#include "safety_internal.h"
#include "zanthorix/json.h"

namespace zx {

// Any parse failure makes this false; the parsed value itself is thrown away, and only whether
// parsing succeeded matters.
bool json_still_valid(std::string_view text) { return json::parse(text).has_value(); }

// Walks depth-first and appends each object key before the keys nested in its value, visiting
// array elements in order; scalars add nothing. For example, {"a":{"b":1},"c":[{"d":2}]} yields a,
// b, c, d.
void collect_key_order(const json::Value& value, std::vector<std::string>& out) {
  if (value.is_object()) {
    for (const auto& member : value.as_object()) {
      out.emplace_back(member.key);
      collect_key_order(member.value, out);
    }
  } else if (value.is_array()) {
    for (const auto& element : value.as_array()) collect_key_order(element, out);
  }
}

// An input that fails to parse gives false rather than an error. Only the flattened key sequences
// are compared, so both texts must list the same keys in the same depth-first order.
bool json_key_order_preserved(std::string_view before, std::string_view after) {
  auto parsed_before = json::parse(before);
  if (!parsed_before) return false;
  auto parsed_after = json::parse(after);
  if (!parsed_after) return false;
  std::vector<std::string> keys_before, keys_after;
  collect_key_order(*parsed_before, keys_before);
  collect_key_order(*parsed_after, keys_after);
  return keys_before == keys_after;
}

// A space outside a string in `before` is skipped, and every other byte must match the next byte
// of `after`. For example, `{ "a b": 1 }` against `{"a b":1}` is true, because the space inside
// the literal matches itself.
bool is_whitespace_stripped(std::string_view before, std::string_view after) {
  const char* p = before.data();
  const char* const end = p + before.size();
  const char* q = after.data();
  const char* const after_end = q + after.size();
  while (p < end) {
    const char c = *p;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++p;
      continue;
    }
    // A string literal, through its closing quote, is compared whole.
    const char* token_end = c == '"' ? json::string_literal_end(p + 1, end) : p + 1;
    const std::size_t n = static_cast<std::size_t>(token_end - p);
    // The length check runs first, so memcmp never reads past the end of `after`.
    if (static_cast<std::size_t>(after_end - q) < n || std::memcmp(p, q, n) != 0) return false;
    p = token_end;
    q += n;
  }
  // Bytes left over in `after`, such as a trailing space, make the result false.
  return q == after_end;
}

// Each segment is searched for on its own, so order and overlap between segments are not checked.
// Empty segments are skipped.
bool protected_segments_present(const std::vector<std::string>& segments, std::string_view output) {
  for (const std::string& segment : segments) {
    if (segment.empty()) continue;
    if (segment.size() > output.size() || output.find(segment) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace zx
