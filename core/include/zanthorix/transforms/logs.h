// "log_compaction": strips timestamps (optionally) and collapses runs of
// identical adjacent lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zx::logs {

std::string compact(std::string_view text, bool strip_timestamps);
// The part of `line` after a leading timestamp and its blanks, or `line`.
std::string_view strip_timestamp(std::string_view line);
std::string collapse_adjacent_runs(const std::vector<std::string_view>& lines);
void push_run(std::vector<std::string>& out, std::string_view line, std::size_t run_length);

}  // namespace zx::logs
