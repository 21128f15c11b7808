// Secret redaction. Five shapes, applied one after the other, each to the
// output of the previous one:
//
//   jwt         eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+   -> [REDACTED:jwt]
//   api_key     sk-[A-Za-z0-9]{20,}                                  -> [REDACTED:api_key]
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
// Matching is leftmost-first. Each matcher jumps to candidate starts with
// memmem/memchr and reads forward; within every pattern each repetition is
// followed by something its class excludes, so the greedy reading is the only
// one that can succeed and no backtracking is needed. Every matcher is linear:
// a failed jwt candidate lets the search skip every later "eyJ" inside its
// first run, which would fail at the same place.
#include "zanthorix/transforms/redaction.h"

#include "transforms/matchers.h"
#include "transforms/secret_matchers.h"
#include "zanthorix/text.h"

namespace zx::redaction {
namespace {

using textmatch::ByteClass;
using textmatch::npos;

constexpr ByteClass kBase64Url("A-Za-z0-9_-");
constexpr ByteClass kAlnum("A-Za-z0-9");
constexpr ByteClass kUpperOrDigit("0-9A-Z");
constexpr ByteClass kBearerToken("A-Za-z0-9._~+/-");
// ASCII bytes that end the user and the password parts of a URL credential.
constexpr ByteClass kUserStop(":/@\"'`\\<>{}|^[]#?");
constexpr ByteClass kPasswordStop("@/\"'`\\<>{}|^[]#?");

constexpr std::size_t kApiKeyMinLength = 20;
constexpr std::size_t kAwsKeyTailLength = 16;

std::optional<SecretMatch> find_jwt(std::string_view s, std::size_t from) {
  for (std::size_t p = textmatch::find(s, from, "eyJ"); p != npos; ) {
    std::size_t e1 = textmatch::run_end(s, p + 3, kBase64Url);
    if (e1 > p + 3 && textmatch::byte_at(s, e1, '.')) {
      std::size_t e2 = textmatch::run_end(s, e1 + 1, kBase64Url);
      if (e2 > e1 + 1 && textmatch::byte_at(s, e2, '.')) {
        std::size_t e3 = textmatch::run_end(s, e2 + 1, kBase64Url);
        if (e3 > e2 + 1) return SecretMatch{p, e3, 0};
      }
    }
    // Any "eyJ" before e1 shares this first run's end and fails the same way.
    p = textmatch::find(s, e1, "eyJ");
  }
  return std::nullopt;
}

std::optional<SecretMatch> find_api_key(std::string_view s, std::size_t from) {
  for (std::size_t p = textmatch::find(s, from, "sk-"); p != npos; p = textmatch::find(s, p + 1, "sk-")) {
    std::size_t end = textmatch::run_end(s, p + 3, kAlnum);
    if (end - (p + 3) >= kApiKeyMinLength) return SecretMatch{p, end, 0};
  }
  return std::nullopt;
}

std::optional<SecretMatch> find_aws_key(std::string_view s, std::size_t from) {
  for (std::size_t p = textmatch::find(s, from, "AKIA"); p != npos; p = textmatch::find(s, p + 1, "AKIA")) {
    std::size_t tail = p + 4;
    if (s.size() - tail < kAwsKeyTailLength) return std::nullopt;
    if (textmatch::run_end(s.substr(0, tail + kAwsKeyTailLength), tail, kUpperOrDigit) == tail + kAwsKeyTailLength)
      return SecretMatch{p, tail + kAwsKeyTailLength, 0};
  }
  return std::nullopt;
}

// End of a user or password part starting at `pos`: stops at a byte of
// `stop`, at white space, or at the end of the text.
std::size_t credential_end(std::string_view s, std::size_t pos, const ByteClass& stop) {
  while (pos < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[pos]);
    if (c < 0x80) {
      if (stop(s[pos]) || textmatch::white_space_length(s, pos)) return pos;
      ++pos;
    } else {
      if (textmatch::white_space_length(s, pos)) return pos;
      pos += textmatch::code_point_at(s, pos).length;
    }
  }
  return pos;
}

std::optional<SecretMatch> find_basic_auth(std::string_view s, std::size_t from) {
  for (std::size_t p = textmatch::find(s, from, "http"); p != npos; p = textmatch::find(s, p + 1, "http")) {
    std::size_t scheme_end = p + 4;
    if (textmatch::byte_at(s, scheme_end, 's')) ++scheme_end;
    if (s.substr(scheme_end, 3) != "://") continue;
    scheme_end += 3;
    std::size_t user_end = credential_end(s, scheme_end, kUserStop);
    if (user_end == scheme_end || !textmatch::byte_at(s, user_end, ':')) continue;
    std::size_t password_end = credential_end(s, user_end + 1, kPasswordStop);
    if (password_end == user_end + 1 || !textmatch::byte_at(s, password_end, '@')) continue;
    return SecretMatch{p, password_end + 1, scheme_end};
  }
  return std::nullopt;
}

bool is_bearer_word(std::string_view s, std::size_t p) {
  static constexpr std::string_view kWord = "bearer";
  if (s.size() - p < kWord.size()) return false;
  for (std::size_t i = 0; i < kWord.size(); ++i)
    if ((s[p + i] | 0x20) != kWord[i]) return false;
  return true;
}

// Byte length of a Bearer token character at `pos`, or 0.
std::size_t bearer_token_char_length(std::string_view s, std::size_t pos) {
  if (kBearerToken(s[pos])) return 1;
  std::string_view rest = s.substr(pos);
  if (rest.starts_with("\u017F") ) return 2;
  if (rest.starts_with("\u212A")) return 3;
  return 0;
}

std::optional<SecretMatch> find_bearer(std::string_view s, std::size_t from) {
  for (std::size_t p = textmatch::find_letter_any_case(s, from, 'b'); p != npos;
       p = textmatch::find_letter_any_case(s, p + 1, 'b')) {
    if (!is_bearer_word(s, p)) continue;
    std::size_t pos = p + 6;
    while (std::size_t len = textmatch::white_space_length(s, pos)) pos += len;
    if (pos == p + 6 || pos == s.size()) continue;
    std::size_t token_start = pos;
    while (pos < s.size()) {
      std::size_t len = bearer_token_char_length(s, pos);
      if (len == 0) break;
      pos += len;
    }
    if (pos == token_start) continue;
    while (textmatch::byte_at(s, pos, '=')) ++pos;
    return SecretMatch{p, pos, 0};
  }
  return std::nullopt;
}

void append_replacement(SecretKind kind, std::string_view s, const SecretMatch& m, std::string& out) {
  switch (kind) {
    case SecretKind::jwt: out += "[REDACTED:jwt]"; return;
    case SecretKind::api_key: out += "[REDACTED:api_key]"; return;
    case SecretKind::aws_key: out += "[REDACTED:aws_key]"; return;
    case SecretKind::basic_auth:
      out += s.substr(m.begin, m.scheme_end - m.begin);
      out += "[REDACTED-BASIC-AUTH]@";
      return;
    case SecretKind::bearer: out += "Bearer [REDACTED:bearer_token]"; return;
  }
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
  switch (kind) {
    case SecretKind::jwt: return find_jwt(text, from);
    case SecretKind::api_key: return find_api_key(text, from);
    case SecretKind::aws_key: return find_aws_key(text, from);
    case SecretKind::basic_auth: return find_basic_auth(text, from);
    case SecretKind::bearer: return find_bearer(text, from);
  }
  return std::nullopt;
}

std::size_t replace_secrets(SecretKind kind, std::string_view text, std::string& out) {
  auto match = find_secret(kind, text, 0);
  if (!match) return 0;
  out.clear();
  out.reserve(text.size());
  std::size_t copied_to = 0;
  std::size_t count = 0;
  for (; match; match = find_secret(kind, text, copied_to)) {
    out.append(text, copied_to, match->begin - copied_to);
    append_replacement(kind, text, *match, out);
    copied_to = match->end;
    ++count;
  }
  out.append(text, copied_to);
  return count;
}

Redacted redact(std::string_view bytes) {
  std::string decoded;
  std::string_view current = utf8_lossy_view(bytes, decoded);
  std::string owned;  // the working text once a replacement has been made
  std::size_t total = 0;
  for (SecretKind kind : kSecretKinds) {
    std::string next;
    if (std::size_t n = replace_secrets(kind, current, next)) {
      total += n;
      owned = std::move(next);
      current = owned;
    }
  }
  if (total == 0) return {decoded.empty() ? std::string(bytes) : std::move(decoded), 0};
  return {std::move(owned), total};
}

bool contains_secret(std::string_view bytes) {
  std::string decoded;
  std::string_view text = utf8_lossy_view(bytes, decoded);
  for (SecretKind kind : kSecretKinds)
    if (find_secret(kind, text, 0)) return true;
  return false;
}

}  // namespace zx::redaction
