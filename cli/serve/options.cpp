/*
 * Validates and splits the upstream URL and the listen address given on the command line. Both go
 * through split_host_port, which handles bracketed IPv6 literals, and valid_port, which accepts
 * only a decimal port. parse_upstream_url then fills in the scheme's default port, trims the path
 * prefix and builds the Host header value.
 */
#include "options.h"

#include <algorithm>
#include <charconv>
#include <thread>

namespace zx::serve {
namespace {

bool valid_port(std::string_view port, bool allow_zero) {
  unsigned value = 0;
  // from_chars stops at the first non-digit, so the end check rejects "80x"; out-of-range values
  // fail through ec, and 0 passes only with allow_zero.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return !port.empty() && ec == std::errc() && end == port.data() + port.size() && value <= 65535 &&
         (allow_zero || value > 0);
}

// Splits "host:port" or "[v6]:port"; `port` stays empty when absent.
bool split_host_port(std::string_view text, std::string& host, std::string& port) {
  // Inside brackets the host may hold colons; after "]" only nothing or ":port" may follow, so
  // "[::1]x" fails.
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return !host.empty();
    if (rest.front() != ':') return false;
    port = rest.substr(1);
    return !host.empty();
  }
  // Without brackets the last colon splits off the port; a host still holding a colon, such as an
  // unbracketed "::1", is rejected.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    host = text;
  } else {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  return !host.empty() && host.find(':') == std::string::npos;
}

}  // namespace

std::optional<UpstreamUrl> parse_upstream_url(std::string_view url, std::string& error) {
  UpstreamUrl out;
  out.text = url;
  std::string_view rest;
  if (url.starts_with("https://")) {
    out.tls = true;
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    error = "upstream URL must start with http:// or https://: " + std::string(url);
    return std::nullopt;
  }
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view prefix = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  if (authority.find('@') != std::string_view::npos || prefix.find_first_of("?#") != std::string_view::npos ||
      !split_host_port(authority, out.host, out.port) ||
      (!out.port.empty() && !valid_port(out.port, /*allow_zero=*/false))) {
    error = "not a valid upstream URL: " + std::string(url);
    return std::nullopt;
  }
  const std::string_view default_port = out.tls ? "443" : "80";
  if (out.port.empty()) out.port = default_port;
  out.prefix = prefix;
  const bool v6 = out.host.find(':') != std::string::npos;
  out.authority = v6 ? "[" + out.host + "]" : out.host;
  if (out.port != default_port) out.authority += ":" + out.port;
  return out;
}

// hardware_concurrency returns 0 when unknown.
unsigned default_thread_count() { return std::max(1u, std::thread::hardware_concurrency()); }

bool parse_listen_address(std::string_view text, std::string& host, std::string& port, std::string& error) {
  host.clear();
  port.clear();
  // Unlike the upstream URL, a listen address must name a port: an empty one fails valid_port.
  if (!split_host_port(text, host, port) || !valid_port(port, /*allow_zero=*/true)) {
    error = "--listen takes HOST:PORT, got " + std::string(text);
    return false;
  }
  return true;
}

}  // namespace zx::serve
