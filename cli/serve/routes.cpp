/*
 * Classifies requests by method and path, vets targets before they are appended to an upstream
 * prefix, trims targets for the access log, and builds error bodies and header-name checks.
 * choose_route picks the route and provider. forwardable_target relies on has_dot_segment, which
 * decodes percent-escapes first, so encoded dots and slashes are judged as what they decode to.
 * error_body chooses the JSON shape and the type strings by provider and status.
 */
#include "routes.h"

#include <array>

#include "zanthorix/json.h"

namespace zx::serve {
namespace {

// Lowers ASCII letters only, without regard to locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path with every valid %XX escape decoded; other bytes as they are.
std::string percent_decoded(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // An escape needs two hex digits after "%"; a trailing "%4" or "%zz" is copied as it is.
    if (path[i] == '%' && i + 2 < path.size() && hex_value(path[i + 1]) >= 0 && hex_value(path[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2]));
      i += 2;
    } else {
      out += path[i];
    }
  }
  return out;
}

// Whether some segment of the path is "." or "..", once decoded. A segment
// ends at "/" (also an encoded one) and at a backslash, which some servers
// take for a slash; ";parameters" are left out, as some servers drop them.
bool has_dot_segment(std::string_view path) {
  const std::string decoded = percent_decoded(path);
  std::string_view rest = decoded;
  while (true) {
    // Example: "/a/%2e%2e\b" decodes to "/a/..\b", giving the segments "", "a" and "..", so it is
    // a dot segment.
    const std::size_t end = rest.find_first_of("/\\");
    std::string_view segment = rest.substr(0, end);
    // A segment such as "..;x" counts as ".." once its parameters are cut off.
    segment = segment.substr(0, segment.find(';'));
    if (segment == "." || segment == "..") return true;
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end + 1);
  }
}

// The error type each API uses for a status.
std::string_view error_type(Provider provider, unsigned status) {
  const bool openai = provider == Provider::Openai;
  switch (status) {
    case 400: return "invalid_request_error";
    // Any status not listed, 502 included, maps to api_error for both providers.
    case 404: return openai ? "invalid_request_error" : "not_found_error";
    case 413: return openai ? "invalid_request_error" : "request_too_large";
    case 504: return openai ? "timeout" : "timeout_error";
    default: return "api_error";
  }
}

std::string_view error_code(unsigned status) {
  switch (status) {
    case 413: return "request_too_large";
    case 502: return "upstream_unreachable";
    case 504: return "upstream_timeout";
    default: return "proxy_error";
  }
}

}  // namespace

RouteChoice choose_route(std::string_view method, std::string_view path, bool has_anthropic_version) {
  if (method == "POST") {
    std::string_view api_path = path;
    // remove_prefix(3) drops "/v1" but keeps the slash, so "/v1/messages" and "/messages" compare
    // alike.
    if (api_path.starts_with("/v1/")) api_path.remove_prefix(3);
    if (api_path == "/chat/completions")
      return {Route::ChatCompletions, Provider::Openai, RequestApi::OpenaiChat, false};
    if (api_path == "/responses") return {Route::Responses, Provider::Openai, RequestApi::OpenaiResponses, false};
    if (api_path == "/messages") return {Route::Messages, Provider::Anthropic, RequestApi::Anthropic, false};
    if (api_path == "/messages/count_tokens")
      return {Route::CountTokens, Provider::Anthropic, RequestApi::Anthropic, false};
  }
  // Healthz and Metrics are answered here; the provider only shapes any error body.
  if (method == "GET" && path == "/healthz") return {Route::Healthz, Provider::Openai, std::nullopt, false};
  if (method == "GET" && path == "/metrics") return {Route::Metrics, Provider::Openai, std::nullopt, false};
  return {Route::Passthrough, has_anthropic_version ? Provider::Anthropic : Provider::Openai, std::nullopt,
          method == "POST"};
}

std::optional<std::string> forwardable_target(std::string_view target) {
  if (!target.starts_with('/')) return std::nullopt;
  const std::size_t query = target.find('?');
  const std::string_view path = target.substr(0, query);
  // Only the path is checked, so dots in the query do not matter.
  if (has_dot_segment(path)) return std::nullopt;
  std::string out;
  out.reserve(target.size());
  // Runs of slashes collapse while copying: "//a///b?x" becomes "/a/b?x", with the query appended
  // untouched.
  for (char c : path)
    if (c != '/' || out.empty() || out.back() != '/') out += c;
  if (query != std::string_view::npos) out += target.substr(query);
  return out;
}

std::string loggable_path(std::string_view target) {
  std::string_view path = path_of(target);
  if (path == "*") return "*";
  if (!path.starts_with('/')) {
    // Absolute form: what follows the authority. Anything else (an
    // authority, a key pasted in the wrong place) is not shown at all.
    const std::size_t scheme = path.find("://");
    if (scheme == std::string_view::npos) return "-";
    const std::size_t slash = path.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  std::string out;
  out.reserve(path.size());
  bool in_parameters = false;
  for (char c : path) {
    // Parameters run from ";" to the next "/", so "/a;k=v/b" logs as "/a/b".
    if (c == '/') in_parameters = false;
    else if (c == ';') in_parameters = true;
    if (!in_parameters) out += c;
  }
  return out;
}

std::string_view route_label(Route route) {
  switch (route) {
    case Route::ChatCompletions: return "chat_completions";
    case Route::Responses: return "responses";
    case Route::Messages: return "messages";
    case Route::CountTokens: return "count_tokens";
    case Route::Healthz: return "healthz";
    case Route::Metrics: return "metrics";
    case Route::Passthrough: return "passthrough";
  }
  // Reached only for a value outside the enumerators.
  return "passthrough";
}

// Without "?" or "#" find_first_of gives npos, and substr keeps the whole target.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

std::string error_body(Provider provider, unsigned status, std::string_view message) {
  std::string out;
  // The Anthropic shape nests type and message under "error" beside a top-level type; the OpenAI
  // shape below adds param and code.
  if (provider == Provider::Anthropic) {
    out = R"({"type":"error","error":{"type":)";
    json::write_string(error_type(provider, status), out);
    out += R"(,"message":)";
    json::write_string(message, out);
    out += "}}";
    return out;
  }
  out = R"({"error":{"message":)";
  json::write_string(message, out);
  out += R"(,"type":)";
  json::write_string(error_type(provider, status), out);
  out += R"(,"param":null,"code":)";
  json::write_string(error_code(status), out);
  out += "}}";
  return out;
}

bool is_hop_by_hop(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "connection", "keep-alive",        "proxy-connection", "proxy-authenticate", "proxy-authorization", "te",
      "trailer",    "transfer-encoding", "upgrade"};
  // The comparison ignores case, so mixed-case names also match.
  for (std::string_view n : kNames)
    if (iequals(n, name)) return true;
  return false;
}

bool connection_lists(std::string_view value, std::string_view name) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    // Each comma-separated token is trimmed of spaces and tabs and compared ignoring case, so
    // "keep-alive, Upgrade" lists "upgrade".
    if (iequals(trim(value.substr(0, comma)), name)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace zx::serve
