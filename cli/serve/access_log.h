// One line per request on stderr. It names the request by method and path
// (the query is left out: some APIs carry keys there) and never holds a body
// or a header value.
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

// Writes the line with one write(2), so lines of concurrent requests never mix.
void write_access_log(const AccessRecord& record);

// A line about the proxy itself: "zanthorix serve: {message}".
void write_notice(std::string_view message);

}  // namespace zx::serve
