#include "routes.h"

#include <array>

namespace zx::serve {
namespace {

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

// JSON string contents for a message the proxy itself writes.
std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// The error type each API uses for a status.
std::string_view error_type(Provider provider, unsigned status) {
  const bool openai = provider == Provider::Openai;
  switch (status) {
    case 400: return "invalid_request_error";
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
    if (path == "/v1/chat/completions") return {Route::ChatCompletions, Provider::Openai, RequestApi::OpenaiChat};
    if (path == "/v1/responses") return {Route::Responses, Provider::Openai, RequestApi::OpenaiResponses};
    if (path == "/v1/messages") return {Route::Messages, Provider::Anthropic, RequestApi::Anthropic};
  }
  if (method == "GET" && path == "/healthz") return {Route::Healthz, Provider::Openai, std::nullopt};
  if (method == "GET" && path == "/metrics") return {Route::Metrics, Provider::Openai, std::nullopt};
  return {Route::Passthrough, has_anthropic_version ? Provider::Anthropic : Provider::Openai, std::nullopt};
}

std::string_view route_label(Route route) {
  switch (route) {
    case Route::ChatCompletions: return "chat_completions";
    case Route::Responses: return "responses";
    case Route::Messages: return "messages";
    case Route::Healthz: return "healthz";
    case Route::Metrics: return "metrics";
    case Route::Passthrough: return "passthrough";
  }
  return "passthrough";
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

std::string error_body(Provider provider, unsigned status, std::string_view message) {
  const std::string text = escaped(message);
  const std::string type(error_type(provider, status));
  if (provider == Provider::Anthropic)
    return R"({"type":"error","error":{"type":")" + type + R"(","message":")" + text + R"("}})";
  return R"({"error":{"message":")" + text + R"(","type":")" + type + R"(","param":null,"code":")" +
         std::string(error_code(status)) + R"("}})";
}

bool is_hop_by_hop(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "connection", "keep-alive",        "proxy-connection", "proxy-authenticate", "proxy-authorization", "te",
      "trailer",    "transfer-encoding", "upgrade"};
  for (std::string_view n : kNames)
    if (iequals(n, name)) return true;
  return false;
}

bool connection_lists(std::string_view value, std::string_view name) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    if (iequals(trim(value.substr(0, comma)), name)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace zx::serve
