// The proxy's process: a listening socket, one worker thread per --threads,
// and an orderly shutdown.
//
// Shutdown on SIGTERM or SIGINT: the listening socket closes, connections
// waiting for a request close, requests in flight finish (their connections
// close after the answer), and the process ends when none is left, or after a
// bounded wait. A second signal ends the wait at once.
#include <csignal>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "access_log.h"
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
  for (auto& worker : workers_) threads_.emplace_back([&ioc = worker->ioc] { ioc.run(); });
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
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    shared_.client_started();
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

int run_proxy(const ServeOptions& options) {
  // A peer that closes its socket must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  Server server(options);
  std::string error;
  if (!server.start(error)) {
    write_notice(error);
    return 1;
  }
  server.wait();
  return 0;
}

}  // namespace zx::serve
