// WebSocket connections, relayed untouched. The handshake goes upstream like
// any request (with its Upgrade header kept); once the upstream has answered
// 101 Switching Protocols, the bytes of both directions are copied as they
// come until either side closes. The messages inside are not looked at.
#pragma once

#include <chrono>
#include <cstdint>

#include "http_stack.h"
#include "upstream.h"

namespace zx::serve {

// Whether a request asks to become a WebSocket connection.
bool is_websocket_upgrade(const http::request_header<>& request);

// Copies bytes both ways until either side closes, fails, or both stay
// silent for `idle`. `from_client` holds bytes already read from the client
// and the upstream connection's buffer those read past its 101 answer; they
// go first. Both connections are closed at the end. Returns the bytes copied
// from the client.
asio::awaitable<std::uint64_t> tunnel(beast::tcp_stream& client, beast::flat_buffer& from_client,
                                      UpstreamConnection& upstream, std::chrono::steady_clock::duration idle);

}  // namespace zx::serve
