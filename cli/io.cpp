/*
 * Reads the payload and writes output for the commands, with an absent path or "-" standing for
 * stdin or stdout. Failures come back as nullopt or false with a "path: reason" line in the
 * caller's error string, taken from errno; only the stdin prompt is printed here, and the standard
 * streams are never closed.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "cli.h"

namespace zx::cli {
namespace {

bool is_std_stream(const std::optional<std::string>& path) { return !path || *path == "-"; }

std::string describe(const std::optional<std::string>& path, int err) {
  return (is_std_stream(path) ? std::string("<stdio>") : *path) + ": " + std::strerror(err);
}

bool write_all(std::FILE* f, std::string_view bytes) {
  return std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && std::fflush(f) == 0;
}

}  // namespace

std::optional<std::string> read_payload(const std::optional<std::string>& path, std::string& error) {
  if (is_std_stream(path) && isatty(STDIN_FILENO) == 1)
    std::fputs("zanthorix: reading the payload from stdin (end it with Ctrl-D)\n", stderr);
  std::FILE* f = is_std_stream(path) ? stdin : std::fopen(path->c_str(), "rb");
  if (f == nullptr) {
    error = describe(path, errno);
    return std::nullopt;
  }
  std::string bytes;
  char buf[1 << 16];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  const bool bad = std::ferror(f) != 0;
  // errno is saved before fclose, which may overwrite it.
  const int err = errno;
  if (f != stdin) std::fclose(f);
  if (bad) {
    error = describe(path, err);
    return std::nullopt;
  }
  return bytes;
}

bool write_bytes(const std::optional<std::string>& path, std::string_view bytes, std::string& error) {
  if (is_std_stream(path)) {
    if (write_all(stdout, bytes)) return true;
    error = describe(path, errno);
    return false;
  }
  std::FILE* f = std::fopen(path->c_str(), "wb");
  if (f == nullptr) {
    error = describe(path, errno);
    return false;
  }
  const bool ok = write_all(f, bytes);
  const int err = errno;
  if (std::fclose(f) != 0 || !ok) {
    // fclose flushes too, so a failure there counts even after a full write; the saved errno
    // explains a write failure, the current one a close failure.
    error = describe(path, ok ? errno : err);
    return false;
  }
  return true;
}

bool write_stderr(std::string_view bytes, std::string& error) {
  if (write_all(stderr, bytes)) return true;
  error = std::string("<stderr>: ") + std::strerror(errno);
  return false;
}

}  // namespace zx::cli
