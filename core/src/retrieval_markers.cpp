// Parsing of retrieval references. Three forms reach the parser: a JSON
// marker (the text starts with "{"), a text marker (the text contains
// "zanthorix:retrieve" and carries key=value fields) and a raw hash (anything
// else). All three end in validate_reference, which checks the algorithm,
// then the hash, then the namespace, so the first problem is the one reported.
#include <cstddef>
#include <string>

#include "zanthorix/json.h"
#include "zanthorix/retrieval.h"
#include "zanthorix/text.h"
#include "zanthorix/unicode.h"

namespace zx {
namespace {

// One code point of possibly invalid UTF-8: an invalid byte decodes as a
// non-space character of length 1, which is all the callers need.
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t& len) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  len = 1;
  if (b0 < 0x80) return b0;
  // The lead byte sets the length: 0xF0 and up means 4 bytes, 0xE0 and up 3, 0xC2 and up 2; 0x80
  // to 0xC1 (continuation bytes and overlong two-byte leads) are invalid.
  std::size_t need = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 0;
  // A sequence cut off by the end of the text yields U+FFFD with len still 1.
  if (need == 0 || pos + need > s.size()) return 0xFFFD;
  // Keeps the lead byte's payload bits: mask 0x1F for 2 bytes, 0x0F for 3, 0x07 for 4.
  char32_t cp = b0 & (0x7F >> need);
  for (std::size_t i = 1; i < need; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  // E.g. E0 80 80 decodes to 0, below 0x800, so it is rejected as overlong; surrogates are
  // rejected too.
  bool overlong = (need == 3 && cp < 0x800) || (need == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  // len is set only on success, so an invalid byte advances the caller by exactly one.
  len = need;
  return cp;
}

bool is_space_at(std::string_view s, std::size_t pos, std::size_t& len) {
  return unicode::is_white_space(decode_at(s, pos, len));
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = s.size(), end = 0;
  // Steps by whole code points, so a multi-byte character is never split; all-space or empty input
  // gives an empty view.
  for (std::size_t pos = 0, len = 0; pos < s.size(); pos += len) {
    if (!is_space_at(s, pos, len)) {
      if (begin == s.size()) begin = pos;
      end = pos + len;
    }
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view{};
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

Result<RetrievalReference> parse_json_marker(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) {
    return fail(ZanthorixError::invalid_input("invalid retrieval JSON marker: " + parsed.error().to_string()));
  }
  const json::Value* body = &*parsed;
  // Accepts both {"$zx_ref":{...}} and a flat object with the fields at top level.
  if (const json::Value* wrapped = parsed->find("$zx_ref")) body = wrapped;

  const json::Value* hash = body->find("hash");
  if (hash == nullptr || !hash->is_string()) {
    return fail(ZanthorixError::invalid_input("retrieval JSON marker has no string hash field"));
  }
  std::string_view alg = kRetrievalHashAlgorithm;
  // A missing or non-string alg means sha256, and a non-string namespace counts as absent.
  if (const json::Value* a = body->find("alg"); a != nullptr && a->is_string()) alg = a->as_string();
  std::optional<std::string_view> ns;
  if (const json::Value* n = body->find("namespace"); n != nullptr && n->is_string()) ns = n->as_string();
  return validate_reference(hash->as_string(), alg, ns);
}

Result<RetrievalReference> parse_text_marker(std::string_view text) {
  auto hash = extract_marker_field(text, "hash");
  if (!hash) return fail(ZanthorixError::invalid_input("retrieval marker has no hash=<hex> field"));
  auto alg = extract_marker_field(text, "alg");
  return validate_reference(*hash, alg.value_or(kRetrievalHashAlgorithm), extract_marker_field(text, "namespace"));
}

}  // namespace

bool is_valid_namespace(std::string_view ns) {
  if (ns.empty() || ns == "." || ns == "..") return false;
  // The explicit length 3 keeps the NUL in the set, which a plain literal would end before.
  return ns.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Result<RetrievalReference> validate_reference(std::string_view hash, std::string_view alg,
                                              std::optional<std::string_view> ns) {
  if (alg != kRetrievalHashAlgorithm) {
    return fail(
        ZanthorixError::invalid_input("unsupported retrieval hash algorithm " + quoted(alg) + "; expected \"sha256\""));
  }
  // Exactly 64 hex digits, in either case.
  bool hex64 = hash.size() == 64;
  for (char c : hash) hex64 = hex64 && is_hex_digit(c);
  if (!hex64) return fail(ZanthorixError::invalid_input(quoted(hash) + " is not a valid SHA-256 hex hash"));
  if (ns && !is_valid_namespace(*ns)) {
    return fail(ZanthorixError::invalid_input("invalid retrieval namespace: " + quoted(*ns)));
  }

  RetrievalReference ref;
  ref.hash.reserve(64);
  // Upper-case digits are lowered, so two spellings of one hash give the same reference.
  for (char c : hash) ref.hash.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  if (ns) ref.namespace_ = std::string(*ns);
  return ref;
}

// Takes the first "key=" anywhere in the text, ending the value at ']' or white space; "hash=]"
// gives an empty value, which validation then rejects.
std::optional<std::string_view> extract_marker_field(std::string_view text, std::string_view key) {
  std::string needle = std::string(key) + "=";
  std::size_t at = text.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t begin = at + needle.size();
  std::size_t pos = begin;
  for (std::size_t len = 0; pos < text.size() && text[pos] != ']' && !is_space_at(text, pos, len); pos += len) {}
  return text.substr(begin, pos - begin);
}

Result<RetrievalReference> parse_retrieval_reference(std::string_view text) {
  std::string_view trimmed = trim_white_space(text);
  // A leading "{" decides JSON before the text marker is looked for, so a JSON text containing
  // "zanthorix:retrieve" is still parsed as JSON.
  if (!trimmed.empty() && trimmed.front() == '{') return parse_json_marker(trimmed);
  if (trimmed.find("zanthorix:retrieve") != std::string_view::npos) return parse_text_marker(trimmed);
  return validate_reference(trimmed, kRetrievalHashAlgorithm, std::nullopt);
}

std::string lookup_failure_message(LookupStatus status, std::string_view hash, std::string_view ns) {
  // Expired gets its own message; every other status reads as not found.
  if (status == LookupStatus::Expired) {
    return "stored original for hash " + quoted(hash) + " in namespace " + quoted(ns) + " has expired";
  }
  return "no stored original found for hash " + quoted(hash) + " in namespace " + quoted(ns);
}

std::string lookup_failure_message(const LookupResult& result, std::string_view hash, std::string_view ns) {
  // A NotFound carrying a cause reports that cause instead of the plain not-found message.
  if (result.status == LookupStatus::NotFound && !result.cause.empty()) {
    return "cannot look up hash " + quoted(hash) + " in namespace " + quoted(ns) + ": " + result.cause;
  }
  return lookup_failure_message(result.status, hash, ns);
}

}  // namespace zx
