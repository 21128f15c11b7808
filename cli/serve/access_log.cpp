#include "access_log.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace zx::serve {
namespace {

void write_line(const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;  // stderr gone: the proxy keeps serving
    done += static_cast<std::size_t>(n);
  }
}

std::string utc_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  // Room for any int in every field, so the compiler can prove nothing is cut.
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
  return buffer;
}

// Method and path come from the client: anything that could break the line
// or the quoting is replaced.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x21 || u == 0x7f || c == '"') ? '_' : c;
  }
  return out;
}

}  // namespace

void write_access_log(const AccessRecord& r) {
  char numbers[200];
  std::snprintf(numbers, sizeof numbers, " %u route=%.*s in=%llu out=%llu tokens=%llu->%llu compaction=%.*s ms=%.3f\n",
                r.status, static_cast<int>(r.route.size()), r.route.data(), static_cast<unsigned long long>(r.bytes_in),
                static_cast<unsigned long long>(r.bytes_forwarded), static_cast<unsigned long long>(r.tokens_before),
                static_cast<unsigned long long>(r.tokens_after), static_cast<int>(r.compaction.size()),
                r.compaction.data(), r.seconds * 1000);
  write_line(utc_now() + " " + r.client + " \"" + printable(r.method) + " " + printable(r.path) + "\"" + numbers);
}

void write_notice(std::string_view message) { write_line("zanthorix serve: " + std::string(message) + "\n"); }

}  // namespace zx::serve
