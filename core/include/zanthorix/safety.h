// The checks a transform's output must pass before it is adopted: a JSON
// payload stays valid JSON, a minified or compacted one keeps its object keys
// in the same order, and every protected segment is still present byte for
// byte. Pure functions; a parse error is an answer (false), never an error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zx {

namespace json {
class Value;
}

// True when `text` parses as exactly one JSON document.
bool json_still_valid(std::string_view text);

// Appends every object member name of `value`, depth first in document order
// (a member's name before the names inside its value).
void collect_key_order(const json::Value& value, std::vector<std::string>& out);

// True only when both texts parse and their key-order lists are equal.
bool json_key_order_preserved(std::string_view before, std::string_view after);

// True when every non-empty segment occurs somewhere in `output`.
bool protected_segments_present(const std::vector<std::string>& segments, std::string_view output);

}  // namespace zx
