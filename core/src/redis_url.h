// A Redis store URL taken apart (redis_store.h describes the forms).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zanthorix/errors.h"

namespace zx {

inline constexpr std::uint16_t kDefaultRedisPort = 6379;
inline constexpr std::int64_t kDefaultRedisTimeoutMs = 2000;

struct RedisTarget {
  bool unix_socket = false;
  std::string host;  // TCP: the host name or address, IPv6 without brackets
  std::uint16_t port = kDefaultRedisPort;
  std::string socket_path;  // Unix socket
  std::string user, password;
  std::uint64_t db = 0;
  std::int64_t connect_timeout_ms = kDefaultRedisTimeoutMs;
  std::int64_t read_timeout_ms = kDefaultRedisTimeoutMs;
  std::string display;  // the URL without its password, for messages
};

// Config error for a URL that does not parse; its message shows the URL
// without its password.
Result<RedisTarget> parse_redis_url(std::string_view url);

}  // namespace zx
