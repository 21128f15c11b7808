// Diff compaction: keeps the file and hunk headers of a unified diff and,
// when asked, its added and removed lines; every run of other lines becomes
// one marker line that counts them. Not reversible.
#include "zanthorix/transforms/diff.h"

#include <charconv>

#include "transforms/matchers.h"

namespace zx::diff {
namespace {

bool is_header(std::string_view line) { return is_file_header(line) || is_index_line(line) || is_hunk_header(line); }

bool is_change(std::string_view line) { return !line.empty() && (line[0] == '+' || line[0] == '-'); }

void append_marker(std::string& out, std::size_t dropped, bool keep_change_lines) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, dropped).ptr;
  out += '[';
  out.append(digits, end);
  out += keep_change_lines ? " context lines dropped]" : " lines dropped]";
}

}  // namespace

bool looks_like_unified_diff(std::string_view text) {
  std::string_view before_previous, previous;
  bool found = false;
  textmatch::for_each_line(text, [&](std::string_view line) {
    if (found) return;
    found = is_git_header(line) ||
            (is_old_file_header(before_previous) && is_new_file_header(previous) && is_hunk_header(line));
    before_previous = previous;
    previous = line;
  });
  return found;
}

std::string compact_diff(std::string_view text, bool keep_change_lines) {
  std::string out;
  out.reserve(text.size());
  // Kept lines and markers are never empty, so an empty `out` means that
  // nothing has been written yet.
  auto start_line = [&] {
    if (!out.empty()) out += '\n';
  };
  std::size_t dropped = 0;
  auto flush_dropped = [&] {
    if (dropped == 0) return;
    start_line();
    append_marker(out, dropped, keep_change_lines);
    dropped = 0;
  };
  textmatch::for_each_line(text, [&](std::string_view line) {
    if (is_header(line) || (keep_change_lines && is_change(line))) {
      flush_dropped();
      start_line();
      out += line;
    } else {
      ++dropped;
    }
  });
  flush_dropped();
  return out;
}

}  // namespace zx::diff
