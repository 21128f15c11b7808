// Terminal rendering.
//
// The text is played onto one line of cells at a time, as a terminal would:
// each code point is written into the cell under the cursor, which then moves
// one column on. A carriage return (not before a line feed) puts the cursor
// back to column 0, a backspace one column back, and the few cursor and erase
// sequences that act within a line (CSI C, D, G and K) do what they say; every
// other escape sequence is dropped. A line feed writes the line's cells out.
// A cell refers to the bytes of its code point in the input, so that writing a
// cell is O(1) and the whole rendering is linear. Cells the cursor skipped or
// an erase cleared are blank: written as spaces before later text, dropped at
// the end of a line.
#include "zanthorix/transforms/terminal.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace zx::terminal {
namespace {

constexpr char kEsc = '\x1b';
constexpr char kBell = '\x07';
constexpr char kBackspace = '\b';
// Cursor movements go no further right than this: a terminal is narrower,
// and it bounds what a tiny sequence can make a line grow by.
constexpr std::size_t kMaxColumn = 512;

struct Cell {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;  // 0: blank
};

std::size_t code_point_length(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 && lead < 0xF8 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (at + length > text.size()) return 1;
  for (std::size_t i = 1; i < length; ++i)
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 1;
  return length;
}

class Screen {
 public:
  explicit Screen(std::string_view text) : text_(text) { out_.reserve(text.size()); }

  std::string take() {
    end_line({});
    return std::move(out_);
  }

  void write(std::size_t offset, std::size_t length) {
    if (cursor_ >= cells_.size()) cells_.resize(cursor_ + 1);
    cells_[cursor_++] = Cell{static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(length)};
  }
  void carriage_return() { cursor_ = 0; }
  void back(std::size_t n) { cursor_ -= std::min(cursor_, n); }
  void forward(std::size_t n) { cursor_ = std::min(cursor_ + n, std::max(kMaxColumn, cursor_)); }
  void to_column(std::size_t column) { cursor_ = std::min(column, kMaxColumn); }

  // CSI K: 0 from the cursor to the end, 1 from the start to the cursor, 2 all.
  void erase_in_line(unsigned mode) {
    if (mode == 0) {
      if (cursor_ < cells_.size()) cells_.resize(cursor_);
    } else if (mode == 1) {
      std::fill(cells_.begin(), cells_.begin() + static_cast<std::ptrdiff_t>(std::min(cursor_ + 1, cells_.size())),
                Cell{});
    } else if (mode == 2) {
      cells_.clear();
    }
  }

  // Writes the line's final state, then `ending` ("\n", "\r\n" or nothing).
  void end_line(std::string_view ending) {
    std::size_t last = cells_.size();
    while (last > 0 && cells_[last - 1].length == 0) --last;
    for (std::size_t i = 0; i < last; ++i) {
      if (cells_[i].length == 0) out_ += ' ';
      else out_.append(text_.substr(cells_[i].offset, cells_[i].length));
    }
    out_.append(ending);
    cells_.clear();
    cursor_ = 0;
  }

 private:
  std::string_view text_;
  std::string out_;
  std::vector<Cell> cells_;
  std::size_t cursor_ = 0;
};

bool is_csi_parameter(char c) { return c >= 0x30 && c <= 0x3F; }
bool is_intermediate(char c) { return c >= 0x20 && c <= 0x2F; }
bool is_final(char c) { return c >= 0x40 && c <= 0x7E; }

// The first numeric parameter of a CSI sequence, or `fallback` when absent.
unsigned first_parameter(std::string_view parameters, unsigned fallback) {
  unsigned value = 0;
  bool any = false;
  for (char c : parameters) {
    if (c < '0' || c > '9') break;
    value = std::min(value * 10 + static_cast<unsigned>(c - '0'), 1'000'000u);
    any = true;
  }
  return any ? value : fallback;
}

// CSI: ESC [ parameters intermediates final. `at` is just past the "[".
// Returns where the text resumes; a sequence cut short by a byte that cannot
// belong to it ends before that byte.
std::size_t csi(std::string_view text, std::size_t at, Screen& screen) {
  const std::size_t start = at;
  while (at < text.size() && is_csi_parameter(text[at])) ++at;
  const std::string_view parameters = text.substr(start, at - start);
  while (at < text.size() && is_intermediate(text[at])) ++at;
  if (at >= text.size() || !is_final(text[at])) return at;
  const bool plain = at == start + parameters.size();  // no intermediates
  if (plain && (parameters.empty() || parameters.front() != '?')) {
    switch (text[at]) {
      case 'C': screen.forward(std::max(first_parameter(parameters, 1), 1u)); break;
      case 'D': screen.back(std::max(first_parameter(parameters, 1), 1u)); break;
      case 'G': screen.to_column(std::max(first_parameter(parameters, 1), 1u) - 1); break;
      case 'K': screen.erase_in_line(first_parameter(parameters, 0)); break;
      default: break;
    }
  }
  return at + 1;
}

// A control string (OSC, DCS, SOS, PM, APC) from `at`, ended by BEL or by
// ESC \. A line feed also ends it, before the line feed: an unterminated
// string must not swallow the rest of the output.
std::size_t control_string(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    const char c = text[at];
    if (c == kBell) return at + 1;
    if (c == '\n') return at;
    if (c == kEsc && at + 1 < text.size() && text[at + 1] == '\\') return at + 2;
    ++at;
  }
  return at;
}

// An escape sequence starting at the ESC at `at`; returns where the text
// resumes.
std::size_t escape(std::string_view text, std::size_t at, Screen& screen) {
  if (at + 1 >= text.size()) return at + 1;
  const char kind = text[at + 1];
  switch (kind) {
    case '[': return csi(text, at + 2, screen);
    case ']':
    case 'P':
    case 'X':
    case '^':
    case '_': return control_string(text, at + 2);
    default: break;
  }
  std::size_t next = at + 1;
  while (next < text.size() && is_intermediate(text[next])) ++next;  // ESC ( B, ESC # 8, ...
  if (next < text.size() && text[next] >= 0x30 && text[next] <= 0x7E) return next + 1;
  return next;  // a lone ESC: dropped
}

}  // namespace

bool needs_rendering(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == kEsc || c == kBell || c == kBackspace) return true;
    if (c == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n')) return true;
  }
  return false;
}

std::string render(std::string_view text) {
  // Cells hold 32-bit offsets; no tool output comes near that size.
  if (!needs_rendering(text) || text.size() > UINT32_MAX) return std::string(text);
  Screen screen(text);
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    switch (c) {
      case kEsc: at = escape(text, at, screen); continue;
      case kBell: ++at; continue;
      case kBackspace:
        screen.back(1);
        ++at;
        continue;
      case '\n':
        screen.end_line("\n");
        ++at;
        continue;
      case '\r':
        if (at + 1 < text.size() && text[at + 1] == '\n') {
          screen.end_line("\r\n");
          at += 2;
        } else {
          screen.carriage_return();
          ++at;
        }
        continue;
      default: break;
    }
    const std::size_t length = code_point_length(text, at);
    screen.write(at, length);
    at += length;
  }
  return screen.take();
}

}  // namespace zx::terminal
