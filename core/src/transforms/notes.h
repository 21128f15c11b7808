// The note lines the request path writes into text (run notes, table notes):
// a line framed by "⟦" and "⟧", which no command prints. A text that already
// holds such a line is not folded, so a note in a folded text is always one
// the fold wrote.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace zx::notes {

inline constexpr std::string_view kOpen = "\u27e6";   // ⟦
inline constexpr std::string_view kClose = "\u27e7";  // ⟧

inline bool is_framed(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line.size() >= kOpen.size() + kClose.size() && line.starts_with(kOpen) && line.ends_with(kClose);
}

// True when some line of `text` is framed like a note.
inline bool has_framed_line(std::string_view text) {
  std::size_t at = 0;
  while ((at = text.find(kOpen, at)) != std::string_view::npos) {
    if (at == 0 || text[at - 1] == '\n') {
      std::size_t end = text.find('\n', at);
      if (end == std::string_view::npos) end = text.size();
      if (is_framed(text.substr(at, end - at))) return true;
    }
    at += kOpen.size();
  }
  return false;
}

// Lines cut at line feeds: each piece without its line feed; a text ending
// with a line feed has no empty piece after it (`ends_with_newline` tells).
struct Lines {
  std::vector<std::string_view> lines;
  bool ends_with_newline = false;
};

inline Lines split_lines(std::string_view text) {
  Lines out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
    if (nl == nullptr) {
      out.lines.push_back(text.substr(pos));
      return out;
    }
    const auto end = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data());
    out.lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  out.ends_with_newline = !text.empty();
  return out;
}

// A decimal count of at least 2 without leading zeros, or 0.
inline std::size_t parse_count(std::string_view digits) {
  if (digits.empty() || digits.size() > 12 || digits.front() == '0') return 0;
  std::size_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n >= 2 ? n : 0;
}

}  // namespace zx::notes
