#include "zanthorix/transforms/json_minify.h"

#include <cstddef>

namespace zx::json_minify {
namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Copies `payload` without the whitespace between tokens. String literals are
// copied whole: a quote ends one only when it is not escaped. The payload
// must already be known to be valid JSON.
std::string strip_whitespace(std::string_view payload) {
  std::string out;
  out.reserve(payload.size());
  const char* p = payload.data();
  const char* const end = p + payload.size();
  while (p != end) {
    const char c = *p;
    if (c != '"') {
      if (!is_json_space(c)) out.push_back(c);
      ++p;
      continue;
    }
    // A string literal: copy up to and including its closing quote. A
    // backslash always escapes the byte after it, so skipping that byte is
    // all the escape tracking needed.
    const char* q = p + 1;
    while (q != end && *q != '"') q += (*q == '\\' && q + 1 != end) ? 2 : 1;
    if (q != end) ++q;
    out.append(p, q);
    p = q;
  }
  return out;
}

}  // namespace

std::expected<std::string, json::ParseError> minify_json(std::string_view payload) {
  if (payload.empty()) return std::string();
  // The parse only validates; the text itself is rewritten byte by byte so
  // number texts, escapes and duplicate keys survive exactly.
  if (auto parsed = json::parse(payload); !parsed) return std::unexpected(std::move(parsed.error()));
  return strip_whitespace(payload);
}

std::string minify_valid_json(std::string_view payload) { return strip_whitespace(payload); }

}  // namespace zx::json_minify
