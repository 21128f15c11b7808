// The proxy's configuration and the parsing of its addresses. Nothing here
// needs the HTTP stack, so the command parses its options in every build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zanthorix/input.h"
#include "zanthorix/request.h"

namespace zx::serve {

// Where a family of requests goes: "http://host[:port][/prefix]" or
// "https://host[:port][/prefix]". The request's own target is appended to the
// prefix.
struct UpstreamUrl {
  bool tls = false;
  std::string host;       // without brackets for an IPv6 literal
  std::string port;       // always set: the scheme's default when absent
  std::string prefix;     // "" or "/something" without a trailing slash
  std::string authority;  // the Host header: host, plus ":port" when not the default
  std::string text;       // as given, for messages
};

// A Config-style message in `error` when the URL is not one of the two forms.
std::optional<UpstreamUrl> parse_upstream_url(std::string_view url, std::string& error);

// "HOST:PORT", "[IPV6]:PORT"; PORT may be 0 (any free port).
bool parse_listen_address(std::string_view text, std::string& host, std::string& port, std::string& error);

// One worker thread per processor, at least one.
unsigned default_thread_count();

struct ServeOptions {
  std::string listen_host = "127.0.0.1";
  std::string listen_port = "8787";
  UpstreamUrl openai;
  UpstreamUrl anthropic;
  RequestProfile profile = RequestProfile::Readable;
  Preset preset = Preset::Balanced;
  std::uint64_t min_tokens = 64;
  std::uint64_t max_body_bytes = 32ull << 20;
  unsigned threads = default_thread_count();
  // How long an upstream may stay silent: before its response starts (then
  // the client gets 504) and between two pieces of a response.
  double upstream_timeout_seconds = 600;
  // Client connections open at once; more are answered 503 and closed.
  std::uint64_t max_connections = 10000;
  // How long a client may take to send a request header, counted from its
  // first byte (or from the connection's start for its first request), and
  // how long it may stay silent while sending a body.
  double header_timeout_seconds = 60;
  double body_timeout_seconds = 60;
  // Bodies compacted at a time (0: one per processor), and the bytes of
  // bodies that may wait for a compaction thread before more go upstream
  // uncompacted.
  unsigned compaction_threads = 0;
  std::uint64_t compaction_queue_bytes = 64ull << 20;
};

inline constexpr std::string_view kDefaultOpenaiUpstream = "https://api.openai.com";
inline constexpr std::string_view kDefaultAnthropicUpstream = "https://api.anthropic.com";

}  // namespace zx::serve
