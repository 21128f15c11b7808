// UTF-8 validation and lossy decoding, and the quoted form of a text.
//
// Validation follows the usual "maximal subpart" rules: a bad sequence is as
// long as the longest prefix of it that could still have started a valid
// code point (1 to 3 bytes), and input that ends inside such a prefix is
// "incomplete" rather than invalid.
#include "zanthorix/text.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "bytes.h"
#include "utf8.h"
#include "zanthorix/unicode.h"

namespace zx {
namespace {

using utf8::check_sequence;
using utf8::is_continuation;
using utf8::SequenceCheck;

// Checks s[i..n) one sequence at a time until an error, the end, or a
// character start at or past `limit`; returns where it stopped.
inline std::expected<std::size_t, Utf8Error> scan_until(const unsigned char* s, std::size_t n, std::size_t i,
                                                        std::size_t limit) {
  while (i < n && i < limit) {
    i = bytes::skip_ascii(s, n, i);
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
      if (!utf8::is_valid(s + i, end - i)) {
        scan = end - i;
        break;
      }
      i = end;
    }
    if (i >= n) return {};
  }
}

// Lossy decoding a block of bytes at a time. Whether a byte is kept,
// replaced or dropped depends only on the three bytes either side of it, so
// a whole block is classified at once:
// - ASCII is kept;
// - a lead byte (C2-F4) is kept when its sequence is complete, else it
//   becomes U+FFFD for the longest prefix that could still have been valid;
// - a continuation byte inside such a prefix is kept when the sequence is
//   complete, else dropped (its lead stands for it); no lead byte is ever
//   part of another sequence, so the nearest lead before it decides;
// - any other byte becomes U+FFFD.
constexpr std::size_t kBlock = 16;
constexpr std::size_t kLookaround = 3;
constexpr std::size_t kLossyRoom = 3 * kBlock + 4;  // a block's largest output, and the slack of 4-byte stores

using Bytes16 = unsigned char __attribute__((vector_size(16)));

inline Bytes16 load16(const unsigned char* p) {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline Bytes16 splat(unsigned char c) { return Bytes16{} + c; }
inline Bytes16 mask(auto comparison) { return reinterpret_cast<Bytes16>(comparison); }
inline Bytes16 between(Bytes16 x, unsigned char lo, unsigned char hi) {
  return mask(x >= splat(lo)) & mask(x <= splat(hi));
}
inline Bytes16 continuation(Bytes16 x) { return between(x, 0x80, 0xBF); }

// The valid prefix of the sequence led by the bytes of `a`, followed by b, c, d.
struct Prefix {
  Bytes16 two, three, four;  // the first 2, 3 or 4 bytes are a valid start
  Bytes16 complete;
};

inline Prefix prefix_of(Bytes16 a, Bytes16 b, Bytes16 c, Bytes16 d) {
  // The second byte's range excludes overlong forms, surrogates and code
  // points above U+10FFFF.
  const Bytes16 lo = splat(0x80) | (mask(a == splat(0xE0)) & splat(0x20)) | (mask(a == splat(0xF0)) & splat(0x10));
  const Bytes16 hi = splat(0xBF) & ~(mask(a == splat(0xED)) & splat(0x20)) & ~(mask(a == splat(0xF4)) & splat(0x30));
  Prefix p;
  p.two = between(a, 0xC2, 0xF4) & mask(b >= lo) & mask(b <= hi);
  p.three = p.two & mask(a >= splat(0xE0)) & continuation(c);
  p.four = p.three & mask(a >= splat(0xF0)) & continuation(d);
  p.complete = (p.two & mask(a <= splat(0xDF))) | (p.three & mask(a <= splat(0xEF))) | p.four;
  return p;
}

// What becomes of each byte of a block: 0xFF where the byte is kept, or
// replaced by U+FFFD; dropped where neither.
struct LossyBlock {
  Bytes16 keep, replace;
};

// Classifies s[i, i + kBlock); bytes past the end count as ASCII.
inline LossyBlock classify_block(const unsigned char* s, std::size_t n, std::size_t i) {
  unsigned char padded[kLookaround + kBlock + kLookaround] = {};
  const unsigned char* at = s + i;
  if (i < kLookaround || n - i < kBlock + kLookaround) {
    for (std::size_t k = 0; k < sizeof padded; ++k) {
      const std::size_t j = i + k;
      if (j >= kLookaround && j - kLookaround < n) padded[k] = s[j - kLookaround];
    }
    at = padded + kLookaround;
  }
  const Bytes16 m3 = load16(at - 3), m2 = load16(at - 2), m1 = load16(at - 1), x0 = load16(at);
  const Bytes16 x1 = load16(at + 1), x2 = load16(at + 2), x3 = load16(at + 3);
  const Prefix here = prefix_of(x0, x1, x2, x3);
  const Prefix from1 = prefix_of(m1, x0, x1, x2), from2 = prefix_of(m2, m1, x0, x1), from3 = prefix_of(m3, m2, m1, x0);
  // A continuation byte is inside the prefix led by the byte 1, 2 or 3 before it.
  const Bytes16 inside = from1.two | from2.three | from3.four;
  const Bytes16 inside_complete = (from1.two & from1.complete) | (from2.three & from2.complete) | from3.four;
  LossyBlock block;
  block.keep = mask(x0 < splat(0x80)) | (between(x0, 0xC2, 0xF4) & here.complete) | inside_complete;
  block.replace = ~block.keep & ~inside;
  return block;
}

inline bool all_set(Bytes16 v) {
  std::uint64_t w[2];
  std::memcpy(w, &v, sizeof w);
  return (w[0] & w[1]) == ~std::uint64_t{0};
}

inline bool any_set(Bytes16 v, std::size_t length) {
  unsigned char b[kBlock];
  std::memcpy(b, &v, sizeof b);
  unsigned char any = 0;
  for (std::size_t k = 0; k < length; ++k) any |= b[k];
  return any != 0;
}

// U+FFFD as it lies in memory, first byte first.
constexpr std::uint32_t kReplacementWord = std::endian::native == std::endian::little ? 0x00BDBFEFu : 0xEFBFBD00u;

// Writes the first `length` bytes of a classified block to `out`, which has
// kLossyRoom bytes of room; returns the end of what it wrote.
inline char* write_block(const unsigned char* src, std::size_t length, const LossyBlock& block, char* out) {
  if (length == kBlock && all_set(block.keep)) {
    std::memcpy(out, src, kBlock);
    return out + kBlock;
  }
  unsigned char keep[kBlock], replace[kBlock];
  std::memcpy(keep, &block.keep, kBlock);
  std::memcpy(replace, &block.replace, kBlock);
  for (std::size_t k = 0; k < length; ++k) {
    // One store of U+FFFD or of the byte, then a step of 3, 1 or 0. The
    // choice is a mask: as a branch, it is a coin toss on bad input.
    const std::uint32_t replaced = 0u - (replace[k] & 1u);
    const std::uint32_t word = (kReplacementWord & replaced) | (src[k] & ~replaced);
    std::memcpy(out, &word, sizeof word);
    out += (keep[k] & 1) + (replace[k] & 3);
  }
  return out;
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
    case GeneralCategory::Zp: return false;
    case GeneralCategory::Zs: return cp == U' ';
    default: return true;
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

  // From the first error on, kBlock bytes at a time: each block's bytes are
  // classified together (see classify_block), and written without a branch
  // per byte. A stretch of kStretch bytes without a replacement hands the
  // rest to the block-wise check, which skips long valid text fast. Invalid
  // input (random bytes, say) has an error every few bytes.
  constexpr std::size_t kStretch = 64;
  std::size_t i = first.error().valid_up_to;
  scratch.resize(std::max(n + n / 4, i + kLossyRoom) + 16);
  std::memcpy(scratch.data(), s, i);
  std::size_t out = i;
  while (i < n) {
    // The stretch ends at a character start, where the check can take over.
    std::size_t stop = std::min(n, i + kStretch);
    for (int k = 0; k < 3 && stop < n && is_continuation(s[stop]); ++k) ++stop;
    bool replaced = false;
    while (i < stop) {
      if (out + kLossyRoom > scratch.size()) scratch.resize(2 * scratch.size() + kLossyRoom);
      const std::size_t length = std::min(kBlock, stop - i);
      const LossyBlock block = classify_block(s, n, i);
      out = static_cast<std::size_t>(write_block(s + i, length, block, scratch.data() + out) - scratch.data());
      replaced |= any_set(block.replace, length);
      i += length;
    }
    if (replaced || i >= n) continue;
    auto rest = validate_from(s, n, i);
    const std::size_t valid = (rest ? n : rest.error().valid_up_to) - i;
    if (out + valid + kLossyRoom > scratch.size()) scratch.resize(out + valid + 2 * kLossyRoom + n / 4);
    std::memcpy(scratch.data() + out, s + i, valid);
    out += valid;
    i += valid;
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
    char32_t cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(s[pos + 1] & 0x3F) << 6) | (s[pos + 2] & 0x3F);
    pos += 3;
    return cp;
  }
  char32_t cp = (char32_t(b0 & 0x07) << 18) | (char32_t(s[pos + 1] & 0x3F) << 12) | (char32_t(s[pos + 2] & 0x3F) << 6) |
                (s[pos + 3] & 0x3F);
  pos += 4;
  return cp;
}

void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
    return;
  }
  char b[4];
  out.append(b, utf8::encode(cp, b));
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
