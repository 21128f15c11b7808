#include "transforms/json_escapes.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The number of '"' in `run`.
std::size_t count_quotes(std::string_view run) {
  std::size_t n = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Per-lane counters (a match compares as -1), summed before they can wrap.
  const __m128i quote = _mm_set1_epi8('"');
  while (i + 16 <= run.size()) {
    __m128i lanes = _mm_setzero_si128();
    for (int k = 0; k < 255 && i + 16 <= run.size(); ++k, i += 16) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(run.data() + i));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(chunk, quote));
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    n += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) + static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
  }
#endif
  for (; i < run.size(); ++i) n += run[i] == '"';
  return n;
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

// Walks the text from backslash to backslash. Between two of them every
// quote is a delimiter, so only their number (for which side of a string the
// walk is on), the first (which may close a string that held an escape) and
// the last (which may open the string the next backslash is in) matter. Text
// with few backslashes is thus crossed at the speed of memchr and a quote
// count.
std::vector<QuotedSpan> strings_with_escapes(std::string_view text) {
  std::vector<QuotedSpan> spans;
  bool in_string = false;
  bool has_escape = false;  // the current string holds one
  std::size_t open = 0;     // the current string's opening quote
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t backslash = text.find('\\', pos);
    if (backslash == std::string_view::npos) backslash = text.size();
    const std::string_view run = text.substr(pos, backslash - pos);
    if (const std::size_t quotes = count_quotes(run); quotes > 0) {
      if (in_string && has_escape) spans.push_back({open, pos + run.find('"')});
      if (quotes % 2 == 1) in_string = !in_string;
      has_escape = false;
      if (in_string) open = pos + run.rfind('"');
    }
    if (backslash == text.size()) break;
    if (in_string) has_escape = true;
    pos = backslash + 2;  // the escaped byte, a quote included, is no delimiter
  }
  return spans;
}

}  // namespace zx::redaction
