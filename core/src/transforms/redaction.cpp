// Secret redaction. Five shapes, applied one after the other, each to the
// output of the previous one:
//
//   jwt         eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+   -> [REDACTED:jwt]
//   api_key     one of the key forms below, at the start of a word    -> [REDACTED:api_key]
//   aws_key     AKIA[0-9A-Z]{16}                                     -> [REDACTED:aws_key]
//   basic_auth  (https?://)USER:PASSWORD@                            -> ${1}[REDACTED-BASIC-AUTH]@
//   bearer      (?i)Bearer\s+[A-Za-z0-9\-._~+/]+=*                   -> Bearer [REDACTED:bearer_token]
//
// \s is Unicode White_Space. In basic_auth, USER is one or more characters
// other than ':' '/' '@', and PASSWORD one or more other than '@' '/'; neither
// may hold white space, a quote (" ' `), a backslash or a character that a URL
// cannot carry unencoded in its user information (< > { } | ^ [ ] # ?). The
// last two groups keep a match inside one URL: without them, in
// {"homepage":"https://a.example","email":"me@b.example"} the credentials
// would run from "https://" across the quotes to the email's '@', and the
// replacement would delete data. Under case folding the Bearer token class
// also admits U+017F (long s, folds to s) and U+212A (Kelvin sign, folds to k).
//
// The api-key family: each form is a fixed prefix and a body, and matches
// only where the prefix starts a word (no ASCII letter or digit before it), so
// that a key-like run inside a longer token (a URL path, a hash) is left
// alone. The forms exclude each other at any one start, so their order does
// not matter:
//
//   sk-(proj|svcacct|admin)-[A-Za-z0-9_-]{20,}     sk-ant-api03-[A-Za-z0-9_-]{20,}
//   sk-[A-Za-z0-9]{20,}                            (sk|rk)_live_[A-Za-z0-9]{16,}
//   gh[pousr]_[A-Za-z0-9]{36}                      github_pat_[A-Za-z0-9_]{22,}
//   xox[baprs]-[A-Za-z0-9-]{10,}                   AIza[A-Za-z0-9_-]{35}
//
// Matching is leftmost-first. Within every pattern each repetition is
// followed by something its class excludes, so the greedy reading is the only
// one that can succeed: each attempt is one forward read, without
// backtracking. Every matcher is linear: a failed jwt attempt lets the search
// skip every later "eyJ" inside its first run, which would fail the same way.
//
// redact finds the candidate starts of all five patterns in one vector pass,
// then applies the patterns one after the other on those candidates only; see
// sequential_replacements for why that equals five passes over the text.
#include "zanthorix/transforms/redaction.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "transforms/json_escapes.h"
#include "transforms/matchers.h"
#include "transforms/secret_matchers.h"
#include "zanthorix/json.h"
#include "zanthorix/text.h"

namespace zx::redaction {
namespace {

using textmatch::ByteClass;
using textmatch::npos;

constexpr ByteClass kBase64Url("A-Za-z0-9_-");
constexpr ByteClass kAlnum("A-Za-z0-9");
constexpr ByteClass kUpperOrDigit("0-9A-Z");
constexpr ByteClass kBearerToken("A-Za-z0-9._~+/-");
// Bytes that end the user and the password parts of a URL credential, or
// that need a closer look: ASCII white space and non-ASCII bytes.
constexpr ByteClass kUserStop(":/@\"'`\\<>{}|^[]#?\t-\r \x80-\xff");
constexpr ByteClass kPasswordStop("@/\"'`\\<>{}|^[]#?\t-\r \x80-\xff");

constexpr std::size_t kApiKeyMinLength = 20;
constexpr std::size_t kAwsKeyTailLength = 16;
constexpr std::size_t kKindCount = kSecretKinds.size();

std::size_t index_of(SecretKind kind) { return static_cast<std::size_t>(kind); }

// ---- One attempt per candidate start ----------------------------------------
//
// try_* reads the pattern at `p`, where its leading literal may begin. Without
// a match, `resume` is the first later start that could still match.

struct Attempt {
  std::optional<SecretMatch> match;
  std::size_t resume = 0;
};

Attempt no_match_after(std::size_t p) { return {std::nullopt, p + 1}; }

Attempt try_jwt(std::string_view s, std::size_t p) {
  if (s.substr(p, 3) != "eyJ") return no_match_after(p);
  std::size_t e1 = textmatch::run_end(s, p + 3, kBase64Url);
  if (e1 > p + 3 && textmatch::byte_at(s, e1, '.')) {
    std::size_t e2 = textmatch::run_end(s, e1 + 1, kBase64Url);
    if (e2 > e1 + 1 && textmatch::byte_at(s, e2, '.')) {
      std::size_t e3 = textmatch::run_end(s, e2 + 1, kBase64Url);
      if (e3 > e2 + 1) return {SecretMatch{p, e3, 0}, 0};
    }
  }
  // Any "eyJ" before e1 shares this first run's end and fails the same way.
  return {std::nullopt, e1};
}

// One form of the api-key family: a prefix, then a body of `body` bytes
// whose length is at least `min_length` and, for fixed-length forms, exactly
// that (a longer run then matches its first `min_length` bytes).
struct KeyForm {
  std::string_view prefix;
  const ByteClass* body;
  std::size_t min_length;
  bool fixed_length;
};

constexpr ByteClass kKeyBody("A-Za-z0-9_-");
constexpr ByteClass kGithubPatBody("A-Za-z0-9_");
constexpr ByteClass kSlackBody("A-Za-z0-9-");

constexpr KeyForm kKeyForms[] = {
    {"sk-proj-", &kKeyBody, 20, false},
    {"sk-svcacct-", &kKeyBody, 20, false},
    {"sk-admin-", &kKeyBody, 20, false},
    {"sk-ant-api03-", &kKeyBody, 20, false},
    {"sk-", &kAlnum, kApiKeyMinLength, false},
    {"sk_live_", &kAlnum, 16, false},
    {"rk_live_", &kAlnum, 16, false},
    {"ghp_", &kAlnum, 36, true},
    {"gho_", &kAlnum, 36, true},
    {"ghu_", &kAlnum, 36, true},
    {"ghs_", &kAlnum, 36, true},
    {"ghr_", &kAlnum, 36, true},
    {"github_pat_", &kGithubPatBody, 22, false},
    {"xoxb-", &kSlackBody, 10, false},
    {"xoxa-", &kSlackBody, 10, false},
    {"xoxp-", &kSlackBody, 10, false},
    {"xoxr-", &kSlackBody, 10, false},
    {"xoxs-", &kSlackBody, 10, false},
    {"AIza", &kKeyBody, 35, true},
};

// The end of the form's match at `p`, or npos.
std::size_t key_form_end(const KeyForm& form, std::string_view s, std::size_t p) {
  if (s.substr(p, form.prefix.size()) != form.prefix) return npos;
  const std::size_t body = p + form.prefix.size();
  if (form.fixed_length) {
    std::string_view run = s.substr(body, form.min_length);
    if (run.size() < form.min_length || textmatch::run_end(run, 0, *form.body) < form.min_length) return npos;
    return body + form.min_length;
  }
  const std::size_t end = textmatch::run_end(s, body, *form.body);
  return end - body >= form.min_length ? end : npos;
}

bool is_ascii_alnum(char c) { return kAlnum(c); }

// `left_edge` is where the text the pattern sees begins: the byte before it,
// if any, belongs to an earlier placeholder, which ends a word.
Attempt try_api_key(std::string_view s, std::size_t p, std::size_t left_edge) {
  if (p > left_edge && is_ascii_alnum(s[p - 1])) return no_match_after(p);
  for (const KeyForm& form : kKeyForms)
    if (std::size_t end = key_form_end(form, s, p); end != npos) return {SecretMatch{p, end, 0}, 0};
  return no_match_after(p);
}

// Whether one of the key forms' prefixes starts at `p`.
bool starts_key_prefix(std::string_view s, std::size_t p) {
  if (p >= s.size()) return false;
  switch (s[p]) {
    case 's':
    case 'r':
    case 'g':
    case 'x':
    case 'A': break;
    default: return false;
  }
  for (const KeyForm& form : kKeyForms)
    if (s.substr(p, form.prefix.size()) == form.prefix) return true;
  return false;
}

Attempt try_aws_key(std::string_view s, std::size_t p) {
  if (s.substr(p, 4) != "AKIA") return no_match_after(p);
  std::size_t tail = p + 4;
  std::string_view key = s.substr(tail, kAwsKeyTailLength);
  if (key.size() == kAwsKeyTailLength && textmatch::run_end(key, 0, kUpperOrDigit) == kAwsKeyTailLength)
    return {SecretMatch{p, tail + kAwsKeyTailLength, 0}, 0};
  return no_match_after(p);
}

// End of a user or password part starting at `pos`: stops at a byte of
// `stop`, at white space, or at the end of the text. `stop` must hold the
// ASCII white space and every non-ASCII lead byte, which are then looked at
// one by one.
std::size_t credential_end(std::string_view s, std::size_t pos, const ByteClass& stop) {
  for (;;) {
    while (pos < s.size() && !stop(s[pos])) ++pos;
    if (pos == s.size() || static_cast<unsigned char>(s[pos]) < 0x80) return pos;
    if (textmatch::white_space_length(s, pos)) return pos;
    pos += textmatch::code_point_at(s, pos).length;
  }
}

Attempt try_basic_auth(std::string_view s, std::size_t p) {
  if (s.substr(p, 4) != "http") return no_match_after(p);
  std::size_t scheme_end = p + 4;
  if (textmatch::byte_at(s, scheme_end, 's')) ++scheme_end;
  if (s.substr(scheme_end, 3) != "://") return no_match_after(p);
  scheme_end += 3;
  std::size_t user_end = credential_end(s, scheme_end, kUserStop);
  if (user_end == scheme_end || !textmatch::byte_at(s, user_end, ':')) return no_match_after(p);
  std::size_t password_end = credential_end(s, user_end + 1, kPasswordStop);
  if (password_end == user_end + 1 || !textmatch::byte_at(s, password_end, '@')) return no_match_after(p);
  return {SecretMatch{p, password_end + 1, scheme_end}, 0};
}

bool is_bearer_word(std::string_view s, std::size_t p) {
  static constexpr std::string_view kWord = "bearer";
  if (p > s.size() || s.size() - p < kWord.size()) return false;
  for (std::size_t i = 0; i < kWord.size(); ++i)
    if ((s[p + i] | 0x20) != kWord[i]) return false;
  return true;
}

// Byte length of a Bearer token character at `pos`, or 0.
std::size_t bearer_token_char_length(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return 0;
  if (kBearerToken(s[pos])) return 1;
  std::string_view rest = s.substr(pos);
  if (rest.starts_with("\u017F")) return 2;
  if (rest.starts_with("\u212A")) return 3;
  return 0;
}

Attempt try_bearer(std::string_view s, std::size_t p) {
  if (!is_bearer_word(s, p)) return no_match_after(p);
  std::size_t pos = p + 6;
  while (std::size_t len = textmatch::white_space_length(s, pos)) pos += len;
  if (pos == p + 6) return no_match_after(p);
  std::size_t token_start = pos;
  while (std::size_t len = bearer_token_char_length(s, pos)) pos += len;
  if (pos == token_start) return no_match_after(p);
  while (textmatch::byte_at(s, pos, '=')) ++pos;
  return {SecretMatch{p, pos, 0}, 0};
}

Attempt try_at(SecretKind kind, std::string_view s, std::size_t p, std::size_t left_edge = 0) {
  switch (kind) {
    case SecretKind::jwt: return try_jwt(s, p);
    case SecretKind::api_key: return try_api_key(s, p, left_edge);
    case SecretKind::aws_key: return try_aws_key(s, p);
    case SecretKind::basic_auth: return try_basic_auth(s, p);
    case SecretKind::bearer: return try_bearer(s, p);
  }
  return no_match_after(p);
}

// The next start at or after `from` where the leading literal of `kind` may
// begin (memmem, or a case-insensitive scan for the Bearer word).
std::size_t next_candidate(SecretKind kind, std::string_view s, std::size_t from) {
  switch (kind) {
    case SecretKind::jwt: return textmatch::find(s, from, "eyJ");
    case SecretKind::api_key:
      for (std::size_t p = from; p < s.size(); ++p)
        if (starts_key_prefix(s, p)) return p;
      return npos;
    case SecretKind::aws_key: return textmatch::find(s, from, "AKIA");
    case SecretKind::basic_auth: return textmatch::find(s, from, "http");
    case SecretKind::bearer:
      for (std::size_t p = textmatch::find_letter_any_case(s, from, 'b'); p != npos;
           p = textmatch::find_letter_any_case(s, p + 1, 'b'))
        if (is_bearer_word(s, p)) return p;
      return npos;
  }
  return npos;
}

// ---- All five at once -----------------------------------------------------------
//
// One pass over the text finds the starts of the leading literals of the five
// patterns ("eyJ"; the key prefixes; "AKIA"; "http"; "bearer" in any case),
// using their first three bytes as a vector filter. The filter may let
// through a few starts that are none of them; classify_candidate checks each.

using CandidateLists = std::array<std::vector<std::size_t>, kKindCount>;

void classify_candidate(std::string_view s, std::size_t i, CandidateLists& out) {
  auto push_if = [&](SecretKind kind, std::string_view literal) {
    if (s.substr(i, literal.size()) == literal) out[index_of(kind)].push_back(i);
  };
  switch (s[i]) {
    case 'e': push_if(SecretKind::jwt, "eyJ"); break;
    case 'A':
      if (s.substr(i, 4) == "AKIA") out[index_of(SecretKind::aws_key)].push_back(i);
      else if (starts_key_prefix(s, i)) out[index_of(SecretKind::api_key)].push_back(i);
      break;
    case 's':
    case 'r':
    case 'g':
    case 'x':
      if (starts_key_prefix(s, i)) out[index_of(SecretKind::api_key)].push_back(i);
      break;
    case 'h': push_if(SecretKind::basic_auth, "http"); break;
    default:
      if (is_bearer_word(s, i)) out[index_of(SecretKind::bearer)].push_back(i);
  }
}

// The first three bytes of every leading literal, as one set of bytes per
// position; "bearer" in any case. One entry per bit of the vector filter.
struct LiteralHead {
  std::array<std::string_view, 3> at;
};
constexpr std::array<LiteralHead, 8> kLiteralHeads = {{
    {{"e", "y", "J"}},
    {{"sr", "k", "-_"}},  // sk- sk_live_ rk_live_
    {{"A", "KI", "Iz"}},  // AKIA AIza
    {{"h", "t", "t"}},
    {{"bB", "eE", "aA"}},
    {{"g", "h", "pousr"}},  // ghp_ gho_ ghu_ ghs_ ghr_
    {{"g", "i", "t"}},      // github_pat_
    {{"x", "o", "x"}},      // xoxb- ...
}};

// For each of the three positions, the literal heads (one bit each) that
// allow a byte there.
struct HeadTables {
  std::array<std::array<std::uint8_t, 256>, 3> at{};
  constexpr HeadTables() {
    for (std::size_t k = 0; k < kLiteralHeads.size(); ++k)
      for (std::size_t j = 0; j < 3; ++j)
        for (char c : kLiteralHeads[k].at[j])
          at[j][static_cast<unsigned char>(c)] |= static_cast<std::uint8_t>(1u << k);
  }
};
constexpr HeadTables kHeadTables;

bool is_candidate_triple(char a, char b, char c) {
  return (kHeadTables.at[0][static_cast<unsigned char>(a)] & kHeadTables.at[1][static_cast<unsigned char>(b)] &
          kHeadTables.at[2][static_cast<unsigned char>(c)]) != 0;
}

// The vector scans below work in batches: a tight loop without calls records
// one hit mask per block, then the hits are classified. Keeping calls out of
// the loop lets the compiler hold its constants in registers. Each scans the
// starts [i, end) that it can read three bytes from, and returns where it
// stopped.
constexpr std::size_t kBatchBlocks = 128;

void classify_batch(std::string_view s, std::size_t base, std::size_t block, const std::uint32_t* masks,
                    std::size_t count, CandidateLists& out) {
  for (std::size_t k = 0; k < count; ++k)
    for (std::uint32_t mask = masks[k]; mask != 0; mask &= mask - 1)
      classify_candidate(s, base + k * block + static_cast<std::size_t>(__builtin_ctz(mask)), out);
}

std::size_t scan_triples_sse2(std::string_view s, std::size_t i, std::size_t end, CandidateLists& out,
                              bool& all_ascii) {
#if defined(__SSE2__)
  auto load = [&](std::size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at)); };
  auto triple = [](__m128i a, __m128i b, __m128i c, char x, char y, char z) {
    return _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, _mm_set1_epi8(x)), _mm_cmpeq_epi8(b, _mm_set1_epi8(y))),
                         _mm_cmpeq_epi8(c, _mm_set1_epi8(z)));
  };
  const __m128i fold = _mm_set1_epi8(0x20);
  const std::size_t stop = std::min(end, s.size() >= 18 ? s.size() - 18 : 0);
  std::uint32_t masks[kBatchBlocks];
  __m128i bytes_seen = _mm_setzero_si128();
  while (i + 16 <= stop) {
    std::size_t base = i;
    std::size_t count = 0;
    for (; count < kBatchBlocks && i + 16 <= stop; ++count, i += 16) {
      __m128i a = load(i), b = load(i + 1), c = load(i + 2);
      bytes_seen = _mm_or_si128(bytes_seen, a);
      __m128i hits = _mm_or_si128(_mm_or_si128(triple(a, b, c, 'e', 'y', 'J'), triple(a, b, c, 's', 'k', '-')),
                                  _mm_or_si128(triple(a, b, c, 'A', 'K', 'I'), triple(a, b, c, 'h', 't', 't')));
      hits = _mm_or_si128(hits,
                          triple(_mm_or_si128(a, fold), _mm_or_si128(b, fold), _mm_or_si128(c, fold), 'b', 'e', 'a'));
      // The other key prefixes: [sr]k_, AIz, gh, git, xox. "gh" alone lets a
      // few more starts through, which classify_candidate drops.
      __m128i k_under = _mm_and_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('k')), _mm_cmpeq_epi8(c, _mm_set1_epi8('_')));
      __m128i s_or_r = _mm_cmpeq_epi8(_mm_or_si128(a, _mm_set1_epi8(0x01)), _mm_set1_epi8('s'));
      __m128i g = _mm_cmpeq_epi8(a, _mm_set1_epi8('g'));
      __m128i gh_or_gi = _mm_and_si128(g, _mm_cmpeq_epi8(_mm_or_si128(b, _mm_set1_epi8(0x01)), _mm_set1_epi8('i')));
      hits = _mm_or_si128(hits, _mm_or_si128(_mm_and_si128(s_or_r, k_under), gh_or_gi));
      hits = _mm_or_si128(hits, _mm_or_si128(triple(a, b, c, 'x', 'o', 'x'), triple(a, b, c, 'A', 'I', 'z')));
      masks[count] = static_cast<std::uint32_t>(_mm_movemask_epi8(hits));
    }
    classify_batch(s, base, 16, masks, count, out);
  }
  if (_mm_movemask_epi8(bytes_seen) != 0) all_ascii = false;
#endif
  return i;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define ZX_HAVE_AVX2_SCAN 1

// For processors with AVX2: the three-byte filter as nibble lookups, in
// 32-byte steps. Each literal owns one bit. For each of the three byte
// positions, a table indexed by the low nibble and one indexed by the high
// nibble give the literals that allow that nibble there; a byte passes when
// both agree. Every literal has one byte per position, or a letter in both
// cases (same low nibble), so the filter is exact.
struct NibbleTables {
  std::array<std::array<std::uint8_t, 16>, 3> low{};
  std::array<std::array<std::uint8_t, 16>, 3> high{};

  constexpr NibbleTables() {
    for (std::size_t k = 0; k < kLiteralHeads.size(); ++k) {
      for (std::size_t j = 0; j < 3; ++j) {
        for (char ch : kLiteralHeads[k].at[j]) {
          unsigned char c = static_cast<unsigned char>(ch);
          low[j][c & 15] |= static_cast<std::uint8_t>(1u << k);
          high[j][c >> 4] |= static_cast<std::uint8_t>(1u << k);
        }
      }
    }
  }
};
constexpr NibbleTables kNibbles;

__attribute__((target("avx2"))) inline __m256i broadcast_table(const std::array<std::uint8_t, 16>& t) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data())));
}

__attribute__((target("avx2"))) std::size_t scan_triples_avx2(std::string_view s, std::size_t i, std::size_t end,
                                                              CandidateLists& out, bool& all_ascii) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i low0 = broadcast_table(kNibbles.low[0]), high0 = broadcast_table(kNibbles.high[0]);
  const __m256i low1 = broadcast_table(kNibbles.low[1]), high1 = broadcast_table(kNibbles.high[1]);
  const __m256i low2 = broadcast_table(kNibbles.low[2]), high2 = broadcast_table(kNibbles.high[2]);
  auto literals_at = [&](std::size_t at, __m256i low, __m256i high) __attribute__((target("avx2"))) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.data() + at));
    __m256i lo = _mm256_shuffle_epi8(low, _mm256_and_si256(v, nibble));
    __m256i hi = _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
    return _mm256_and_si256(lo, hi);
  };
  const std::size_t stop = std::min(end, s.size() >= 34 ? s.size() - 34 : 0);
  std::uint32_t masks[kBatchBlocks];
  __m256i bytes_seen = _mm256_setzero_si256();
  while (i + 32 <= stop) {
    std::size_t base = i;
    std::size_t count = 0;
    for (; count < kBatchBlocks && i + 32 <= stop; ++count, i += 32) {
      bytes_seen = _mm256_or_si256(bytes_seen, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.data() + i)));
      __m256i hits = _mm256_and_si256(_mm256_and_si256(literals_at(i, low0, high0), literals_at(i + 1, low1, high1)),
                                      literals_at(i + 2, low2, high2));
      masks[count] = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hits, _mm256_setzero_si256())));
    }
    classify_batch(s, base, 32, masks, count, out);
  }
  if (_mm256_movemask_epi8(bytes_seen) != 0) all_ascii = false;
  return i;
}
#endif

// Appends the candidates that start in [begin, end) to `out`, in order.
// Returns whether all the bytes in [begin, end) are ASCII, which spares the
// caller a separate UTF-8 check for most texts.
bool collect_candidates(std::string_view s, std::size_t begin, std::size_t end, CandidateLists& out) {
  std::size_t i = begin;
  bool all_ascii = true;
#if defined(ZX_HAVE_AVX2_SCAN)
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  if (has_avx2) i = scan_triples_avx2(s, i, end, out, all_ascii);
#endif
  i = scan_triples_sse2(s, i, end, out, all_ascii);
  for (; i < end; ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) all_ascii = false;
    if (i + 2 < s.size() && is_candidate_triple(s[i], s[i + 1], s[i + 2])) classify_candidate(s, i, out);
  }
  return all_ascii;
}

// The candidates of the lossy UTF-8 decoding of `bytes`, which is `text`:
// either `bytes` itself or a decoded copy left in `decoded`.
CandidateLists candidates_of_lossy_text(std::string_view bytes, std::string& decoded, std::string_view& text) {
  CandidateLists candidates;
  text = bytes;
  if (collect_candidates(bytes, 0, bytes.size(), candidates)) return candidates;
  text = utf8_lossy_view(bytes, decoded);
  if (text.data() != bytes.data()) {
    for (auto& list : candidates) list.clear();
    collect_candidates(text, 0, text.size(), candidates);
  }
  return candidates;
}

// ---- Replacements ----------------------------------------------------------------
//
// A replacement swaps the span [begin, end) of the text for a placeholder.
// For basic_auth the span starts after the scheme, which stays as it was.

struct Replacement {
  std::size_t begin;
  std::size_t end;
  SecretKind kind;
  bool operator<(const Replacement& o) const { return begin < o.begin; }
};

Replacement replacement_for(SecretKind kind, const SecretMatch& m) {
  return {kind == SecretKind::basic_auth ? m.scheme_end : m.begin, m.end, kind};
}

std::string_view placeholder(SecretKind kind) {
  switch (kind) {
    case SecretKind::jwt: return "[REDACTED:jwt]";
    case SecretKind::api_key: return "[REDACTED:api_key]";
    case SecretKind::aws_key: return "[REDACTED:aws_key]";
    case SecretKind::basic_auth: return "[REDACTED-BASIC-AUTH]@";
    case SecretKind::bearer: return "Bearer [REDACTED:bearer_token]";
  }
  return {};
}

// The text with every replacement made. `placeholder_ends` receives where
// each placeholder ends in the result.
std::string apply_replacements(std::string_view text, const std::vector<Replacement>& sorted,
                               std::vector<std::size_t>* placeholder_ends = nullptr) {
  std::size_t size = text.size();
  for (const auto& r : sorted) size = size - (r.end - r.begin) + placeholder(r.kind).size();
  std::string out;
  out.reserve(size);
  std::size_t copied_to = 0;
  for (const auto& r : sorted) {
    out.append(text, copied_to, r.begin - copied_to);
    out += placeholder(r.kind);
    if (placeholder_ends) placeholder_ends->push_back(out.size());
    copied_to = r.end;
  }
  out.append(text, copied_to);
  return out;
}

// The replacements that applying the five patterns one after the other makes,
// in positions of the original text.
//
// Pattern k reads the text as patterns 1..k-1 left it, but that text never
// needs to be built:
//   - every placeholder starts with '[' (the basic_auth scheme is kept text),
//     and every matcher stops at a '[' exactly as it stops at the end of the
//     text, so pattern k at start p sees the original text cut at the first
//     earlier replacement after p;
//   - no leading literal contains '[', ']' or '@', and no placeholder contains
//     a later pattern's literal, so the candidate starts are the original
//     ones outside the earlier replacements;
//   - the byte before a start that an earlier replacement ends at is the last
//     byte of a placeholder (']' or '@'), which starts a word.
//
// In JSON text (`json`), no match starts inside an escape: a placeholder
// there would break the escape, and the escaped character is not the letter
// the pattern wants anyway.
std::vector<Replacement> sequential_replacements(std::string_view text, const CandidateLists& candidates, bool json) {
  std::vector<Replacement> done;  // sorted, disjoint
  std::vector<Replacement> found;
  std::vector<Replacement> merged;
  for (SecretKind kind : kSecretKinds) {
    found.clear();
    std::size_t next_start = 0;  // no overlap with the previous match, or a skip hint
    std::size_t later = 0;       // first earlier replacement that ends after p
    for (std::size_t p : candidates[index_of(kind)]) {
      if (p < next_start) continue;
      while (later < done.size() && done[later].end <= p) ++later;
      if (later < done.size() && done[later].begin <= p) continue;  // inside a placeholder
      if (json && inside_json_escape(text, p)) continue;
      std::size_t cut = later < done.size() ? done[later].begin : text.size();
      std::size_t left_edge = later > 0 && done[later - 1].end == p ? p : 0;
      Attempt a = try_at(kind, text.substr(0, cut), p, left_edge);
      if (a.match) {
        found.push_back(replacement_for(kind, *a.match));
        next_start = a.match->end;
      } else {
        next_start = a.resume;
      }
    }
    if (found.empty()) continue;
    merged.clear();
    std::merge(done.begin(), done.end(), found.begin(), found.end(), std::back_inserter(merged));
    done.swap(merged);
  }
  return done;
}

// Whether applying the patterns again to `redacted` would find more. One
// thing changes for them: the byte before a placeholder's end is now the
// placeholder's last byte, which ends a word, so a key prefix there that an
// ASCII letter or digit kept from starting a key may start one now
// ("AKIAIOSFODNN7EXAMPLEsk-..." becomes "[REDACTED:aws_key]sk-..."; a
// fixed-length key glued to the next key likewise). Everywhere else a pattern
// sees what it saw before, or less: a placeholder starts with '[', which ends
// every attempt, or with "Bearer " where "bearer" and white space were.
bool may_match_again(std::string_view redacted, const std::vector<std::size_t>& placeholder_ends) {
  for (std::size_t end : placeholder_ends)
    if (end < redacted.size() && try_api_key(redacted, end, end).match) return true;
  return false;
}

struct Round {
  Redacted redacted;
  bool may_match_again = false;
};

// One application of the five patterns. `owned`, when given, holds `bytes`
// and may be moved into the result instead of copied.
// When `unchanged` is given, bytes that would come back as they are set it
// and are not copied (the text is left empty).
Round redact_once(std::string_view bytes, bool json, std::string* owned = nullptr, bool* unchanged = nullptr) {
  std::string decoded;
  std::string_view text;
  CandidateLists candidates = candidates_of_lossy_text(bytes, decoded, text);
  std::vector<Replacement> replacements = sequential_replacements(text, candidates, json);
  if (replacements.empty()) {
    if (!decoded.empty()) return {{std::move(decoded), 0}};
    if (unchanged && !owned) {
      *unchanged = true;
      return {{std::string(), 0}};
    }
    return {{owned ? std::move(*owned) : std::string(bytes), 0}};
  }
  std::vector<std::size_t> ends;
  Round round{{apply_replacements(text, replacements, &ends), replacements.size()}};
  round.may_match_again = may_match_again(round.redacted.text, ends);
  return round;
}

// The patterns applied again while they can find more, so that redacted text
// never holds a match. Each round replaces text outside placeholders, of
// which there is less every time, so the loop ends; for almost every text it
// is the single round it always was.
Redacted redact_text(std::string_view bytes, bool json, std::string* owned = nullptr, bool* unchanged = nullptr) {
  Round round = redact_once(bytes, json, owned, unchanged);
  Redacted r = std::move(round.redacted);
  while (round.may_match_again) {
    round = redact_once(r.text, json);
    r.text = std::move(round.redacted.text);
    r.replacements += round.redacted.replacements;
  }
  return r;
}

// Whether any of the five patterns matches anywhere in valid UTF-8 `text`.
bool contains_secret_in(std::string_view text) {
  // Block by block, so that an early secret ends the search early.
  constexpr std::size_t kBlock = 64 * 1024;
  std::array<std::size_t, kKindCount> next_start{};
  CandidateLists candidates;
  for (std::size_t begin = 0; begin < text.size(); begin += kBlock) {
    for (auto& list : candidates) list.clear();
    collect_candidates(text, begin, std::min(text.size(), begin + kBlock), candidates);
    for (SecretKind kind : kSecretKinds) {
      std::size_t& skip_to = next_start[index_of(kind)];
      for (std::size_t p : candidates[index_of(kind)]) {
        if (p < skip_to) continue;
        Attempt a = try_at(kind, text, p);
        if (a.match) return true;
        skip_to = a.resume;
      }
    }
  }
  return false;
}

// Rewrites, into `out`, every string of the JSON text whose value holds an
// escape and, decoded, a secret: the string becomes the JSON form of its
// redacted value. Returns the number of replacements; `out` is left alone
// when that is 0. Strings are found by their quotes alone, which is exact for
// valid JSON and harmless for anything else.
std::size_t redact_escaped_strings(std::string_view text, std::string& out) {
  if (text.find('\\') == std::string_view::npos) return 0;
  std::size_t count = 0;
  std::size_t copied = 0;
  std::string value;
  std::string lossy;
  for (const QuotedSpan& span : strings_with_escapes(text)) {
    value.clear();
    decode_json_escapes(text.substr(span.open + 1, span.close - span.open - 1), value);
    if (!contains_secret_in(utf8_lossy_view(value, lossy))) continue;
    Redacted r = redact_text(value, /*json=*/false);
    if (count == 0) out.reserve(text.size() + text.size() / 8);
    out.append(text, copied, span.open - copied);
    json::write_string(r.text, out);
    copied = span.close + 1;
    count += r.replacements;
  }
  if (count > 0) out.append(text, copied);
  return count;
}

}  // namespace

std::string_view secret_kind_name(SecretKind kind) {
  switch (kind) {
    case SecretKind::jwt: return "jwt";
    case SecretKind::api_key: return "api_key";
    case SecretKind::aws_key: return "aws_key";
    case SecretKind::basic_auth: return "basic_auth";
    case SecretKind::bearer: return "bearer";
  }
  return {};
}

std::optional<SecretMatch> find_secret(SecretKind kind, std::string_view text, std::size_t from) {
  for (std::size_t p = next_candidate(kind, text, from); p != npos;) {
    Attempt a = try_at(kind, text, p);
    if (a.match) return a.match;
    p = next_candidate(kind, text, a.resume);
  }
  return std::nullopt;
}

std::size_t replace_secrets(SecretKind kind, std::string_view text, std::string& out) {
  std::vector<Replacement> replacements;
  for (auto m = find_secret(kind, text, 0); m; m = find_secret(kind, text, m->end))
    replacements.push_back(replacement_for(kind, *m));
  if (!replacements.empty()) out = apply_replacements(text, replacements);
  return replacements.size();
}

namespace {

Redacted redact_with(std::string_view bytes, Syntax syntax, bool* unchanged) {
  if (syntax == Syntax::text) return redact_text(bytes, /*json=*/false, nullptr, unchanged);
  // Quotes and backslashes are ASCII, which lossy decoding keeps in place, so
  // the strings can be found in the bytes as they are; redact_text decodes
  // what they hold and the rest.
  std::string rewritten;
  const std::size_t hidden = redact_escaped_strings(bytes, rewritten);
  if (hidden == 0) return redact_text(bytes, /*json=*/true, nullptr, unchanged);
  Redacted r = redact_text(rewritten, /*json=*/true, &rewritten);
  r.replacements += hidden;
  return r;
}

}  // namespace

Redacted redact(std::string_view bytes, Syntax syntax) { return redact_with(bytes, syntax, nullptr); }

bool redact_if_changed(std::string_view bytes, Syntax syntax, Redacted& out) {
  bool unchanged = false;
  out = redact_with(bytes, syntax, &unchanged);
  return !unchanged && out.text != bytes;
}

bool contains_secret(std::string_view bytes) {
  std::string scratch;
  std::string_view text = utf8_lossy_view(bytes, scratch);
  if (contains_secret_in(text)) return true;
  if (text.find('\\') == std::string_view::npos) return false;
  std::string decoded;
  decode_json_escapes(text, decoded);
  return decoded != text && contains_secret_in(decoded);
}

}  // namespace zx::redaction
