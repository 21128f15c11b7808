// The Redis retrieval store: the same content-addressed entries as the file
// store, kept in a Redis server that many machines share.
//
// A store is named by a URL:
//   redis://[user:password@]host[:port][/db][?options]   TCP (port 6379, db 0)
//   unix://[user:password@]/path/to/redis.sock[?options] a Unix socket
// with options connect_timeout=SECONDS and read_timeout=SECONDS (decimals
// allowed; 2 each by default) and, for either form, db=N. User and password
// may be percent-encoded. Redis over TLS is not supported.
//
// Each entry is one string key, {prefix}{namespace}:{hash}, whose value is
// the entry's metadata as one line of compact JSON, a newline, and the
// original. Nothing outside the prefix is ever read or written. An entry with
// a time to live expires through Redis itself (SET ... EX).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zanthorix/errors.h"
#include "zanthorix/retrieval.h"

namespace zx {

inline constexpr std::string_view kRedisKeyPrefix = "zanthorix:retrieve:";

// Whether a store location is a Redis URL (by its scheme) rather than a
// directory.
bool is_redis_location(std::string_view location);

// Whether this build has the Redis backend (libhiredis was found).
bool redis_supported();

// The URL as it may be shown: the password replaced by "***". For text that
// does not parse, a fixed placeholder.
std::string redacted_redis_location(std::string_view url);

class StoreBackend;
// The backend behind RetrievalStore::redis. Config error for a bad URL or a
// build without Redis; connects only when first used.
Result<std::unique_ptr<StoreBackend>> open_redis_backend(std::string_view url);

// Entries and bytes per namespace, counted with SCAN (never KEYS), by
// namespace name; or those of the namespace `ns` alone. Keys under the prefix
// that are not well-formed entries count as debris.
Result<std::vector<NamespaceUsage>> redis_store_usage(std::string_view url, std::optional<std::string_view> ns,
                                                      std::uint64_t now_unix);

}  // namespace zx
