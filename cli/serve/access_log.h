// One line per request on stderr. It names the request by method and path
// (the query and ";parameters" are left out: some APIs carry keys there) and
// never holds a body or a header value.
//
// Lines are written by a thread of their own, never by the threads that
// serve requests: a stderr that nobody reads (a full pipe, a stopped
// terminal) must not stop the proxy. They wait in a bounded queue; a line
// that finds the queue full is dropped and counted. At exit, the lines still
// queued are written first, for a second at most.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zx::serve {

struct AccessRecord {
  std::string client;  // address:port
  std::string method;
  std::string path;
  unsigned status = 0;
  std::string_view route;
  std::uint64_t bytes_in = 0;         // request body as received
  std::uint64_t bytes_forwarded = 0;  // request body as sent upstream
  std::uint64_t tokens_before = 0;
  std::uint64_t tokens_after = 0;
  std::string_view compaction = "-";  // "ok", "failed" or "-"
  double seconds = 0;                 // from request start to the end of the response
};

// Queues the line; never blocks on stderr. Lines of concurrent requests
// never mix.
void write_access_log(const AccessRecord& record);

// A line about the proxy itself: "zanthorix serve: {message}". Queued like
// the access log's lines, and dropped like them when the queue is full.
void write_notice(std::string_view message);

// Lines dropped because the queue was full, since the start.
std::uint64_t dropped_log_lines();

}  // namespace zx::serve
