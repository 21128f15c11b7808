// The core library's single error type. Every fallible operation returns
// Result<T>: its value, or one ZanthorixError. Nothing is thrown across the
// core's boundary.
#pragma once

#include <expected>
#include <string>

namespace zx {

enum class ErrorKind { InvalidInput, Safety, Estimator, Config, Internal, Io };

struct ZanthorixError {
  ErrorKind kind = ErrorKind::Internal;
  // Human-readable text. For Io it is the operating-system error's text.
  std::string message;
  // For Io: the errno value behind the failure (0 when unknown).
  int os_errno = 0;

  static ZanthorixError invalid_input(std::string m) { return {ErrorKind::InvalidInput, std::move(m)}; }
  static ZanthorixError safety(std::string m) { return {ErrorKind::Safety, std::move(m)}; }
  static ZanthorixError estimator(std::string m) { return {ErrorKind::Estimator, std::move(m)}; }
  static ZanthorixError config(std::string m) { return {ErrorKind::Config, std::move(m)}; }
  static ZanthorixError internal(std::string m) { return {ErrorKind::Internal, std::move(m)}; }
  // An Io error from errno: the message is strerror(err).
  static ZanthorixError io(int err);
};

template <class T>
using Result = std::expected<T, ZanthorixError>;

// Shorthand for returning an error from a function that yields Result<T>.
inline std::unexpected<ZanthorixError> fail(ZanthorixError e) { return std::unexpected(std::move(e)); }

}  // namespace zx
