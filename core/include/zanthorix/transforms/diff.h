// "diff_compaction": drops context lines of a unified diff.
#pragma once

#include <string>
#include <string_view>

namespace zx::diff {

std::string compact_diff(std::string_view text, bool keep_change_lines);

}  // namespace zx::diff
