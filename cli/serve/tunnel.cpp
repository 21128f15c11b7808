/*
 * Relays raw bytes both ways between a client and an upstream connection by running two coroutines
 * together with the `&&` awaitable operator, which finishes once both have. Each direction first
 * writes out bytes that were already buffered: the client's early bytes, or the upstream bytes
 * read past its answer. It then loops, reading up to 16 KiB and writing all of it to the other
 * side, and resets the idle deadline before every read and every write. Whichever direction stops
 * first closes both streams, which makes the other direction's pending read fail so that it ends
 * too. Only bytes sent from the client to the upstream are counted, through a counter owned by
 * `tunnel`.
 */
#include "tunnel.h"

#include <array>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace zx::serve {
namespace {

using Duration = std::chrono::steady_clock::duration;

// Size of the read buffer each direction keeps on its coroutine frame, so one tunnel holds two of
// them.
constexpr std::size_t kPiece = 16 * 1024;

// Closing both ends stops the other direction's pending read at once.
void close_both(beast::tcp_stream& client, UpstreamConnection& upstream) {
  client.close();
  // Closing the upstream's TCP layer also ends a TLS upstream, since the TLS stream sits on this
  // socket.
  upstream.tcp().close();
}

asio::awaitable<void> client_to_upstream(beast::tcp_stream& client, beast::flat_buffer& early,
                                         UpstreamConnection& upstream, Duration idle, std::uint64_t& copied) {
  std::array<char, kPiece> piece;
  bool open = true;
  if (early.size() > 0) {
    upstream.tcp().expires_after(idle);
    auto [ec, n] = co_await upstream.with_stream(
        [&](auto& stream) { return asio::async_write(stream, early.data(), kAwaitTuple); });
    // Bytes written before a failure are counted too, because `n` is added before the error is
    // checked.
    copied += n;
    // The early bytes are dropped even after a failed write, so the caller's buffer is always
    // empty afterwards.
    early.consume(early.size());
    open = !ec;
  }
  while (open) {
    client.expires_after(idle);
    auto [read_error, got] = co_await client.async_read_some(asio::buffer(piece), kAwaitTuple);
    // Received bytes are forwarded before `read_error` is looked at, so data that arrives together
    // with end-of-stream still reaches the upstream.
    if (got > 0) {
      upstream.tcp().expires_after(idle);
      auto [write_error, n] = co_await upstream.with_stream(
          [&](auto& stream) { return asio::async_write(stream, asio::buffer(piece.data(), got), kAwaitTuple); });
      copied += n;
      if (write_error) break;
    }
    if (read_error) break;
  }
  close_both(client, upstream);
}

asio::awaitable<void> upstream_to_client(UpstreamConnection& upstream, beast::tcp_stream& client, Duration idle) {
  std::array<char, kPiece> piece;
  bool open = true;
  if (upstream.buffer.size() > 0) {
    client.expires_after(idle);
    auto [ec, n] = co_await asio::async_write(client, upstream.buffer.data(), kAwaitTuple);
    // The upstream buffer is always emptied here, as the early buffer is in the other direction.
    upstream.buffer.consume(upstream.buffer.size());
    open = !ec;
  }
  while (open) {
    upstream.tcp().expires_after(idle);
    auto [read_error, got] = co_await upstream.with_stream(
        [&](auto& stream) { return stream.async_read_some(asio::buffer(piece), kAwaitTuple); });
    if (got > 0) {
      client.expires_after(idle);
      auto [write_error, n] = co_await asio::async_write(client, asio::buffer(piece.data(), got), kAwaitTuple);
      if (write_error) break;
    }
    if (read_error) break;
  }
  close_both(client, upstream);
}

}  // namespace

bool is_websocket_upgrade(const http::request_header<>& request) { return beast::websocket::is_upgrade(request); }

asio::awaitable<std::uint64_t> tunnel(beast::tcp_stream& client, beast::flat_buffer& from_client,
                                      UpstreamConnection& upstream, Duration idle) {
  using namespace asio::experimental::awaitable_operators;
  std::uint64_t copied = 0;
  // Neither coroutine throws on I/O errors, because each result comes back as a tuple. The `&&`
  // therefore waits for both, and the close in the first one to finish is what ends the second.
  co_await (client_to_upstream(client, from_client, upstream, idle, copied) &&
            upstream_to_client(upstream, client, idle));
  co_return copied;
}

}  // namespace zx::serve
