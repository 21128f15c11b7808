// The o200k_base pre-tokenizer, hand-written: it splits valid UTF-8 text into
// the pieces that this pattern's leftmost-first, backtracking matcher finds:
//
//   [^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?
//   |[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?
//   |\p{N}{1,3}
//   | ?[^\s\p{L}\p{N}]+[\r\n/]*
//   |\s*[\r\n]+
//   |\s+(?!\S)
//   |\s+
//
// Every character starts a match of some alternative, so the pieces tile the
// text. Each alternative is reduced below to a few forward scans; the comments
// say where backtracking would land.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "tokenizer/unicode_entry.h"

namespace zx::tokenizer {

// Character classes of the pattern, one bit each.
enum CharFlag : std::uint8_t {
  kLetter = 1,     // \p{L}
  kNumber = 2,     // \p{N}
  kSpace = 4,      // \s (White_Space)
  kNewline = 8,    // \r or \n
  kUpperish = 16,  // [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]
  kLowerish = 32,  // [\p{Ll}\p{Lm}\p{Lo}\p{M}]
};

namespace detail {

constexpr std::uint8_t category_flags(unsigned category) {
  switch (category) {
    case 0:
    case 2: return kLetter | kUpperish;  // Lu Lt
    case 1: return kLetter | kLowerish;  // Ll
    case 3:
    case 4: return kLetter | kUpperish | kLowerish;  // Lm Lo
    case 5:
    case 6:
    case 7: return kUpperish | kLowerish;  // Mn Mc Me
    case 8:
    case 9:
    case 10: return kNumber;  // Nd Nl No
    default: return 0;
  }
}

struct FlagTables {
  std::uint8_t by_entry[64];  // indexed by the Unicode table entry
  std::uint8_t ascii[128];
};

constexpr FlagTables make_flag_tables() {
  FlagTables t{};
  for (unsigned e = 0; e < 64; ++e) {
    t.by_entry[e] = category_flags(e & 0x1f) | ((e & 0x20) ? kSpace : 0);
  }
  for (unsigned c = 0; c < 128; ++c) {
    std::uint8_t f = 0;
    if (c >= 'a' && c <= 'z') f = kLetter | kLowerish;
    else if (c >= 'A' && c <= 'Z') f = kLetter | kUpperish;
    else if (c >= '0' && c <= '9') f = kNumber;
    else if ((c >= 0x09 && c <= 0x0d) || c == ' ') f = kSpace;
    if (c == '\r' || c == '\n') f |= kNewline;
    t.ascii[c] = f;
  }
  return t;
}

inline constexpr FlagTables kFlags = make_flag_tables();

// The flags of each code point below U+10000 (bmp_flags.cpp).
extern const std::array<std::uint8_t, 0x10000> kBmpFlags __attribute__((visibility("hidden")));

}  // namespace detail

struct Char {
  std::uint8_t flags;
  std::uint8_t length;  // bytes
};

// The character at p, which starts a complete UTF-8 sequence.
[[gnu::always_inline]] inline Char char_at(const unsigned char* p) {
  const unsigned b = p[0];
  if (b < 0x80) return {detail::kFlags.ascii[b], 1};
  if (b < 0xE0) return {detail::kBmpFlags[(b & 0x1F) << 6 | (p[1] & 0x3F)], 2};
  if (b < 0xF0) return {detail::kBmpFlags[(b & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)], 3};
  const char32_t cp = (b & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F);
  return {detail::kFlags.by_entry[unicode::detail::entry(cp)], 4};
}

// [^\r\n\p{L}\p{N}]: may stand before a run of letters.
inline bool is_prefix(std::uint8_t f) { return (f & (kLetter | kNumber | kNewline)) == 0; }
// [^\s\p{L}\p{N}]: punctuation, symbols, marks, controls.
inline bool is_punct(std::uint8_t f) { return (f & (kLetter | kNumber | kSpace)) == 0; }
// Lowerish but not upperish: \p{Ll}.
inline bool is_lower_only(std::uint8_t f) { return (f & (kUpperish | kLowerish)) == kLowerish; }

namespace detail {

using Ptr = const unsigned char*;

// Past the ASCII letters of one case ('a' or 'A') from p, 8 bytes at a time.
// Often there is none (no capital starts most words; no ASCII letter starts
// most words of other scripts): the first byte settles that.
template <unsigned char kFirst>
inline Ptr skip_ascii_letters(Ptr p, Ptr end) {
  if (p == end || static_cast<unsigned char>(*p - kFirst) >= 26) return p;
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  while (end - p >= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    const std::uint64_t y = x & ~kHigh;
    // Bit 7 of each byte: y >= first, y > first + 25, and x was ASCII.
    const std::uint64_t at_least = y + (0x80 - kFirst) * kOnes;
    const std::uint64_t beyond = y + (0x80 - kFirst - 26) * kOnes;
    const std::uint64_t letters = at_least & ~beyond & ~x & kHigh;
    if (letters != kHigh) return p + std::countr_zero(~letters & kHigh) / 8;
    p += 8;
  }
  while (p < end && static_cast<unsigned char>(*p - kFirst) < 26) ++p;
  return p;
}

// End of the run of characters having `flag`, from p.
inline Ptr run_end(Ptr p, Ptr end, std::uint8_t flag) {
  if (flag == kLowerish) p = skip_ascii_letters<'a'>(p, end);
  while (p < end) {
    const Char c = char_at(p);
    if (!(c.flags & flag)) break;
    p += c.length;
  }
  return p;
}

// Upperish* Lowerish+ from p: the upperish run is greedy and gives back
// characters until a lowerish one can follow. If the run is followed by a
// lowercase letter, the lowerish run takes it and everything lowerish after;
// otherwise the match ends just after the run's last lowerish character (the
// character after it is not lowerish). nullptr when neither exists.
inline Ptr upper_then_lower(Ptr p, Ptr end) {
  Ptr last_lowerish_end = nullptr;
  // ASCII capitals are upperish but not lowerish.
  p = skip_ascii_letters<'A'>(p, end);
  while (p < end) {
    const Char c = char_at(p);
    if (!(c.flags & kUpperish)) {
      if (is_lower_only(c.flags)) return run_end(p + c.length, end, kLowerish);
      break;
    }
    p += c.length;
    if (c.flags & kLowerish) last_lowerish_end = p;
  }
  return last_lowerish_end;
}

// Upperish+ Lowerish* from p; nullptr when p is not upperish.
inline Ptr upper_run_then_lower(Ptr p, Ptr end) {
  const Ptr q = run_end(p, end, kUpperish);
  if (q == p) return nullptr;
  return run_end(q, end, kLowerish);
}

// (?i:'s|'t|'re|'ve|'m|'ll|'d)? at p. Case-insensitive matching folds s with
// U+017F LATIN SMALL LETTER LONG S (C5 BF) too.
inline Ptr contraction(Ptr p, Ptr end) {
  if (end - p < 2 || p[0] != '\'') return p;
  const unsigned c = p[1] | 0x20;
  if (c == 's' || c == 't' || c == 'm' || c == 'd') return p + 2;
  if (end - p < 3) return p;
  const unsigned d = p[2] | 0x20;
  if ((c == 'r' || c == 'v') && d == 'e') return p + 3;
  if (c == 'l' && d == 'l') return p + 3;
  if (p[1] == 0xC5 && p[2] == 0xBF) return p + 3;
  return p;
}

// \p{N}{1,3}
inline Ptr digits(Ptr p, Ptr end) {
  for (int i = 0; i < 3 && p < end; ++i) {
    const Char c = char_at(p);
    if (!(c.flags & kNumber)) break;
    p += c.length;
  }
  return p;
}

// [^\s\p{L}\p{N}]+[\r\n/]* from p (p is punctuation).
inline Ptr punct_run(Ptr p, Ptr end) {
  while (p < end) {
    const Char c = char_at(p);
    if (!is_punct(c.flags)) break;
    p += c.length;
  }
  while (p < end && (*p == '\r' || *p == '\n' || *p == '/')) ++p;
  return p;
}

// The three whitespace alternatives, from a whitespace character at p.
// \s*[\r\n]+ ends after the last CR or LF of the whitespace run; else
// \s+(?!\S) takes the run, minus its last character when a non-space follows;
// else \s+ takes the single character.
inline Ptr whitespace(Ptr p, Ptr end) {
  Ptr newline_end = nullptr;
  Ptr last_start = p;
  Ptr q = p;
  while (q < end) {
    const Char c = char_at(q);
    if (!(c.flags & kSpace)) break;
    last_start = q;
    q += c.length;
    if (c.flags & kNewline) newline_end = q;
  }
  if (newline_end) return newline_end;
  if (q == end || last_start == p) return q;
  return last_start;
}

// The commonest piece of ASCII text, decided without the general path: an
// optional prefix character, ASCII capitals, then ASCII small letters, ending
// at the end of text, at an ASCII byte or at a character that is neither
// letter nor mark. There the first two alternatives reduce to that whole run
// (alternative 2 takes the capitals when no small letter follows). nullptr
// for anything else.
inline Ptr ascii_word(Ptr p, Ptr end) {
  const unsigned b = *p;
  if (b >= 0x80) return nullptr;
  const std::uint8_t f = kFlags.ascii[b];
  Ptr q = p;
  if (!(f & kLetter)) {
    if (!is_prefix(f) || p + 1 == end) return nullptr;
    ++q;
  }
  const Ptr capitals_end = skip_ascii_letters<'A'>(q, end);
  const Ptr letters_end = skip_ascii_letters<'a'>(capitals_end, end);
  if (letters_end == q) return nullptr;
  if (letters_end < end && *letters_end >= 0x80) {
    // A letter or mark would carry the run on; anything else ends it, and
    // no contraction starts with it.
    return char_at(letters_end).flags & (kUpperish | kLowerish) ? nullptr : letters_end;
  }
  return contraction(letters_end, end);
}

// The other pieces that start with an ASCII character not starting an
// ascii_word, when the character after it is ASCII too and no letter: then
// no letter alternative applies, and the first character alone picks the
// rest (digits, whitespace, or a run of punctuation with a space before it
// or not). nullptr for anything else.
inline Ptr ascii_other(Ptr p, Ptr end) {
  const std::uint8_t f = kFlags.ascii[*p];
  if (f & kLetter) return nullptr;
  if (f & kNumber) return digits(p, end);
  if (p + 1 == end) return end;
  const unsigned next = p[1];
  if (next >= 0x80 || (kFlags.ascii[next] & kLetter)) return nullptr;
  if (!(f & kSpace)) return punct_run(p, end);
  return *p == ' ' && is_punct(kFlags.ascii[next]) ? punct_run(p + 1, end) : whitespace(p, end);
}

// Words of scripts written with two or three bytes a character (Cyrillic,
// Greek, Arabic, Hebrew, Indic, Thai, Chinese), decided in one tight loop.
// From a letter, the run of lowerish characters (small letters, other
// letters, marks) makes the first alternative's whole match, with a prefix
// character before it or not, when the run ends at the end of text, at a
// character that is neither letter nor mark, or at a capital after a small
// letter: the upperish characters that start the run give back until a
// lowerish one follows, and the run's last character is lowerish; a small
// letter (lowerish only) ends the upperish part before the capital.

// The end of such a run from p, after a first letter that was a small one
// or not; nullptr when the run ends otherwise (at a capital after no small
// letter, or at a character of four bytes).
inline Ptr lowerish_run(Ptr p, Ptr end, bool small_seen) {
  while (p < end) {
    const unsigned b = *p;
    std::uint8_t f;
    std::size_t length;
    if (b < 0x80) {
      f = kFlags.ascii[b];  // small letters carry the run on (accented Latin words)
      length = 1;
    } else if (b < 0xE0) {
      f = kBmpFlags[(b & 0x1F) << 6 | (p[1] & 0x3F)];
      length = 2;
    } else if (b < 0xF0) {
      f = kBmpFlags[(b & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)];
      length = 3;
    } else {
      return nullptr;
    }
    if (!(f & kLowerish)) return !(f & kUpperish) || small_seen ? p : nullptr;
    small_seen |= !(f & kUpperish);
    p += length;
  }
  return p;
}

// A piece that is such a run from a letter of two bytes or more, after an
// ASCII prefix character or not; nullptr when p starts none.
inline Ptr word_of_other_script(Ptr p, Ptr end) {
  Ptr start = p;
  if (*p < 0x80) {
    if (!is_prefix(kFlags.ascii[*p]) || end - p < 2 || p[1] < 0xC0) return nullptr;
    start = p + 1;
  }
  const Char first = char_at(start);
  if ((first.flags & (kLetter | kLowerish)) != (kLetter | kLowerish)) return nullptr;
  const Ptr q = lowerish_run(start + first.length, end, !(first.flags & kUpperish));
  return q == nullptr ? nullptr : contraction(q, end);
}

// The end of the piece at p by the general path, which every shortcut of
// piece_end agrees with where it applies.
inline Ptr general_piece_end(Ptr p, Ptr end) {
  const Char c0 = char_at(p);
  const Ptr after = p + c0.length;
  const std::uint8_t next_flags = after < end ? char_at(after).flags : 0;
  // A prefix character leads into alternatives 1 and 2 only when a letter or
  // mark follows it.
  const bool prefix = is_prefix(c0.flags) && (next_flags & (kUpperish | kLowerish));
  // Alternative 1, with then without a prefix character; then alternative 2.
  if (prefix) {
    if (Ptr q = upper_then_lower(after, end)) return contraction(q, end);
  }
  if (c0.flags & (kUpperish | kLowerish)) {
    if (Ptr q = upper_then_lower(p, end)) return contraction(q, end);
  }
  if (prefix) {
    if (Ptr q = upper_run_then_lower(after, end)) return contraction(q, end);
  }
  if (c0.flags & kUpperish) return contraction(upper_run_then_lower(p, end), end);
  if (c0.flags & kNumber) return digits(p, end);
  if (*p == ' ' && after < end && is_punct(next_flags)) return punct_run(after, end);
  if (is_punct(c0.flags)) return punct_run(p, end);
  return whitespace(p, end);
}

}  // namespace detail

// The end of the piece that starts at p; p < end, [p, end) valid UTF-8.
// Out of line: inlined into the counter's piece loop, with the shortcut for
// other scripts, it slowed text of accented Latin letters by a twentieth.
[[gnu::noinline]] inline const unsigned char* piece_end(const unsigned char* p, const unsigned char* end) {
  using namespace detail;
  if (Ptr q = ascii_word(p, end)) return q;
  if (*p < 0x80) {
    if (Ptr q = ascii_other(p, end)) return q;
  }
  if (Ptr q = word_of_other_script(p, end)) return q;
  return general_piece_end(p, end);
}

}  // namespace zx::tokenizer
