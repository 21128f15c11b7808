// Connections to one upstream: plain TCP or TLS verified against the system's
// trust store, kept alive between requests and reused.
//
// A pool belongs to one worker thread (its io_context runs on that thread
// alone), so it needs no lock.
#pragma once

#include <chrono>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "http_stack.h"
#include "options.h"

namespace zx::serve {

// The most a response's unparsed bytes may take: its header, one chunk
// header line with its extensions, or its trailer must fit.
inline constexpr std::size_t kUpstreamBufferLimit = 64 * 1024;

class UpstreamConnection {
 public:
  using TlsStream = beast::ssl_stream<beast::tcp_stream>;

  UpstreamConnection(asio::io_context& ioc, ssl::context* tls);

  // The TCP layer: timeouts are set and the connection is closed here.
  beast::tcp_stream& tcp();
  // Calls `op(stream)` with the plain or the TLS stream and returns its result.
  template <class Op>
  auto with_stream(Op&& op) {
    return std::visit(std::forward<Op>(op), stream_);
  }

  // Bytes read and not yet parsed. Bounded, so that no line of the
  // response's framing (a chunk header, the trailer) can grow without limit.
  beast::flat_buffer buffer{kUpstreamBufferLimit};
  bool reused = false;  // served an earlier request

 private:
  friend class UpstreamPool;
  std::variant<beast::tcp_stream, TlsStream> stream_;
  std::chrono::steady_clock::time_point idle_since_;
};

class UpstreamPool {
 public:
  UpstreamPool(asio::io_context& ioc, ssl::context& tls, const UpstreamUrl& url);

  // An idle connection kept from an earlier request, or else (and always when
  // `fresh` is set) a new one, connected within `connect_timeout`. A kept
  // connection the upstream has closed, or on which it sent bytes nobody
  // asked for, is closed instead of used.
  asio::awaitable<std::pair<std::unique_ptr<UpstreamConnection>, error_code>> acquire(
      std::chrono::steady_clock::duration connect_timeout, bool fresh);

  // Keeps a connection whose last response was read completely and exactly:
  // one with bytes left over after it is closed, since those bytes would
  // become the next request's answer.
  void release(std::unique_ptr<UpstreamConnection> connection);

  const UpstreamUrl& url() const { return url_; }

 private:
  asio::awaitable<error_code> connect(UpstreamConnection& connection, std::chrono::steady_clock::duration timeout);

  asio::io_context& ioc_;
  ssl::context& tls_;
  UpstreamUrl url_;
  std::vector<std::unique_ptr<UpstreamConnection>> idle_;
};

}  // namespace zx::serve
