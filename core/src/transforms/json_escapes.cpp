#include "transforms/json_escapes.h"

#include <cstring>

#include "zanthorix/text.h"

namespace zx::redaction {
namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hex_digit(char c) { return hex_value(c) >= 0; }

// The code unit of the "\uXXXX" at `p`, or -1 when there is none.
long unicode_escape_at(std::string_view text, std::size_t p) {
  if (text.size() - p < 6 || text[p] != '\\' || text[p + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t i = p + 2; i < p + 6; ++i) {
    const int digit = hex_value(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool is_leading_surrogate(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_trailing_surrogate(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

char simple_escape(char letter) {
  switch (letter) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

// Whether the run of backslashes that ends just before `end` has odd length,
// so that its last backslash escapes the byte at `end`.
bool escaped_at(std::string_view text, std::size_t end) {
  std::size_t run = 0;
  while (run < end && text[end - 1 - run] == '\\') ++run;
  return run % 2 == 1;
}

}  // namespace

void decode_json_escapes(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size());
  std::size_t copied = 0;
  for (std::size_t p = text.find('\\'); p != std::string_view::npos; p = text.find('\\', p)) {
    out.append(text, copied, p - copied);
    if (p + 1 == text.size()) {
      copied = p;
      break;
    }
    if (const char c = simple_escape(text[p + 1]); c != 0) {
      out.push_back(c);
      p += 2;
    } else if (const long unit = unicode_escape_at(text, p); unit >= 0) {
      const long next = is_leading_surrogate(unit) ? unicode_escape_at(text, p + 6) : -1;
      if (is_trailing_surrogate(next)) {
        append_utf8(static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00)), out);
        p += 12;
      } else {
        const bool lone = is_leading_surrogate(unit) || is_trailing_surrogate(unit);
        append_utf8(lone ? kReplacementCharacter : static_cast<char32_t>(unit), out);
        p += 6;
      }
    } else {
      out.push_back('\\');
      p += 1;
    }
    copied = p;
  }
  out.append(text, copied);
}

bool inside_json_escape(std::string_view text, std::size_t p) {
  if (p == 0 || p >= text.size()) return false;
  if (escaped_at(text, p)) return true;
  if (!is_hex_digit(text[p])) return false;
  // The k-th hex digit of "\uXXXX" follows the 'u' by k.
  for (std::size_t k = 1; k <= 4 && k <= p; ++k) {
    const char c = text[p - k];
    if (c == 'u') return escaped_at(text, p - k);
    if (!is_hex_digit(c)) return false;
  }
  return false;
}

std::size_t closing_quote(std::string_view text, std::size_t from) {
  for (std::size_t q = text.find('"', from); q != std::string_view::npos; q = text.find('"', q + 1))
    if (!escaped_at(text, q)) return q;
  return std::string_view::npos;
}

}  // namespace zx::redaction
