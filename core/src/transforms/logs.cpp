// Log compaction: a run of n >= 3 identical adjacent lines becomes the line,
// the marker "[repeated {n}x]" and the line again. Optionally a leading
// timestamp is removed from every line first, so that lines differing only in
// their timestamps collapse too.
//
// The two timestamp shapes are anchored patterns, matched by hand:
//   ISO 8601  ^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d+)?(?:Z|[+-]\d{2}:\d{2})[ \t]+
//   syslog    ^[A-Z][a-z]{2}[ \t]+\d{1,2}[ \t]+\d{2}:\d{2}:\d{2}[ \t]+
// with \d any Unicode decimal digit. Every repetition in them is followed by
// something its own class excludes, so the greedy reading is the only one a
// backtracking engine could accept: each matcher is a single forward scan.
#include "zanthorix/transforms/logs.h"

#include <charconv>

#include "transforms/matchers.h"

namespace zx::logs {
namespace {

using textmatch::ByteClass;

constexpr ByteClass kBlank(" \t");
constexpr ByteClass kUpper("A-Z");
constexpr ByteClass kLower("a-z");

// A forward-only reader over one line. Every step either consumes what it
// asks for and returns true, or returns false (the caller then gives up).
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  std::size_t pos() const { return pos_; }

  bool byte(char c) {
    if (!textmatch::byte_at(s_, pos_, c)) return false;
    ++pos_;
    return true;
  }
  bool byte_in(const ByteClass& cls) {
    if (pos_ >= s_.size() || !cls(s_[pos_])) return false;
    ++pos_;
    return true;
  }
  // Exactly n decimal digits.
  [[gnu::always_inline]] bool digits(int n) {
    for (; n > 0; --n)
      if (!digit()) return false;
    return true;
  }
  [[gnu::always_inline]] bool digit() {
    std::size_t len = textmatch::decimal_digit_length(s_, pos_);
    pos_ += len;
    return len != 0;
  }
  // One or more blanks, as many as there are.
  bool blanks() {
    std::size_t end = textmatch::run_end(s_, pos_, kBlank);
    if (end == pos_) return false;
    pos_ = end;
    return true;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// Length of the ISO 8601 prefix with its blanks, or 0.
std::size_t iso8601_timestamp_length(std::string_view line) {
  Cursor c(line);
  if (!(c.digits(4) && c.byte('-') && c.digits(2) && c.byte('-') && c.digits(2) && c.byte('T') && c.digits(2) &&
        c.byte(':') && c.digits(2) && c.byte(':') && c.digits(2)))
    return 0;
  // A '.' not followed by a digit cannot start the zone either, so a failed
  // fraction fails the whole match.
  if (c.byte('.')) {
    if (!c.digit()) return 0;
    while (c.digit()) {}
  }
  if (!c.byte('Z')) {
    if (!((c.byte('+') || c.byte('-')) && c.digits(2) && c.byte(':') && c.digits(2))) return 0;
  }
  return c.blanks() ? c.pos() : 0;
}

// Length of the syslog prefix with its blanks, or 0.
std::size_t syslog_timestamp_length(std::string_view line) {
  Cursor c(line);
  if (!(c.byte_in(kUpper) && c.byte_in(kLower) && c.byte_in(kLower) && c.blanks() && c.digit())) return 0;
  c.digit();  // the optional second digit of the day; a digit can never be a blank
  if (!(c.blanks() && c.digits(2) && c.byte(':') && c.digits(2) && c.byte(':') && c.digits(2))) return 0;
  return c.blanks() ? c.pos() : 0;
}

std::string repeat_marker(std::size_t n) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  std::string marker = "[repeated ";
  marker.append(digits, end);
  marker += "x]";
  return marker;
}

// The output lines of one run, handed to `emit` one by one.
template <class Emit>
void emit_run(std::string_view line, std::size_t run_length, Emit&& emit) {
  if (run_length >= 3) {
    emit(line);
    emit(std::string_view(repeat_marker(run_length)));
    emit(line);
    return;
  }
  for (std::size_t i = 0; i < run_length; ++i) emit(line);
}

}  // namespace

std::string_view strip_timestamp(std::string_view line) {
  if (std::size_t n = iso8601_timestamp_length(line)) return line.substr(n);
  if (std::size_t n = syslog_timestamp_length(line)) return line.substr(n);
  return line;
}

std::string compact(std::string_view text, bool strip_timestamps) {
  if (text.empty()) return {};
  std::vector<std::string_view> lines;
  lines.reserve(text.size() / 64 + 1);
  textmatch::for_each_line(
      text, [&](std::string_view line) { lines.push_back(strip_timestamps ? strip_timestamp(line) : line); });
  return collapse_adjacent_runs(lines);
}

std::string collapse_adjacent_runs(const std::vector<std::string_view>& lines) {
  std::string out;
  std::size_t total = 0;
  for (auto line : lines) total += line.size() + 1;
  out.reserve(total);
  bool first = true;
  auto emit = [&](std::string_view line) {
    if (!first) out += '\n';
    first = false;
    out += line;
  };
  for (std::size_t i = 0; i < lines.size();) {
    std::size_t j = i + 1;
    while (j < lines.size() && lines[j] == lines[i]) ++j;
    emit_run(lines[i], j - i, emit);
    i = j;
  }
  return out;
}

void push_run(std::vector<std::string>& out, std::string_view line, std::size_t run_length) {
  emit_run(line, run_length, [&](std::string_view l) { out.emplace_back(l); });
}

}  // namespace zx::logs
