// Which upstream a request goes to, whether its body is compacted, and how
// errors look in the API being proxied.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zanthorix/request.h"

namespace zx::serve {

// The compacted routes are taken with or without the "/v1" in front, for
// clients whose base URL leaves it out.
enum class Route {
  ChatCompletions,  // POST /v1/chat/completions    -> OpenAI, compacted
  Responses,        // POST /v1/responses          -> OpenAI, compacted
  Messages,         // POST /v1/messages           -> Anthropic, compacted
  CountTokens,      // POST /v1/messages/count_tokens -> Anthropic, compacted
  Healthz,          // GET /healthz, answered here
  Metrics,          // GET /metrics, answered here
  Passthrough,      // anything else, forwarded unchanged
};

enum class Provider { Openai, Anthropic };

struct RouteChoice {
  Route route = Route::Passthrough;
  Provider provider = Provider::Openai;
  std::optional<RequestApi> api;  // set when the body is compacted
  bool unknown_post = false;      // a POST forwarded uncompacted
};

// `path` is the request target without its query. A passthrough request goes
// to Anthropic when it carries an anthropic-version header.
RouteChoice choose_route(std::string_view method, std::string_view path, bool has_anthropic_version);

// The target as it is appended to the upstream's prefix: an origin-form
// target ("/path?query") with each run of slashes in its path made one.
// Nothing when the target may not be forwarded: it does not start with "/",
// or its path holds a "." or ".." segment, spelled out or percent-encoded.
// Appended to a prefix, such a target would reach beyond it.
std::optional<std::string> forwardable_target(std::string_view target);

// What the access log shows of a target: its path alone, without the query,
// without ";parameters", and without the scheme and authority (credentials
// included) of an absolute-form target.
std::string loggable_path(std::string_view target);

// The route's label in metrics and in the access log.
std::string_view route_label(Route route);

// The target without "?query" and "#fragment".
std::string_view path_of(std::string_view target);

// A JSON error body in the shape of the provider's API.
std::string error_body(Provider provider, unsigned status, std::string_view message);

// Hop-by-hop headers: they describe one connection and are never forwarded.
bool is_hop_by_hop(std::string_view lower_case_name);

// Whether a Connection header value lists `lower_case_name` as a token.
bool connection_lists(std::string_view connection_value, std::string_view lower_case_name);

}  // namespace zx::serve
