// The five secret shapes of redaction, each matched by hand, one at a time.
// Exposed for the tests and benchmarks, which check every matcher on its own.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zx::redaction {

enum class SecretKind { jwt, api_key, aws_key, basic_auth, bearer };

// The order in which redaction applies them.
inline constexpr std::array<SecretKind, 5> kSecretKinds = {SecretKind::jwt, SecretKind::api_key, SecretKind::aws_key,
                                                           SecretKind::basic_auth, SecretKind::bearer};

// "jwt", "api_key", "aws_key", "basic_auth", "bearer".
std::string_view secret_kind_name(SecretKind kind);

struct SecretMatch {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t scheme_end = 0;  // basic_auth: end of the "http(s)://" group
};

// The leftmost match of `kind` that starts at or after `from`.
std::optional<SecretMatch> find_secret(SecretKind kind, std::string_view text, std::size_t from);

// Replaces every non-overlapping match of `kind`, left to right, by its
// placeholder and returns the number of matches. `out` receives the new text
// only when that number is not 0.
std::size_t replace_secrets(SecretKind kind, std::string_view text, std::string& out);

}  // namespace zx::redaction
