// The proxy's process: a listening socket, one worker thread per --threads,
// and an orderly shutdown.
//
// Shutdown on SIGTERM or SIGINT: the listening socket closes, connections
// waiting for a request close, requests in flight finish (their connections
// close after the answer), and the process ends when none is left, or after a
// bounded wait. A second signal ends the wait at once.
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "access_log.h"
#include "server.h"
#include "worker.h"

namespace zx::serve {
namespace {

// The longest the process waits for requests in flight after a signal.
constexpr auto kShutdownGrace = std::chrono::seconds(30);

void report_exception(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    write_notice(std::string("connection ended by an internal error: ") + e.what());
  } catch (...) {
    write_notice("connection ended by an internal error");
  }
}

// Runs a worker's event loop until it is stopped. An exception out of a
// handler would end the process (and every connection with it); it is logged
// and the loop goes on. The connection whose handler threw is abandoned.
void run_worker(asio::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      write_notice(std::string("internal error, still serving: ") + e.what());
    } catch (...) {
      write_notice("internal error, still serving");
    }
  }
}

// Each connection takes a descriptor, and one more for its upstream: the
// soft limit (often 1024) is raised to the hard one. Returns the limit in
// force.
rlim_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return RLIM_INFINITY;
  if (limit.rlim_cur >= limit.rlim_max) return limit.rlim_cur;
  const rlim_t soft = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) return limit.rlim_cur;
  // An unlimited hard limit is still capped by the kernel's own maximum.
  limit.rlim_cur = std::max<rlim_t>(soft, 1 << 20);
  if (limit.rlim_max == RLIM_INFINITY && ::setrlimit(RLIMIT_NOFILE, &limit) == 0) return limit.rlim_cur;
  write_notice("cannot raise the open-file limit above " + std::to_string(soft));
  return soft;
}

// The connection cap the descriptors allow: two per connection (client and
// upstream), beside a few the process holds anyway.
std::uint64_t affordable_connections(std::uint64_t wanted, rlim_t descriptors) {
  constexpr rlim_t kReserved = 64;
  if (descriptors == RLIM_INFINITY) return wanted;
  const std::uint64_t affordable = descriptors > 2 * kReserved ? (descriptors - kReserved) / 2 : kReserved / 2;
  if (affordable >= wanted) return wanted;
  write_notice("--max-connections lowered to " + std::to_string(affordable) + ": the open-file limit is " +
               std::to_string(descriptors));
  return affordable;
}

// A connection past --max-connections gets 503 at once and is closed, so a
// flood of idle connections cannot starve the process of descriptors.
template <class Socket>
void turn_away(Socket& socket) {
  static constexpr std::string_view kBody =
      R"({"error":{"message":"too many connections","type":"api_error","param":null,"code":"overloaded"}})";
  static const std::string kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nConnection: close\r\n"
      "Content-Length: " +
      std::to_string(kBody.size()) + "\r\n\r\n" + std::string(kBody);
  error_code ignored;
  socket.non_blocking(true, ignored);
  socket.write_some(asio::buffer(kBusy), ignored);
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

class Server {
 public:
  explicit Server(const ServeOptions& options) : shared_(options) {}

  // Fills `error` and returns false when the set-up fails.
  bool start(std::string& error);
  // Blocks until a signal and the shutdown that follows have ended.
  void wait();

 private:
  asio::awaitable<void> accept_loop();
  void on_signal(const error_code& ec, int signal_number);

  Shared shared_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::unique_ptr<asio::signal_set> signals_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  bool signalled_ = false;  // guarded by shared_.mutex
  bool hurry_ = false;      // a second signal; guarded by shared_.mutex
};

bool Server::start(std::string& error) {
  const ServeOptions& options = shared_.options;
  error_code ec;
  shared_.tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                          ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  shared_.tls.set_default_verify_paths(ec);
  if (ec) {
    error = "cannot load the system's trust store: " + ec.message();
    return false;
  }
  shared_.tls.set_verify_mode(ssl::verify_peer);

  for (unsigned i = 0; i < options.threads; ++i) workers_.push_back(std::make_unique<Worker>(shared_, shared_.tls));
  asio::io_context& first = workers_.front()->ioc;

  tcp::resolver resolver(first);
  auto endpoints = resolver.resolve(options.listen_host, options.listen_port,
                                    tcp::resolver::numeric_service | tcp::resolver::passive, ec);
  if (ec || endpoints.empty()) {
    error = "cannot resolve " + options.listen_host + ": " + ec.message();
    return false;
  }
  const tcp::endpoint endpoint = endpoints.begin()->endpoint();
  acceptor_ = std::make_unique<tcp::acceptor>(first);
  acceptor_->open(endpoint.protocol(), ec);
  if (!ec) acceptor_->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_->bind(endpoint, ec);
  if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "cannot listen on " + options.listen_host + ":" + options.listen_port + ": " + ec.message();
    return false;
  }
  const tcp::endpoint bound = acceptor_->local_endpoint(ec);
  const std::string address = bound.address().to_string();
  write_notice("listening on " + (bound.address().is_v6() ? "[" + address + "]" : address) + ":" +
               std::to_string(bound.port()));

  signals_ = std::make_unique<asio::signal_set>(first, SIGINT, SIGTERM);
  signals_->async_wait([this](const error_code& e, int n) { on_signal(e, n); });
  asio::co_spawn(first, accept_loop(), report_exception);

  for (auto& worker : workers_) guards_.push_back(asio::make_work_guard(worker->ioc));
  for (auto& worker : workers_) threads_.emplace_back([&ioc = worker->ioc] { run_worker(ioc); });
  return true;
}

asio::awaitable<void> Server::accept_loop() {
  std::size_t next = 0;
  asio::steady_timer pause(workers_.front()->ioc);
  while (acceptor_->is_open()) {
    Worker& worker = *workers_[next++ % workers_.size()];
    auto [ec, socket] = co_await acceptor_->async_accept(worker.ioc, kAwaitTuple);
    if (ec == asio::error::operation_aborted || !acceptor_->is_open()) break;
    if (ec) {
      // Out of descriptors or a connection reset before it was taken: wait a
      // little instead of spinning.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(kAwaitTuple);
      continue;
    }
    if (!shared_.client_started()) {
      turn_away(socket);
      continue;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(worker.ioc, serve_client(std::move(socket), worker), report_exception);
  }
}

void Server::on_signal(const error_code& ec, int) {
  if (ec) return;
  {
    std::lock_guard lock(shared_.mutex);
    if (signalled_) hurry_ = true;
    signalled_ = true;
  }
  shared_.changed.notify_all();
  if (shared_.draining.exchange(true)) return;
  write_notice("shutting down: finishing requests in flight");
  error_code ignored;
  acceptor_->close(ignored);
  for (auto& worker : workers_) {
    asio::post(worker->ioc, [&w = *worker] {
      for (beast::tcp_stream* idle : w.idle_clients) idle->cancel();
    });
  }
  signals_->async_wait([this](const error_code& e, int n) { on_signal(e, n); });
}

void Server::wait() {
  {
    std::unique_lock lock(shared_.mutex);
    shared_.changed.wait(lock, [this] { return signalled_; });
    const auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
    const bool drained =
        shared_.changed.wait_until(lock, deadline, [this] { return shared_.live_clients == 0 || hurry_; });
    if (!drained || shared_.live_clients > 0)
      write_notice("stopping with " + std::to_string(shared_.live_clients) + " connections still open");
  }
  guards_.clear();
  for (auto& worker : workers_) worker->ioc.stop();
  for (auto& thread : threads_) thread.join();
  shared_.compaction.stop();  // before the workers' io_contexts go
  write_notice("stopped");
}

}  // namespace

bool Shared::client_started() {
  std::lock_guard lock(mutex);
  if (live_clients >= options.max_connections) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_busy_notice > std::chrono::seconds(10)) {
      last_busy_notice = now;
      write_notice("--max-connections " + std::to_string(options.max_connections) +
                   " reached: new connections get 503");
    }
    return false;
  }
  ++live_clients;
  return true;
}

void Shared::client_ended() {
  {
    std::lock_guard lock(mutex);
    --live_clients;
  }
  changed.notify_all();
}

int run_proxy(const ServeOptions& options) {
  // A peer that closes its socket must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  ServeOptions effective = options;
  effective.max_connections = affordable_connections(options.max_connections, raise_descriptor_limit());
  Server server(effective);
  std::string error;
  if (!server.start(error)) {
    write_notice(error);
    return 1;
  }
  server.wait();
  return 0;
}

}  // namespace zx::serve
