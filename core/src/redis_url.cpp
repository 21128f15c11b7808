// Redis store URLs: parsing, and the form that may be shown.
#include "redis_url.h"

#include <charconv>
#include <optional>
#include <string>

#include "zanthorix/redis_store.h"
#include "zanthorix/text.h"

namespace zx {
namespace {

// One hour in milliseconds, the largest timeout parse_seconds accepts.
constexpr std::int64_t kMaxTimeoutMs = 3600 * 1000;

// Lowers only the ASCII letters of text, so prefix must be given in lower case; a text shorter
// than prefix never matches.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX with either hex case and copies other bytes unchanged; a '%' not followed by two hex
// digits, as in "a%2" or "%zz", gives nullopt. The result may contain any byte, NUL included.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Parses the whole text as base 10: empty text, trailing characters as in "12a", or a value
// outside Int's range (70000 for uint16_t) gives nullopt.
template <class Int>
std::optional<Int> parse_decimal(std::string_view text) {
  Int value{};
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Seconds, possibly with a fraction, as whole milliseconds.
std::optional<std::int64_t> parse_seconds(std::string_view text) {
  double seconds = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // "1.5" gives 1500 ms and "0.0015" truncates to 1. Values below 1 ms, above one hour, and NaN
  // (every comparison with it is false) are rejected.
  const double ms = seconds * 1000.0;
  if (!(ms >= 1.0 && ms <= static_cast<double>(kMaxTimeoutMs))) return std::nullopt;
  return static_cast<std::int64_t>(ms);
}

// Text after the scheme's "//": "[userinfo@]rest".
struct Authority {
  std::string_view userinfo;  // empty when absent
  std::string_view rest;
  bool has_userinfo = false;
};

// Searches for '@' only before the first end character and takes the last one there, so
// "u:p@x@host/0" gives userinfo "u:p@x" and rest "host/0"; without '@', rest is the whole text.
Authority split_userinfo(std::string_view text, std::string_view authority_end_chars) {
  const std::size_t end = text.find_first_of(authority_end_chars);
  const std::string_view authority = text.substr(0, end);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {{}, text, false};
  return {text.substr(0, at), text.substr(at + 1), true};
}

// Keeps the user and masks any password: "u:pw" becomes "u:***@", "u" stays "u@", and no userinfo
// gives an empty string.
std::string redacted_userinfo(const Authority& a) {
  if (!a.has_userinfo) return {};
  const std::size_t colon = a.userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(a.userinfo) + "@";
  return std::string(a.userinfo.substr(0, colon)) + ":***@";
}

// Splits at the first ':' and decodes both halves. A missing colon means an empty password, so
// "u@" and "u:@" fail while ":pw@" and "@" pass.
Result<void> parse_userinfo(const Authority& a, RedisTarget& t) {
  if (!a.has_userinfo) return {};
  const std::size_t colon = a.userinfo.find(':');
  auto user = percent_decode(a.userinfo.substr(0, colon));
  std::optional<std::string> password = std::string();
  if (colon != std::string_view::npos) password = percent_decode(a.userinfo.substr(colon + 1));
  if (!user || !password) return fail(ZanthorixError::config("a bad percent escape in the user or password"));
  t.user = std::move(*user);
  t.password = std::move(*password);
  if (!t.user.empty() && t.password.empty()) {
    return fail(ZanthorixError::config("a user name needs a password (user:password@)"));
  }
  return {};
}

// Reads pairs left to right. Empty pairs are skipped, a repeated name keeps its last value and
// values are not percent-decoded. Any name other than the three options fails.
Result<void> parse_query(std::string_view query, RedisTarget& t) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (name == "db") {
      auto db = parse_decimal<std::uint64_t>(value);
      if (!db) return fail(ZanthorixError::config("db must be a whole number, got " + zx::quoted(value)));
      t.db = *db;
    } else if (name == "connect_timeout" || name == "read_timeout") {
      auto ms = parse_seconds(value);
      if (!ms) {
        return fail(ZanthorixError::config(std::string(name) + " must be seconds between 0.001 and 3600, got " +
                                           zx::quoted(value)));
      }
      (name == "connect_timeout" ? t.connect_timeout_ms : t.read_timeout_ms) = *ms;
    } else {
      return fail(ZanthorixError::config("unknown option " + zx::quoted(name) +
                                         "; expected db, connect_timeout or read_timeout"));
    }
  }
  return {};
}

// "[::1]:6380" gives host ::1 and port 6380, while unbracketed text splits at its last ':'. An
// empty host becomes localhost, and without a port the target keeps its current one.
Result<void> parse_host_port(std::string_view hostport, RedisTarget& t) {
  std::string_view host = hostport;
  std::string_view port;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return fail(ZanthorixError::config("an unclosed '[' in the host"));
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty() && !port.starts_with(':')) return fail(ZanthorixError::config("text after the host's ']'"));
    if (!port.empty()) port.remove_prefix(1);
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  t.host = host.empty() ? "localhost" : std::string(host);
  // A bare trailing ':' still goes through the number check, so "host:" fails instead of taking
  // the default port; port 0 fails too.
  if (!port.empty() || hostport.ends_with(':')) {
    auto number = parse_decimal<std::uint16_t>(port);
    if (!number || *number == 0) return fail(ZanthorixError::config("the port must be 1 to 65535"));
    t.port = *number;
  }
  return {};
}

// What follows a URL's scheme: its userinfo (already read into the target),
// then the host and path, then the query.
struct UrlParts {
  Authority authority;
  std::string_view text;  // host, port and path, or the socket path
  std::string_view query;
};

// Decodes userinfo into t first; the query is whatever follows the first '?' after the userinfo.
Result<UrlParts> split_url(std::string_view rest, RedisTarget& t) {
  UrlParts parts{split_userinfo(rest, "/?#"), {}, {}};
  if (auto r = parse_userinfo(parts.authority, t); !r) return fail(r.error());
  const std::string_view text = parts.authority.rest;
  const std::size_t query_at = text.find('?');
  if (query_at != std::string_view::npos) parts.query = text.substr(query_at + 1);
  parts.text = text.substr(0, query_at);
  return parts;
}

Result<RedisTarget> parse_tcp_url(std::string_view rest, RedisTarget t) {
  auto parts = split_url(rest, t);
  if (!parts) return fail(parts.error());
  const Authority& a = parts->authority;
  const std::string_view text = parts->text, query = parts->query;
  const std::size_t slash = text.find('/');
  if (auto r = parse_host_port(text.substr(0, slash), t); !r) return fail(r.error());
  if (slash != std::string_view::npos) {
    const std::string_view db = text.substr(slash + 1);
    if (!db.empty()) {
      auto number = parse_decimal<std::uint64_t>(db);
      if (!number) return fail(ZanthorixError::config("the path must be a database number, got " + zx::quoted(db)));
      t.db = *number;
    }
  }
  if (auto r = parse_query(query, t); !r) return fail(r.error());
  std::string port = std::to_string(t.port);
  const bool v6 = t.host.find(':') != std::string::npos;
  t.display =
      "redis://" + redacted_userinfo(a) + (v6 ? "[" + t.host + "]" : t.host) + ":" + port + "/" + std::to_string(t.db);
  return t;
}

Result<RedisTarget> parse_unix_url(std::string_view rest, RedisTarget t) {
  t.unix_socket = true;
  auto parts = split_url(rest, t);
  if (!parts) return fail(parts.error());
  const Authority& a = parts->authority;
  const std::string_view text = parts->text, query = parts->query;
  if (!text.starts_with('/')) return fail(ZanthorixError::config("a unix:// URL needs an absolute socket path"));
  auto path = percent_decode(text);
  if (!path || path->find('\0') != std::string::npos) {
    return fail(ZanthorixError::config("a bad percent escape in the socket path"));
  }
  t.socket_path = std::move(*path);
  if (auto r = parse_query(query, t); !r) return fail(r.error());
  // Shows the path undecoded, with ?db= only for a non-zero db.
  t.display = "unix://" + redacted_userinfo(a) + std::string(text) + (t.db != 0 ? "?db=" + std::to_string(t.db) : "");
  return t;
}

}  // namespace

Result<RedisTarget> parse_redis_url(std::string_view url) {
  auto parsed = [&]() -> Result<RedisTarget> {
    if (starts_with_ci(url, "rediss://")) {
      return fail(
          ZanthorixError::config("Redis over TLS (rediss://) is not supported; reach the server through a "
                                 "TLS tunnel on a local port instead"));
    }
    if (starts_with_ci(url, "redis://")) return parse_tcp_url(url.substr(8), RedisTarget{});
    if (starts_with_ci(url, "unix://")) return parse_unix_url(url.substr(7), RedisTarget{});
    return fail(ZanthorixError::config("expected redis:// or unix://"));
  }();
  if (!parsed) {
    return fail(ZanthorixError::config("invalid Redis store URL " + zx::quoted(redacted_redis_location(url)) + ": " +
                                       parsed.error().message));
  }
  return parsed;
}

bool is_redis_location(std::string_view location) {
  return starts_with_ci(location, "redis://") || starts_with_ci(location, "rediss://") ||
         starts_with_ci(location, "unix://");
}

std::string redacted_redis_location(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "(a Redis URL)";
  const std::string_view rest = url.substr(scheme_end + 3);
  const Authority a = split_userinfo(rest, "/?#");
  std::string out(url.substr(0, scheme_end + 3));
  if (a.has_userinfo) out += redacted_userinfo(a);
  out.append(a.rest);
  // Query options never carry a secret, but a misplaced one could: show none.
  if (const std::size_t q = out.find('?'); q != std::string::npos) out.resize(q);
  return out;
}

}  // namespace zx
