// The parts of Boost.Asio and Boost.Beast the proxy uses, and its short names
// for them. Every asynchronous call completes with its error as a value
// (as_tuple), so failures are handled where they happen, never thrown.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace zx::serve {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

inline constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace zx::serve
