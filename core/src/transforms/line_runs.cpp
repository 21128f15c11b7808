// Runs of identical lines, folded into the line and a note that counts them.
//
// Folding walks the lines once, comparing each with the one before. A run is
// folded only when its repeats take more bytes than a note, so a pair of short
// lines stays as it is. Unfolding walks the lines once and writes each note's
// line again as many times as the note says, less the one already there.
#include "zanthorix/transforms/line_runs.h"

#include <charconv>

#include "transforms/notes.h"

namespace zx::line_runs {
namespace {

constexpr std::string_view kPrefix = "line above repeated ";
constexpr std::string_view kSuffix = " times in all";
// About the bytes of a note: a run whose repeats take fewer is left alone.
constexpr std::size_t kWorthFolding = 48;
// Unfolding stops short of texts this large; no fold ever makes one.
constexpr std::size_t kMaxUnfoldedBytes = std::size_t{1} << 30;

void append_note(std::string& out, std::size_t count) {
  char digits[24];
  char* end = std::to_chars(digits, digits + sizeof digits, count).ptr;
  out += notes::kOpen;
  out += kPrefix;
  out.append(digits, end);
  out += kSuffix;
  out += notes::kClose;
}

// The run length a note names, or 0 when the line is no run note.
std::size_t run_length(std::string_view line) {
  if (!line.starts_with(notes::kOpen) || !line.ends_with(notes::kClose)) return 0;
  line.remove_prefix(notes::kOpen.size());
  line.remove_suffix(notes::kClose.size());
  if (!line.starts_with(kPrefix) || !line.ends_with(kSuffix)) return 0;
  return notes::parse_count(line.substr(kPrefix.size(), line.size() - kPrefix.size() - kSuffix.size()));
}

std::string joined(const std::vector<std::string_view>& lines, bool ends_with_newline, std::size_t reserve) {
  std::string out;
  out.reserve(reserve);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out.append(lines[i]);
  }
  if (ends_with_newline) out += '\n';
  return out;
}

}  // namespace

std::string fold_runs(std::string_view text) {
  const notes::Lines split = notes::split_lines(text);
  const auto& lines = split.lines;
  if (text.find(notes::kOpen) != std::string_view::npos)
    for (std::string_view line : lines)
      if (run_length(line) > 0) return std::string(text);
  std::string out;
  out.reserve(text.size());
  bool folded = false;
  for (std::size_t i = 0; i < lines.size();) {
    std::size_t end = i + 1;
    while (end < lines.size() && lines[end] == lines[i]) ++end;
    const std::size_t count = end - i;
    if (i > 0) out += '\n';
    out.append(lines[i]);
    if (count > 1 && (count - 1) * (lines[i].size() + 1) > kWorthFolding) {
      out += '\n';
      append_note(out, count);
      folded = true;
    } else {
      for (std::size_t k = 1; k < count; ++k) {
        out += '\n';
        out.append(lines[i]);
      }
    }
    i = end;
  }
  if (!folded) return std::string(text);
  if (split.ends_with_newline) out += '\n';
  return out;
}

std::string unfold_runs(std::string_view text) {
  if (text.find(notes::kOpen) == std::string_view::npos) return std::string(text);
  const notes::Lines split = notes::split_lines(text);
  std::vector<std::string_view> lines;
  lines.reserve(split.lines.size());
  std::size_t bytes = 0;
  for (std::string_view line : split.lines) {
    const std::size_t count = lines.empty() ? 0 : run_length(line);
    if (count == 0) {
      lines.push_back(line);
      bytes += line.size() + 1;
      continue;
    }
    const std::string_view repeated = lines.back();
    if (bytes >= kMaxUnfoldedBytes || (count - 1) > (kMaxUnfoldedBytes - bytes) / (repeated.size() + 1))
      return std::string(text);
    for (std::size_t k = 1; k < count; ++k) lines.push_back(repeated);
    bytes += (count - 1) * (repeated.size() + 1);
  }
  return joined(lines, split.ends_with_newline, bytes);
}

}  // namespace zx::line_runs
