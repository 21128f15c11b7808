#include "upstream.h"

#include <openssl/ssl.h>

#include "access_log.h"

namespace zx::serve {
namespace {

// Idle connections beyond this many are closed rather than kept.
constexpr std::size_t kMaxIdle = 64;
// Servers drop idle keep-alive connections after a while; one idle longer
// than this is not worth trying.
constexpr auto kMaxIdleAge = std::chrono::seconds(30);

constexpr std::string_view kExtraData = "upstream sent more data than specified; its connection is closed";

// Whether an idle kept connection can carry another request: open, and with
// nothing waiting to be read. Waiting bytes are either the upstream's close
// (or, over TLS, its close_notify) or stray data that would be taken for the
// next answer; in both cases the connection is not used again.
bool still_clean(UpstreamConnection& connection, bool tls) {
  tcp::socket& socket = connection.tcp().socket();
  if (!socket.is_open()) return false;
  error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return false;
  char byte;
  const std::size_t n = socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
  error_code ignored;
  socket.non_blocking(false, ignored);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return true;
  if (!ec && n > 0 && !tls) write_notice(kExtraData);
  return false;
}

}  // namespace

UpstreamConnection::UpstreamConnection(asio::io_context& ioc, ssl::context* tls)
    : stream_(tls ? decltype(stream_)(std::in_place_index<1>, ioc, *tls)
                  : decltype(stream_)(std::in_place_index<0>, ioc)) {}

beast::tcp_stream& UpstreamConnection::tcp() {
  if (auto* plain = std::get_if<beast::tcp_stream>(&stream_)) return *plain;
  return beast::get_lowest_layer(std::get<TlsStream>(stream_));
}

UpstreamPool::UpstreamPool(asio::io_context& ioc, ssl::context& tls, const UpstreamUrl& url)
    : ioc_(ioc), tls_(tls), url_(url) {}

asio::awaitable<std::pair<std::unique_ptr<UpstreamConnection>, error_code>> UpstreamPool::acquire(
    std::chrono::steady_clock::duration connect_timeout, bool fresh) {
  const auto now = std::chrono::steady_clock::now();
  while (!fresh && !idle_.empty()) {
    std::unique_ptr<UpstreamConnection> connection = std::move(idle_.back());
    idle_.pop_back();
    if (now - connection->idle_since_ < kMaxIdleAge && still_clean(*connection, url_.tls))
      co_return std::pair{std::move(connection), error_code()};
  }
  auto connection = std::make_unique<UpstreamConnection>(ioc_, url_.tls ? &tls_ : nullptr);
  if (error_code ec = co_await connect(*connection, connect_timeout)) co_return std::pair{nullptr, ec};
  co_return std::pair{std::move(connection), error_code()};
}

void UpstreamPool::release(std::unique_ptr<UpstreamConnection> connection) {
  if (connection->buffer.size() > 0) {
    write_notice(kExtraData);
    return;
  }
  if (idle_.size() >= kMaxIdle) return;
  connection->reused = true;
  connection->idle_since_ = std::chrono::steady_clock::now();
  connection->tcp().expires_never();
  idle_.push_back(std::move(connection));
}

asio::awaitable<error_code> UpstreamPool::connect(UpstreamConnection& connection,
                                                  std::chrono::steady_clock::duration timeout) {
  tcp::resolver resolver(ioc_);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(url_.host, url_.port, kAwaitTuple);
  if (resolve_error) co_return resolve_error;
  beast::tcp_stream& stream = connection.tcp();
  stream.expires_after(timeout);
  auto [connect_error, endpoint] = co_await stream.async_connect(endpoints, kAwaitTuple);
  if (connect_error) co_return connect_error;
  error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
  auto* tls = std::get_if<UpstreamConnection::TlsStream>(&connection.stream_);
  if (tls == nullptr) co_return error_code();

  // The server name goes out for virtual hosting, and the certificate must
  // name the host: the chain alone proves nothing about whom we talk to.
  if (!SSL_set_tlsext_host_name(tls->native_handle(), url_.host.c_str()))
    co_return error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
  tls->set_verify_mode(ssl::verify_peer);
  tls->set_verify_callback(ssl::host_name_verification(url_.host));
  stream.expires_after(timeout);
  auto [handshake_error] = co_await tls->async_handshake(ssl::stream_base::client, kAwaitTuple);
  co_return handshake_error;
}

}  // namespace zx::serve
