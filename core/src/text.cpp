// UTF-8 validation and lossy decoding, and the quoted form of a text.
//
// Validation follows the usual "maximal subpart" rules: a bad sequence is as
// long as the longest prefix of it that could still have started a valid
// code point (1 to 3 bytes), and input that ends inside such a prefix is
// "incomplete" rather than invalid.
#include "zanthorix/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "tokenizer/utf8_check.h"
#include "zanthorix/unicode.h"

namespace zx {
namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

inline std::uint64_t load64(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Outcome of checking one sequence that starts with a non-ASCII byte.
struct SequenceCheck {
  std::size_t length = 0;  // bytes of the valid sequence, or of the bad subpart
  bool valid = false;
  bool incomplete = false;  // the input ends inside a so-far-valid prefix
};

// Checks the sequence at s[i], whose first byte is >= 0x80.
inline SequenceCheck check_sequence(const unsigned char* s, std::size_t n, std::size_t i) {
  const unsigned char first = s[i];
  std::size_t width;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (first >= 0xC2 && first <= 0xDF) {
    width = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    width = 3;
    if (first == 0xE0) lo = 0xA0;        // no overlong forms
    else if (first == 0xED) hi = 0x9F;   // no surrogates
  } else if (first >= 0xF0 && first <= 0xF4) {
    width = 4;
    if (first == 0xF0) lo = 0x90;        // no overlong forms
    else if (first == 0xF4) hi = 0x8F;   // nothing above U+10FFFF
  } else {
    return {1, false, false};
  }
  for (std::size_t k = 1; k < width; ++k) {
    if (i + k >= n) return {k, false, true};
    const unsigned char b = s[i + k];
    const bool ok = k == 1 ? (b >= lo && b <= hi) : is_continuation(b);
    if (!ok) return {k, false, false};
  }
  return {width, true, false};
}

// Skips the ASCII prefix of s[i..n) a word at a time.
inline std::size_t skip_ascii(const unsigned char* s, std::size_t n, std::size_t i) {
  while (i + 16 <= n) {
    if (((load64(s + i) | load64(s + i + 8)) & kHighBits) != 0) break;
    i += 16;
  }
  while (i + 8 <= n && (load64(s + i) & kHighBits) == 0) i += 8;
  while (i < n && s[i] < 0x80) ++i;
  return i;
}

// Checks s[i..n) one sequence at a time until an error, the end, or a
// character start at or past `limit`; returns where it stopped.
inline std::expected<std::size_t, Utf8Error> scan_until(const unsigned char* s, std::size_t n, std::size_t i,
                                                        std::size_t limit) {
  while (i < n && i < limit) {
    i = skip_ascii(s, n, i);
    // Stay in the byte loop while the text is non-ASCII.
    while (i < n && i < limit && s[i] >= 0x80) {
      const SequenceCheck c = check_sequence(s, n, i);
      if (!c.valid) {
        Utf8Error e;
        e.valid_up_to = i;
        if (!c.incomplete) e.error_len = c.length;
        return std::unexpected(e);
      }
      i += c.length;
    }
  }
  return i;
}

// Validates s[from..n). Returns the error, or nothing for valid input.
// Long valid stretches pass through the vector check a block at a time; a
// block that fails it, and the bytes just after an error (where the next
// error tends to be close), are scanned byte by byte to find the error.
inline std::expected<void, Utf8Error> validate_from(const unsigned char* s, std::size_t n, std::size_t i) {
  constexpr std::size_t kFirstScan = 64, kBlock = 4096;
  std::size_t scan = kFirstScan;
  while (true) {
    const auto scanned = scan_until(s, n, i, i + scan);
    if (!scanned) return std::unexpected(scanned.error());
    i = *scanned;
    scan = kFirstScan;
    while (n - i >= kFirstScan) {
      // The block ends at a character start unless the bytes there are no character.
      std::size_t end = std::min(n, i + kBlock);
      for (int k = 0; k < 3 && end < n && is_continuation(s[end]); ++k) --end;
      if (!tokenizer::is_valid_utf8(s + i, end - i)) {
        scan = end - i;
        break;
      }
      i = end;
    }
    if (i >= n) return {};
  }
}

bool is_printable(char32_t cp) {
  using unicode::GeneralCategory;
  switch (unicode::general_category(cp)) {
    case GeneralCategory::Cc:
    case GeneralCategory::Cf:
    case GeneralCategory::Cs:
    case GeneralCategory::Co:
    case GeneralCategory::Cn:
    case GeneralCategory::Zl:
    case GeneralCategory::Zp:
      return false;
    case GeneralCategory::Zs:
      return cp == U' ';
    default:
      return true;
  }
}

void append_hex_escape(char32_t cp, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kHex[cp & 0xF];
    cp >>= 4;
  } while (cp != 0);
  out.append("\\u{");
  while (n > 0) out.push_back(buf[--n]);
  out.push_back('}');
}

}  // namespace

std::string Utf8Error::to_string() const {
  if (error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::expected<void, Utf8Error> validate_utf8(std::string_view bytes) {
  return validate_from(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0);
}

bool is_valid_utf8(std::string_view bytes) { return validate_utf8(bytes).has_value(); }

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string scratch;
  const std::string_view decoded = utf8_lossy_view(bytes, scratch);
  if (decoded.data() == scratch.data()) return scratch;
  return std::string(decoded);
}

std::string_view utf8_lossy_view(std::string_view bytes, std::string& scratch) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  auto first = validate_from(s, n, 0);
  if (first) return bytes;

  // From the first error on, one pass byte by byte, a stretch of kStretch
  // input bytes at a time (at most three output bytes each); a stretch
  // without errors hands the rest to the block-wise check, which skips long
  // valid text fast. Invalid input (random bytes, say) has an error every
  // few bytes, each becoming U+FFFD.
  constexpr std::size_t kStretch = 64, kStretchRoom = 3 * kStretch + 4;
  std::size_t i = first.error().valid_up_to;
  scratch.resize(std::max(n + n / 4, i + kStretchRoom) + 16);
  std::memcpy(scratch.data(), s, i);
  std::size_t out = i;
  auto append = [&](const unsigned char* from, std::size_t length) {
    if (out + length > scratch.size()) scratch.resize(std::max(2 * scratch.size(), out + length));
    std::memcpy(scratch.data() + out, from, length);
    out += length;
  };
  while (i < n) {
    if (out + kStretchRoom > scratch.size()) scratch.resize(2 * scratch.size() + kStretchRoom);
    char* d = scratch.data();
    const std::size_t stop = std::min(n, i + kStretch);
    bool replaced = false;
    while (i < stop) {
      const unsigned char b = s[i];
      if (b < 0x80) {
        d[out++] = static_cast<char>(b);
        ++i;
        continue;
      }
      const SequenceCheck c = check_sequence(s, n, i);
      if (c.valid) {
        for (std::size_t k = 0; k < c.length; ++k) d[out + k] = static_cast<char>(s[i + k]);
        out += c.length;
      } else {
        d[out] = '\xEF';
        d[out + 1] = '\xBF';
        d[out + 2] = '\xBD';
        out += 3;
        replaced = true;
      }
      // An incomplete sequence runs to the end: one replacement for all of it.
      i = c.incomplete ? n : i + c.length;
    }
    if (replaced || i >= n) continue;
    auto rest = validate_from(s, n, i);
    if (rest) {
      append(s + i, n - i);
      break;
    }
    const std::size_t valid_end = rest.error().valid_up_to;
    append(s + i, valid_end - i);
    i = valid_end;
  }
  scratch.resize(out);
  return scratch;
}

char32_t next_code_point(std::string_view valid_utf8, std::size_t& pos) {
  const auto* s = reinterpret_cast<const unsigned char*>(valid_utf8.data());
  const unsigned char b0 = s[pos];
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  if (b0 < 0xE0) {
    char32_t cp = (char32_t(b0 & 0x1F) << 6) | (s[pos + 1] & 0x3F);
    pos += 2;
    return cp;
  }
  if (b0 < 0xF0) {
    char32_t cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(s[pos + 1] & 0x3F) << 6) |
                  (s[pos + 2] & 0x3F);
    pos += 3;
    return cp;
  }
  char32_t cp = (char32_t(b0 & 0x07) << 18) | (char32_t(s[pos + 1] & 0x3F) << 12) |
                (char32_t(s[pos + 2] & 0x3F) << 6) | (s[pos + 3] & 0x3F);
  pos += 4;
  return cp;
}

void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {static_cast<char>(0xF0 | (cp >> 18)),
                       static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

std::string quoted(std::string_view text) {
  std::string scratch;
  const std::string_view s = utf8_lossy_view(text, scratch);
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    // Printable ASCII other than the two escaped characters goes out as is.
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const char32_t cp = next_code_point(s, i);
    switch (cp) {
      case U'"': out.append("\\\""); break;
      case U'\\': out.append("\\\\"); break;
      case U'\t': out.append("\\t"); break;
      case U'\r': out.append("\\r"); break;
      case U'\n': out.append("\\n"); break;
      case U'\0': out.append("\\0"); break;
      default:
        if (is_printable(cp)) {
          append_utf8(cp, out);
        } else {
          append_hex_escape(cp, out);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace zx
