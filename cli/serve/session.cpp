// One client connection: read a request, compact its body when the route
// carries tool results, forward it, and stream the answer back piece by piece
// as the upstream sends it.
//
// The proxy fails open: whatever goes wrong in compaction, the request goes
// upstream as it came. It answers by itself only when it cannot forward at
// all (a request it cannot read, a body too large, an upstream unreachable or
// silent), with a JSON error in the shape of the API being proxied.
//
// Whatever a client or an upstream sends is bounded before it is buffered:
// the request header and field count, the bytes read and not yet parsed (so
// a chunk header line with its extensions, or a trailer, cannot grow without
// limit), the body by --max-body-bytes. Request trailers are dropped. An
// upstream connection goes back to the pool only when its answer ended
// exactly where its framing said, so no byte of one answer can become the
// next request's.
#include <array>
#include <chrono>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "access_log.h"
#include "routes.h"
#include "tunnel.h"
#include "worker.h"

namespace zx::serve {
namespace {

using Clock = std::chrono::steady_clock;

// How long a client may take to read a piece of the answer, and how long it
// may sit idle between two requests.
constexpr auto kSendTimeout = std::chrono::seconds(60);
constexpr auto kKeepAliveIdle = std::chrono::seconds(75);
// The most a request or response header may hold, and the most fields a
// request header may have.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kMaxRequestFields = 1000;
// The most bytes of a client's read and not yet parsed: a request header,
// a chunk header line or a trailer must fit. Beyond it the request is refused.
// (Boost.Beast throws on a field of 64 KiB or more; this bound keeps every
// field below that.)
constexpr std::size_t kClientBufferLimit = kHeaderLimit;
// How many interim answers (100 Continue, 103 Early Hints) may precede the
// final one.
constexpr int kMaxInterimResponses = 16;
// After refusing a request, how long the rest of it is read and dropped, so
// the client sees the answer instead of a reset connection.
constexpr auto kLingerTime = std::chrono::seconds(2);
// The status logged for a request whose client left before the answer ended.
constexpr unsigned kClientClosedRequest = 499;
// The status logged for a client too slow to send its request.
constexpr unsigned kRequestTimeout = 408;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_lower(c);
  return out;
}

bool lower_equals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower(a[i]) != lower[i]) return false;
  return true;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The header fields of a message that describe one hop: hop-by-hop by name,
// or listed in one of its Connection headers. The lists are read once, so
// sorting a message's fields costs time linear in their size, however long
// the lists.
class HopFields {
 public:
  template <class Fields>
  explicit HopFields(const Fields& fields) {
    auto [it, end] = fields.equal_range(http::field::connection);
    for (; it != end; ++it) {
      std::string_view list = it->value();
      while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view token = trimmed(list.substr(0, comma));
        if (!token.empty()) listed_.insert(lowered(token));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    }
  }

  bool contains(std::string_view name) const {
    const std::string lower = lowered(name);
    return is_hop_by_hop(lower) || (!listed_.empty() && listed_.contains(lower));
  }

 private:
  std::unordered_set<std::string> listed_;
};

// Why a request is refused before it is forwarded.
struct Refusal {
  unsigned status;
  std::string reason;
};

// The first line of what a client sent, as far as it is in `unparsed`.
std::string_view first_line(std::string_view unparsed) { return unparsed.substr(0, unparsed.find("\r\n")); }

// A request line whose version is well formed but not 1.0 or 1.1
// (HTTP/1.2, the HTTP/2 preface) gets 505; anything else malformed, 400.
Refusal version_refusal(std::string_view unparsed) {
  const std::string_view line = first_line(unparsed);
  const std::size_t at = line.rfind(" HTTP/");
  const std::string_view version = at == std::string_view::npos ? std::string_view() : line.substr(at + 6);
  const bool well_formed = version.size() == 3 && version[0] >= '0' && version[0] <= '9' && version[1] == '.' &&
                           version[2] >= '0' && version[2] <= '9';
  if (well_formed) return {505, "HTTP version not supported"};
  return {400, "malformed request line"};
}

// What a failed read of a request means for the client: a status and a
// reason, or nothing when the client left (or the connection is shut down)
// and there is nobody to answer.
std::optional<Refusal> refusal_for(const error_code& ec, bool target_read, std::string_view unparsed,
                                   std::uint64_t max_body_bytes) {
  if (ec == http::error::header_limit) {
    const bool line_ends = unparsed.find("\r\n") != std::string_view::npos;
    if (!target_read && !line_ends) return Refusal{414, "request line too long"};
    return Refusal{431, "request header too large"};
  }
  if (ec == http::error::body_limit)
    return Refusal{413, "request body exceeds the proxy's limit of " + std::to_string(max_body_bytes) + " bytes"};
  if (ec == http::error::bad_version) return version_refusal(unparsed);
  if (ec == http::error::buffer_overflow) return Refusal{400, "chunk header or trailer too large"};
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  if (ec.category() == http::make_error_code(http::error::bad_target).category())  // any other malformation
    return Refusal{400, "malformed request: " + ec.message()};
  return std::nullopt;
}

// Refusals a request header can earn once it parsed: too many fields, or a
// transfer coding other than plain `chunked` (which the proxy would frame
// differently from the upstream, or not at all).
std::optional<Refusal> header_refusal(const http::request<http::string_body>& head, std::size_t fields) {
  if (fields > kMaxRequestFields) return Refusal{431, "too many header fields"};
  auto [it, end] = head.equal_range(http::field::transfer_encoding);
  if (it == end) return std::nullopt;
  const bool one = std::next(it) == end;
  if (!one || !lower_equals(trimmed(it->value()), "chunked"))
    return Refusal{400, "unsupported transfer coding: only chunked is accepted"};
  return std::nullopt;
}

bool is_timeout(const error_code& ec) { return ec == beast::error::timeout; }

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
  using RequestParser = http::request_parser<http::string_body>;
  using ResponseParser = http::response_parser<http::buffer_body>;

  asio::awaitable<bool> await_request(bool first);
  asio::awaitable<bool> serve_one(RequestParser& parser);
  asio::awaitable<bool> read_body(RequestParser& parser, Exchange& exchange);
  asio::awaitable<bool> forward(Request& request, Exchange& exchange);
  asio::awaitable<error_code> read_final_header(UpstreamConnection& upstream, std::optional<ResponseParser>& parser,
                                                bool head_request);
  asio::awaitable<bool> relay_response(UpstreamPool& pool, std::unique_ptr<UpstreamConnection>& upstream,
                                       ResponseParser& parser, const Request& request, Exchange& exchange,
                                       ClientWatch& watch);
  asio::awaitable<bool> relay_upgrade(UpstreamConnection& upstream, ResponseParser& parser, const Request& request,
                                      Exchange& exchange);
  asio::awaitable<bool> answer(unsigned status, std::string body, std::string_view content_type, unsigned version,
                               bool keep_alive, Exchange& exchange);
  asio::awaitable<bool> answer_error(unsigned status, std::string_view message, unsigned version, bool keep_alive,
                                     Exchange& exchange);
  asio::awaitable<void> refuse(const Refusal& refusal, unsigned version, Exchange& exchange);
  asio::awaitable<void> refuse_unreadable(const error_code& ec, const Request& head, Exchange& exchange);

  void describe(const Request& head, Exchange& exchange) const;
  asio::awaitable<void> compact(std::string& body, const Request& request, Exchange& exchange);
  Request upstream_request(const Request& request, const UpstreamUrl& url, std::string body) const;
  void give_up(unsigned status, std::string_view reason, Exchange& exchange);
  void finish(const Exchange& exchange);
  bool keep_alive_after(const Request& request) const { return request.keep_alive() && !shared_.draining.load(); }
  std::string_view unparsed() const { return {static_cast<const char*>(buffer_.data().data()), buffer_.data().size()}; }
  Clock::duration header_timeout() const { return seconds(options_.header_timeout_seconds); }

  Worker& worker_;
  Shared& shared_;
  const ServeOptions& options_;
  beast::tcp_stream client_;
  beast::flat_buffer buffer_{kClientBufferLimit};
  Clock::time_point header_deadline_;
  std::string peer_ = "-";
};

asio::awaitable<void> Session::run() {
  bool first = true;
  while (!shared_.draining.load()) {
    if (buffer_.size() > 0) header_deadline_ = Clock::now() + header_timeout();  // a pipelined request
    else if (!co_await await_request(first)) break;
    first = false;
    RequestParser parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(options_.max_body_bytes);
    client_.expires_at(header_deadline_);
    auto [ec, n] = co_await http::async_read_header(client_, buffer_, parser, kAwaitTuple);
    if (ec) {
      Exchange exchange;
      co_await refuse_unreadable(ec, parser.get(), exchange);
      break;
    }
    if (!co_await serve_one(parser)) break;
  }
  error_code ignored;
  client_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  client_.close();
}

// Waits for the first bytes of the next request: on a new connection as long
// as a header may take, between requests as long as a connection may idle.
// Sets the time by which the whole header must be in: counted from the
// connection's start for its first request, else from the request's first
// byte. False when the connection closes instead.
asio::awaitable<bool> Session::await_request(bool first) {
  const Clock::time_point started = Clock::now();
  client_.expires_after(first ? header_timeout() : Clock::duration(kKeepAliveIdle));
  worker_.idle_clients.insert(&client_);
  auto [ec, n] = co_await client_.async_read_some(buffer_.prepare(4096), kAwaitTuple);
  worker_.idle_clients.erase(&client_);
  if (!ec) {
    buffer_.commit(n);
    header_deadline_ = (first ? started : Clock::now()) + header_timeout();
    co_return true;
  }
  if (first && is_timeout(ec)) {
    // A connection opened and never used: worth a line, as slow clients
    // holding connections show themselves this way.
    Exchange exchange;
    give_up(kRequestTimeout, "sent no request in time", exchange);
  }
  co_return false;
}

// Reads the body of a request whose header is in, and answers it. False when
// the connection must close.
asio::awaitable<bool> Session::serve_one(RequestParser& parser) {
  Exchange exchange;
  Request& head = parser.get();
  describe(head, exchange);
  const std::size_t header_fields = static_cast<std::size_t>(std::distance(head.begin(), head.end()));
  if (auto refusal = header_refusal(head, header_fields)) {
    co_await refuse(*refusal, head.version(), exchange);
    co_return false;
  }
  const std::string_view expect = head[http::field::expect];
  if (!expect.empty() && lower_equals(expect, "100-continue") && !parser.is_done()) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    client_.expires_after(kSendTimeout);
    auto [ec, n] = co_await asio::async_write(client_, asio::buffer(kContinue), kAwaitTuple);
    if (ec) co_return false;
  }
  // A chunked body may end in a trailer, whose fields the parser adds to the
  // header's. They are dropped: nothing in them may pass for a header
  // (Authorization, say). The header is kept aside and put back.
  std::optional<Request::header_type> header;
  if (parser.chunked()) header = head.base();
  if (!co_await read_body(parser, exchange)) co_return false;

  Request request = parser.release();
  if (header) request.base() = std::move(*header);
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

// Reads the rest of a request. The client may stay silent for at most the
// body timeout between two reads. False (with the request answered or logged)
// when the body cannot be read.
asio::awaitable<bool> Session::read_body(RequestParser& parser, Exchange& exchange) {
  const auto idle = seconds(options_.body_timeout_seconds);
  while (!parser.is_done()) {
    client_.expires_after(idle);
    auto [ec, n] = co_await http::async_read_some(client_, buffer_, parser, kAwaitTuple);
    if (!ec) continue;
    if (is_timeout(ec)) {
      give_up(kRequestTimeout, "request body timed out", exchange);  // its socket is closed already
    } else if (auto refusal = refusal_for(ec, true, unparsed(), options_.max_body_bytes)) {
      co_await refuse(*refusal, parser.get().version(), exchange);
    } else {
      give_up(kClientClosedRequest, "closed its connection during the request body", exchange);
    }
    co_return false;
  }
  co_return true;
}

void Session::describe(const Request& head, Exchange& exchange) const {
  exchange.method = std::string(head.method_string());
  exchange.path = loggable_path(head.target());
  exchange.choice = choose_route(exchange.method, path_of(head.target()), head.count("anthropic-version") > 0);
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
  const HopFields hop(request);
  for (const auto& field : request) {
    if (field.name() == http::field::host || field.name() == http::field::content_length ||
        field.name() == http::field::expect || hop.contains(field.name_string()))
      continue;
    out.insert(field.name_string(), field.value());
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
  // A request goes out once. It is sent again, on a new connection, only
  // when not one of its bytes left: once the upstream may have read it, it
  // may have acted on it (a billed model call), so a failure is the client's
  // to see, as 502.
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
    error_code ec = write_error;
    std::optional<ResponseParser> parser;
    if (!ec) ec = co_await read_final_header(*upstream, parser, request.method() == http::verb::head);
    if (!ec && websocket && parser->get().result() == http::status::switching_protocols) {
      watch.stop();
      co_return co_await relay_upgrade(*upstream, *parser, request, exchange);
    }
    if (!ec) co_return co_await relay_response(pool, upstream, *parser, request, exchange, watch);
    watch.stop();
    if (watch.client_gone()) {
      exchange.status = kClientClosedRequest;
      finish(exchange);
      co_return false;
    }
    if (write_error && written == 0 && attempt == 0) continue;
    if (is_timeout(ec))
      co_return co_await answer_error(504, "upstream did not answer in time", request.version(), keep_alive, exchange);
    co_return co_await answer_error(502, "upstream failed: " + ec.message(), request.version(), keep_alive, exchange);
  }
  co_return false;
}

// Reads the header of the upstream's final answer into `parser`. Interim
// answers (100 Continue, 103 Early Hints) are read and dropped: they are not
// the answer, and what follows them is. 101 Switching Protocols is final.
asio::awaitable<error_code> Session::read_final_header(UpstreamConnection& upstream,
                                                       std::optional<ResponseParser>& parser, bool head_request) {
  const auto timeout = seconds(options_.upstream_timeout_seconds);
  for (int interim = 0; interim <= kMaxInterimResponses; ++interim) {
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(boost::none);
    if (head_request) parser->skip(true);
    upstream.tcp().expires_after(timeout);
    auto [ec, n] = co_await upstream.with_stream(
        [&](auto& stream) { return http::async_read_header(stream, upstream.buffer, *parser, kAwaitTuple); });
    if (ec) co_return ec;
    const unsigned status = parser->get().result_int();
    if (status / 100 != 1 || status == 101) co_return error_code();
  }
  co_return http::make_error_code(http::error::bad_status);
}

// Sends the upstream's 101 answer to the client, then relays the WebSocket
// connection's bytes both ways until it ends; the connection is not used for
// HTTP again.
asio::awaitable<bool> Session::relay_upgrade(UpstreamConnection& upstream, ResponseParser& parser,
                                             const Request& request, Exchange& exchange) {
  http::response<http::empty_body> switching(parser.get().base());
  switching.version(request.version());
  exchange.status = switching.result_int();
  client_.expires_after(kSendTimeout);
  auto [ec, n] = co_await http::async_write(client_, switching, kAwaitTuple);
  if (!ec) exchange.bytes_in += co_await tunnel(client_, buffer_, upstream, seconds(options_.upstream_timeout_seconds));
  finish(exchange);
  co_return false;
}

// Streams the upstream's answer, whose header is read, to the client. Each
// piece goes out as soon as it arrives. When the client goes away the upstream
// connection is closed (dropped, never pooled), which ends the upstream's work.
asio::awaitable<bool> Session::relay_response(UpstreamPool& pool, std::unique_ptr<UpstreamConnection>& upstream,
                                              ResponseParser& parser, const Request& request, Exchange& exchange,
                                              ClientWatch& watch) {
  auto& response = parser.get();
  exchange.status = response.result_int();
  // After 101 the connection speaks another protocol: it is never reused.
  const bool upstream_keeps = parser.keep_alive() && exchange.status != 101;
  const bool has_length = parser.content_length().has_value();
  const bool has_body = request.method() != http::verb::head && exchange.status >= 200 && exchange.status != 204 &&
                        exchange.status != 304;
  bool keep_alive = keep_alive_after(request) && exchange.status != 101;

  {
    const HopFields hop(response);
    std::unordered_set<std::string> dropped;
    for (const auto& field : response)
      if (hop.contains(field.name_string())) dropped.insert(lowered(field.name_string()));
    for (const std::string& name : dropped) response.erase(name);
  }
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
  bool sent_any = false;
  error_code upstream_error;
  do {
    if (!parser.is_done()) {
      response.body().data = piece.data();
      response.body().size = piece.size();
      upstream->tcp().expires_after(timeout);
      auto [read_error, n] = co_await upstream->with_stream(
          [&](auto& stream) { return http::async_read_some(stream, upstream->buffer, parser, kAwaitTuple); });
      if (read_error && read_error != http::error::need_buffer) {
        upstream_error = read_error;
        break;
      }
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
    client_.expires_after(kSendTimeout);
    auto [write_error, n] = co_await http::async_write(client_, serializer, kAwaitTuple);
    if (write_error && write_error != http::error::need_buffer) {
      exchange.status = kClientClosedRequest;
      break;
    }
    sent_any = true;
    complete = parser.is_done() && serializer.is_done();
  } while (!complete);

  watch.stop();
  if (complete) {
    finish(exchange);
    if (upstream_keeps) pool.release(std::move(upstream));
    co_return keep_alive;
  }
  // Closing the upstream connection tells it nobody listens any more.
  upstream.reset();
  if (watch.client_gone()) {
    exchange.status = kClientClosedRequest;
  } else if (upstream_error) {
    // The answer cannot be finished. When none of it went out yet the client
    // still gets a status of its own; otherwise its connection closes short
    // of the answer's end, and the log tells why.
    const unsigned status = is_timeout(upstream_error) ? 504 : 502;
    const std::string reason = is_timeout(upstream_error) ? "upstream went silent during its answer"
                                                          : "upstream answer broken off: " + upstream_error.message();
    if (!sent_any) {
      co_await answer_error(status, reason, request.version(), /*keep_alive=*/false, exchange);
      co_return false;
    }
    exchange.status = status;
    write_notice(peer_ + " \"" + exchange.method + " " + exchange.path + "\": " + reason);
  }
  finish(exchange);
  co_return false;
}

asio::awaitable<bool> Session::answer(unsigned status, std::string body, std::string_view content_type,
                                      unsigned version, bool keep_alive, Exchange& exchange) {
  http::response<http::string_body> response(static_cast<http::status>(status), version);
  response.set(http::field::content_type, content_type);
  response.keep_alive(keep_alive);
  response.body() = std::move(body);
  response.prepare_payload();
  exchange.status = status;
  client_.expires_after(kSendTimeout);
  auto [ec, n] = co_await http::async_write(client_, response, kAwaitTuple);
  finish(exchange);
  co_return !ec && keep_alive;
}

asio::awaitable<bool> Session::answer_error(unsigned status, std::string_view message, unsigned version,
                                            bool keep_alive, Exchange& exchange) {
  co_return co_await answer(status, error_body(exchange.choice.provider, status, message), "application/json", version,
                            keep_alive, exchange);
}

// A request the proxy will not forward: the client gets the status and the
// reason, the log gets a line, and the connection closes. What the client
// still sends is read and dropped for a moment first, so that closing does
// not reset the connection before the client has read the answer.
asio::awaitable<void> Session::refuse(const Refusal& refusal, unsigned version, Exchange& exchange) {
  write_notice("refused a request from " + peer_ + " with " + std::to_string(refusal.status) + ": " + refusal.reason);
  co_await answer_error(refusal.status, refusal.reason, version == 10 ? 10 : 11, /*keep_alive=*/false, exchange);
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

// A request header that could not be read: answered when it was malformed
// or too large, logged when the client was too slow, left alone when the
// client closed or the proxy shuts down.
asio::awaitable<void> Session::refuse_unreadable(const error_code& ec, const Request& head, Exchange& exchange) {
  const bool target_read = !head.target().empty();
  if (target_read) describe(head, exchange);
  if (is_timeout(ec)) {
    give_up(kRequestTimeout, "request header timed out", exchange);
    co_return;
  }
  if (auto refusal = refusal_for(ec, target_read, unparsed(), options_.max_body_bytes))
    co_await refuse(*refusal, target_read ? head.version() : 11, exchange);
}

// Logs a request that ends without an answer: the client left, or was too
// slow and its connection closed.
void Session::give_up(unsigned status, std::string_view reason, Exchange& exchange) {
  if (status == kRequestTimeout) write_notice("closed the connection of " + peer_ + ": " + std::string(reason));
  exchange.status = status;
  finish(exchange);
}

void Session::finish(const Exchange& exchange) {
  shared_.metrics.count_request(exchange.choice.route, exchange.status);
  AccessRecord record;
  record.client = peer_;
  record.method = exchange.method.empty() ? "-" : exchange.method;
  record.path = exchange.path.empty() ? "-" : exchange.path;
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

asio::awaitable<void> serve_client(tcp::socket socket, Worker& worker) {
  struct Ending {
    Shared& shared;
    ~Ending() { shared.client_ended(); }
  } ending{worker.shared};
  Session session(std::move(socket), worker);
  co_await session.run();
}

}  // namespace zx::serve
