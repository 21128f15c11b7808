// Unified diffs: what their lines are, whether a text is one, and
// "diff_compaction", which drops context lines.
#pragma once

#include <string>
#include <string_view>

namespace zx::diff {

// The structural lines of a unified diff, by their prefixes.
inline bool is_git_header(std::string_view line) { return line.starts_with("diff --git"); }
inline bool is_old_file_header(std::string_view line) { return line.starts_with("--- "); }
inline bool is_new_file_header(std::string_view line) { return line.starts_with("+++ "); }
inline bool is_index_line(std::string_view line) { return line.starts_with("index "); }
inline bool is_hunk_header(std::string_view line) { return line.starts_with("@@"); }

// A "diff --git", "--- " or "+++ " line.
inline bool is_file_header(std::string_view line) {
  return is_git_header(line) || is_old_file_header(line) || is_new_file_header(line);
}

// True when the text holds a "diff --git" line, or a "--- " line followed by
// a "+++ " line and then a hunk header.
bool looks_like_unified_diff(std::string_view text);

std::string compact_diff(std::string_view text, bool keep_change_lines);

}  // namespace zx::diff
