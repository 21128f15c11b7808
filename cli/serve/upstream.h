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

  beast::flat_buffer buffer;  // bytes read past the last response
  bool reused = false;        // served an earlier request

 private:
  friend class UpstreamPool;
  std::variant<beast::tcp_stream, TlsStream> stream_;
  std::chrono::steady_clock::time_point idle_since_;
};

class UpstreamPool {
 public:
  UpstreamPool(asio::io_context& ioc, ssl::context& tls, const UpstreamUrl& url);

  // An idle connection kept from an earlier request, or else (and always when
  // `fresh` is set) a new one, connected within `connect_timeout`.
  asio::awaitable<std::pair<std::unique_ptr<UpstreamConnection>, error_code>> acquire(
      std::chrono::steady_clock::duration connect_timeout, bool fresh);

  // Keeps a connection whose last response was read completely.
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
