// The safety checks' shortcut for the driver: the key-order check answered
// by one scan, without parsing, when the output is its input minus white space.
#pragma once

#include <string_view>

namespace zx {

// True when `after` is `before` without the white space between its tokens.
// For a `before` that parses, such an `after` parses to the same value: in
// valid JSON no two value tokens are separated by white space alone, so
// dropping it merges nothing.
bool is_whitespace_stripped(std::string_view before, std::string_view after);

}  // namespace zx
