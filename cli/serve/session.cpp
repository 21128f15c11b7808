// One client connection: read a request, compact its body when the route
// carries tool results, forward it, and stream the answer back piece by piece
// as the upstream sends it.
//
// The proxy fails open: whatever goes wrong in compaction, the request goes
// upstream as it came. It answers by itself only when it cannot forward at
// all (body too large, upstream unreachable or silent), with a JSON error in
// the shape of the API being proxied.
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "access_log.h"
#include "routes.h"
#include "tunnel.h"
#include "worker.h"
#include "zanthorix/agent.h"

namespace zx::serve {
namespace {

using Clock = std::chrono::steady_clock;

// How long a client may take to send a request once it has started, or to
// take a piece of the answer; and how long it may sit idle between requests.
constexpr auto kClientTimeout = std::chrono::seconds(60);
constexpr auto kClientIdle = std::chrono::seconds(120);
// The most a request header may hold.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// After refusing a body, how long the rest of it is read and dropped, so the
// client sees the answer instead of a reset connection.
constexpr auto kLingerTime = std::chrono::seconds(2);
// The status logged for a request whose client left before any answer.
constexpr unsigned kClientClosedRequest = 499;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

bool lower_equals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char c = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (c != lower[i]) return false;
  }
  return true;
}

// Whether a header is about this one hop: hop-by-hop by name, or listed in
// the message's Connection header.
template <class Fields>
bool hop_only(const Fields& fields, std::string_view name) {
  std::string lowered(name);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (is_hop_by_hop(lowered)) return true;
  auto [it, end] = fields.equal_range(http::field::connection);
  for (; it != end; ++it)
    if (connection_lists(it->value(), lowered)) return true;
  return false;
}

// What one request did, for the access log and the metrics.
struct Exchange {
  Clock::time_point started = Clock::now();
  std::string method;
  std::string path;
  RouteChoice choice;
  unsigned status = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_forwarded = 0;
  std::optional<std::uint64_t> tokens_before, tokens_after;
  std::string_view compaction = "-";
};

// Watches a client while its request is upstream. A client that closes its
// connection cancels the upstream exchange at once, so the connection to the
// upstream closes and the upstream stops working for nobody, even while it
// has not answered yet. A client that sends more bytes meanwhile (a pipelined
// request) is no longer watched: those bytes stay for the next read.
//
// Everything here runs on the session's worker thread; `stop` must come
// before the upstream connection goes away or the client is read again.
class ClientWatch {
 public:
  ClientWatch(beast::tcp_stream& client, beast::tcp_stream& upstream)
      : client_(client), state_(std::make_shared<State>(State{&client.socket(), &upstream})) {
    client_.socket().async_wait(tcp::socket::wait_read, [state = state_](const error_code& ec) {
      if (ec || !state->active) return;
      char byte;
      error_code peek_error;
      state->client->receive(asio::buffer(&byte, 1), tcp::socket::message_peek, peek_error);
      if (!peek_error || peek_error == asio::error::would_block) return;  // data, not an end
      state->gone = true;
      state->upstream->cancel();
    });
  }
  ~ClientWatch() { stop(); }
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  void stop() {
    if (!state_->active) return;
    state_->active = false;
    error_code ignored;
    client_.socket().cancel(ignored);
  }
  bool client_gone() const { return state_->gone; }

 private:
  struct State {
    tcp::socket* client;
    beast::tcp_stream* upstream;
    bool active = true;
    bool gone = false;
  };
  beast::tcp_stream& client_;
  std::shared_ptr<State> state_;
};

class Session {
 public:
  Session(tcp::socket socket, Worker& worker)
      : worker_(worker), shared_(worker.shared), options_(shared_.options), client_(std::move(socket)) {
    error_code ec;
    const tcp::endpoint peer = client_.socket().remote_endpoint(ec);
    if (!ec) peer_ = peer.address().to_string() + ":" + std::to_string(peer.port());
  }

  asio::awaitable<void> run();

 private:
  using Request = http::request<http::string_body>;

  asio::awaitable<bool> serve_one(http::request_parser<http::string_body>& parser);
  asio::awaitable<bool> forward(Request& request, Exchange& exchange);
  asio::awaitable<bool> relay_upgrade(UpstreamConnection& upstream, http::response_parser<http::buffer_body>& parser,
                                      const Request& request, Exchange& exchange);
  asio::awaitable<bool> relay_response(UpstreamConnection& upstream, UpstreamPool& pool,
                                       std::unique_ptr<UpstreamConnection>& owned,
                                       http::response_parser<http::buffer_body>& parser, const Request& request,
                                       Exchange& exchange, ClientWatch& watch);
  asio::awaitable<bool> answer(unsigned status, std::string body, std::string_view content_type, unsigned version,
                               bool keep_alive, Exchange& exchange);
  asio::awaitable<bool> answer_error(unsigned status, std::string_view message, unsigned version, bool keep_alive,
                                     Exchange& exchange);
  asio::awaitable<void> refuse_oversize(const Request& head, Exchange& exchange);

  asio::awaitable<void> compact(std::string& body, const Request& request, Exchange& exchange);
  Request upstream_request(const Request& request, const UpstreamUrl& url, std::string body) const;
  void finish(const Exchange& exchange);
  bool keep_alive_after(const Request& request) const { return request.keep_alive() && !shared_.draining.load(); }

  Worker& worker_;
  Shared& shared_;
  const ServeOptions& options_;
  beast::tcp_stream client_;
  beast::flat_buffer buffer_;
  std::string peer_ = "-";
};

asio::awaitable<void> Session::run() {
  while (!shared_.draining.load()) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(options_.max_body_bytes);
    client_.expires_after(kClientIdle);
    worker_.idle_clients.insert(&client_);
    auto [ec, n] = co_await http::async_read_header(client_, buffer_, parser, kAwaitTuple);
    worker_.idle_clients.erase(&client_);
    if (ec == http::error::body_limit) {
      Exchange exchange;
      co_await refuse_oversize(parser.get(), exchange);
      break;
    }
    if (ec) break;  // closed, idle too long, shut down, or not HTTP
    if (!co_await serve_one(parser)) break;
  }
  error_code ignored;
  client_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  client_.close();
}

// Reads the body of a request whose header is in, and answers it. False when
// the connection must close.
asio::awaitable<bool> Session::serve_one(http::request_parser<http::string_body>& parser) {
  Exchange exchange;
  Request& head = parser.get();
  const std::string_view expect = head[http::field::expect];
  if (!expect.empty() && lower_equals(expect, "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    client_.expires_after(kClientTimeout);
    auto [ec, n] = co_await asio::async_write(client_, asio::buffer(kContinue), kAwaitTuple);
    if (ec) co_return false;
  }
  client_.expires_after(kClientTimeout);
  auto [ec, n] = co_await http::async_read(client_, buffer_, parser, kAwaitTuple);
  if (ec == http::error::body_limit) {
    co_await refuse_oversize(head, exchange);
    co_return false;
  }
  if (ec) co_return false;

  Request request = parser.release();
  exchange.method = std::string(request.method_string());
  exchange.path = loggable_path(request.target());
  exchange.bytes_in = request.body().size();
  const bool keep_alive = keep_alive_after(request);
  std::optional<std::string> target = forwardable_target(request.target());
  if (!target) {
    exchange.choice = choose_route(exchange.method, "", request.count("anthropic-version") > 0);
    co_return co_await answer_error(400,
                                    "the request target must be a path that starts with / and has no . or .. "
                                    "segment",
                                    request.version(), keep_alive, exchange);
  }
  request.target(*target);
  exchange.choice = choose_route(exchange.method, path_of(*target), request.count("anthropic-version") > 0);
  if (exchange.choice.unknown_post) shared_.metrics.count_unknown_post();
  switch (exchange.choice.route) {
    case Route::Healthz:
      co_return co_await answer(200, R"({"status":"ok"})", "application/json", request.version(), keep_alive, exchange);
    case Route::Metrics:
      co_return co_await answer(200, shared_.metrics.prometheus_text(), "text/plain; version=0.0.4", request.version(),
                                keep_alive, exchange);
    default: co_return co_await forward(request, exchange);
  }
}

// Replaces `body` with its compacted form, on the compaction pool; leaves it
// as it is on any failure.
asio::awaitable<void> Session::compact(std::string& body, const Request& request, Exchange& exchange) {
  CompactionOutcome outcome = co_await shared_.compaction.compact(
      std::move(body), std::string(request[http::field::content_encoding]), *exchange.choice.api);
  body = std::move(outcome.body);
  exchange.compaction = outcome.status;
  exchange.tokens_before = outcome.tokens_before;
  exchange.tokens_after = outcome.tokens_after;
  if (outcome.tokens_before) shared_.metrics.add_tokens(*outcome.tokens_before, *outcome.tokens_after);
}

Session::Request Session::upstream_request(const Request& request, const UpstreamUrl& url, std::string body) const {
  Request out;
  out.method_string(request.method_string());
  out.target(url.prefix + std::string(request.target()));
  out.version(11);
  for (const auto& field : request) {
    const std::string_view name = field.name_string();
    if (hop_only(request, name) || field.name() == http::field::host || field.name() == http::field::content_length ||
        field.name() == http::field::expect)
      continue;
    out.insert(name, field.value());
  }
  out.set(http::field::host, url.authority);
  out.keep_alive(true);
  const bool had_body = request.has_content_length() || request.chunked();
  out.body() = std::move(body);
  if (had_body || !out.body().empty()) out.prepare_payload();
  return out;
}

asio::awaitable<bool> Session::forward(Request& request, Exchange& exchange) {
  const Clock::time_point read_done = Clock::now();
  const bool anthropic = exchange.choice.provider == Provider::Anthropic;
  UpstreamPool& pool = anthropic ? worker_.anthropic : worker_.openai;
  std::string body = std::move(request.body());
  if (exchange.choice.api) co_await compact(body, request, exchange);
  exchange.bytes_forwarded = body.size();
  Request outgoing = upstream_request(request, pool.url(), std::move(body));
  const bool websocket = is_websocket_upgrade(request);
  if (websocket) {
    outgoing.set(http::field::upgrade, request[http::field::upgrade]);
    outgoing.set(http::field::connection, "Upgrade");
  }
  shared_.metrics.observe_added_seconds(seconds_since(read_done));

  const auto timeout = seconds(options_.upstream_timeout_seconds);
  const auto connect_timeout = std::min(timeout, Clock::duration(std::chrono::seconds(10)));
  const bool keep_alive = keep_alive_after(request);
  // A kept connection the upstream has meanwhile closed fails before any
  // answer arrives; such a request is sent once more on a new connection.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto acquired = co_await pool.acquire(connect_timeout, /*fresh=*/attempt > 0 || websocket);
    std::unique_ptr<UpstreamConnection> upstream = std::move(acquired.first);
    if (!upstream) {
      co_return co_await answer_error(502, "upstream unreachable: " + acquired.second.message(), request.version(),
                                      keep_alive, exchange);
    }
    ClientWatch watch(client_, upstream->tcp());
    upstream->tcp().expires_after(timeout);
    auto [write_error, written] =
        co_await upstream->with_stream([&](auto& stream) { return http::async_write(stream, outgoing, kAwaitTuple); });
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    if (request.method() == http::verb::head) parser.skip(true);
    error_code ec = write_error;
    if (!ec) {
      upstream->tcp().expires_after(timeout);
      auto [read_error, n] = co_await upstream->with_stream(
          [&](auto& stream) { return http::async_read_header(stream, upstream->buffer, parser, kAwaitTuple); });
      ec = read_error;
    }
    if (!ec && websocket && parser.get().result() == http::status::switching_protocols) {
      watch.stop();
      co_return co_await relay_upgrade(*upstream, parser, request, exchange);
    }
    if (!ec) co_return co_await relay_response(*upstream, pool, upstream, parser, request, exchange, watch);
    watch.stop();
    if (watch.client_gone()) {
      exchange.status = kClientClosedRequest;
      finish(exchange);
      co_return false;
    }
    if (ec == beast::error::timeout)
      co_return co_await answer_error(504, "upstream did not answer in time", request.version(), keep_alive, exchange);
    if (!upstream->reused || attempt > 0)
      co_return co_await answer_error(502, "upstream failed: " + ec.message(), request.version(), keep_alive, exchange);
  }
  co_return false;
}

// Sends the upstream's 101 answer to the client, then relays the WebSocket
// connection's bytes both ways until it ends; the connection is not used for
// HTTP again.
asio::awaitable<bool> Session::relay_upgrade(UpstreamConnection& upstream,
                                             http::response_parser<http::buffer_body>& parser, const Request& request,
                                             Exchange& exchange) {
  http::response<http::empty_body> switching(parser.get().base());
  switching.version(request.version());
  exchange.status = switching.result_int();
  client_.expires_after(kClientTimeout);
  auto [ec, n] = co_await http::async_write(client_, switching, kAwaitTuple);
  if (!ec) exchange.bytes_in += co_await tunnel(client_, buffer_, upstream, seconds(options_.upstream_timeout_seconds));
  finish(exchange);
  co_return false;
}

// Streams the upstream's answer, whose header is read, to the client. Each
// piece goes out as soon as it arrives. When the client goes away the upstream
// connection is closed (dropped, never pooled), which ends the upstream's work.
asio::awaitable<bool> Session::relay_response(UpstreamConnection& upstream, UpstreamPool& pool,
                                              std::unique_ptr<UpstreamConnection>& owned,
                                              http::response_parser<http::buffer_body>& parser, const Request& request,
                                              Exchange& exchange, ClientWatch& watch) {
  auto& response = parser.get();
  exchange.status = response.result_int();
  const bool upstream_keeps = response.keep_alive();
  const bool has_length = parser.content_length().has_value();
  const bool has_body = request.method() != http::verb::head && exchange.status >= 200 && exchange.status != 204 &&
                        exchange.status != 304;
  bool keep_alive = keep_alive_after(request);

  std::vector<std::string> dropped;
  for (const auto& field : response)
    if (hop_only(response, field.name_string())) dropped.emplace_back(field.name_string());
  for (const std::string& name : dropped) response.erase(name);
  if (has_body && !has_length) {
    if (request.version() >= 11) response.chunked(true);
    else keep_alive = false;  // the end of the body is the end of the connection
  }
  response.version(request.version());
  response.keep_alive(keep_alive);
  if (exchange.tokens_before) {
    response.set("x-zanthorix-tokens-before", std::to_string(*exchange.tokens_before));
    response.set("x-zanthorix-tokens-after", std::to_string(*exchange.tokens_after));
  }

  const auto timeout = seconds(options_.upstream_timeout_seconds);
  std::array<char, 64 * 1024> piece;
  http::response_serializer<http::buffer_body> serializer(response);
  bool complete = false;
  do {
    if (!parser.is_done()) {
      response.body().data = piece.data();
      response.body().size = piece.size();
      upstream.tcp().expires_after(timeout);
      auto [read_error, n] = co_await upstream.with_stream(
          [&](auto& stream) { return http::async_read_some(stream, upstream.buffer, parser, kAwaitTuple); });
      if (read_error && read_error != http::error::need_buffer) break;  // cannot finish: close the client
      const std::size_t got = piece.size() - response.body().size;
      // A read may parse framing only (a chunk header). An empty piece must
      // not reach the serializer: in a chunked answer it would end the body.
      if (got == 0 && !parser.is_done()) continue;
      response.body().data = got == 0 ? nullptr : piece.data();
      response.body().size = got;
      response.body().more = !parser.is_done();
    } else {
      response.body().data = nullptr;
      response.body().size = 0;
      response.body().more = false;
    }
    client_.expires_after(kClientTimeout);
    auto [write_error, n] = co_await http::async_write(client_, serializer, kAwaitTuple);
    if (write_error && write_error != http::error::need_buffer) break;  // the client is gone
    complete = parser.is_done() && serializer.is_done();
  } while (!complete);

  watch.stop();
  finish(exchange);
  if (!complete) {
    // Closing the upstream connection tells it nobody listens any more.
    owned.reset();
    co_return false;
  }
  if (upstream_keeps) pool.release(std::move(owned));
  co_return keep_alive;
}

asio::awaitable<bool> Session::answer(unsigned status, std::string body, std::string_view content_type,
                                      unsigned version, bool keep_alive, Exchange& exchange) {
  http::response<http::string_body> response(static_cast<http::status>(status), version);
  response.set(http::field::content_type, content_type);
  response.keep_alive(keep_alive);
  response.body() = std::move(body);
  response.prepare_payload();
  exchange.status = status;
  client_.expires_after(kClientTimeout);
  auto [ec, n] = co_await http::async_write(client_, response, kAwaitTuple);
  finish(exchange);
  co_return !ec && keep_alive;
}

asio::awaitable<bool> Session::answer_error(unsigned status, std::string_view message, unsigned version,
                                            bool keep_alive, Exchange& exchange) {
  co_return co_await answer(status, error_body(exchange.choice.provider, status, message), "application/json", version,
                            keep_alive, exchange);
}

// A body over the limit: 413, then the connection closes. What the client
// still sends is read and dropped for a moment first, so that closing does
// not reset the connection before the client has read the answer.
asio::awaitable<void> Session::refuse_oversize(const Request& head, Exchange& exchange) {
  exchange.method = std::string(head.method_string());
  exchange.path = loggable_path(head.target());
  exchange.choice = choose_route(exchange.method, path_of(head.target()), head.count("anthropic-version") > 0);
  const std::string message =
      "request body exceeds the proxy's limit of " + std::to_string(options_.max_body_bytes) + " bytes";
  co_await answer_error(413, message, head.version() == 10 ? 10 : 11, /*keep_alive=*/false, exchange);
  error_code ignored;
  client_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 16 * 1024> sink;
  const Clock::time_point until = Clock::now() + kLingerTime;
  while (Clock::now() < until) {
    client_.expires_at(until);
    auto [ec, n] = co_await client_.async_read_some(asio::buffer(sink), kAwaitTuple);
    if (ec) break;
  }
}

void Session::finish(const Exchange& exchange) {
  shared_.metrics.count_request(exchange.choice.route, exchange.status);
  AccessRecord record;
  record.client = peer_;
  record.method = exchange.method;
  record.path = exchange.path;
  record.status = exchange.status;
  record.route = route_label(exchange.choice.route);
  record.bytes_in = exchange.bytes_in;
  record.bytes_forwarded = exchange.bytes_forwarded;
  record.tokens_before = exchange.tokens_before.value_or(0);
  record.tokens_after = exchange.tokens_after.value_or(0);
  record.compaction = exchange.compaction;
  record.seconds = seconds_since(exchange.started);
  write_access_log(record);
}

}  // namespace

void Shared::client_started() {
  std::lock_guard lock(mutex);
  ++live_clients;
}

void Shared::client_ended() {
  {
    std::lock_guard lock(mutex);
    --live_clients;
  }
  changed.notify_all();
}

asio::awaitable<void> serve_client(tcp::socket socket, Worker& worker) {
  struct Ending {
    Shared& shared;
    ~Ending() { shared.client_ended(); }
  } ending{worker.shared};
  Session session(std::move(socket), worker);
  co_await session.run();
}

}  // namespace zx::serve
