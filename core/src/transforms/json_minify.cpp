#include "zanthorix/transforms/json_minify.h"

#include <cstddef>
#include <cstring>

#include "json_internal.h"

namespace zx::json_minify {
namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Copies `payload` without the whitespace between tokens. String literals are
// copied whole: a quote ends one only when it is not escaped. The payload
// must already be known to be valid JSON.
std::string strip_whitespace(std::string_view payload) {
  std::string out;
  // Written in place: the output is never longer than the payload, and the
  // pages past its end are never touched.
  out.resize_and_overwrite(payload.size(), [&](char* w, std::size_t) {
    char* const start = w;
    const char* p = payload.data();
    const char* const end = p + payload.size();
    while (p != end) {
      const char c = *p;
      if (c != '"') {
        if (!is_json_space(c)) *w++ = c;
        ++p;
        continue;
      }
      // A string literal: copied whole up to and including its closing quote.
      const char* q = json::string_literal_end(p + 1, end);
      std::memcpy(w, p, static_cast<std::size_t>(q - p));
      w += q - p;
      p = q;
    }
    return static_cast<std::size_t>(w - start);
  });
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
