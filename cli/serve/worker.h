// The proxy's threads. Each worker runs its own io_context on one thread;
// a client connection lives on one worker for its whole life, together with
// the upstream connections it uses, so nothing a connection touches needs a
// lock. The few things all workers share sit in `Shared`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <unordered_set>

#include "compaction.h"
#include "http_stack.h"
#include "metrics.h"
#include "options.h"
#include "upstream.h"

namespace zx::serve {

struct Shared {
  explicit Shared(const ServeOptions& o) : options(o) {}

  const ServeOptions& options;
  ssl::context tls{ssl::context::tls_client};
  Metrics metrics;
  CompactionPool compaction{options, metrics};

  // Set once on SIGTERM/SIGINT: no new requests are read, answers close
  // their connections.
  std::atomic<bool> draining{false};

  // Client connections alive; the main thread waits for zero on shutdown.
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t live_clients = 0;                            // guarded by `mutex`
  std::chrono::steady_clock::time_point last_busy_notice;  // guarded by `mutex`

  // Counts a new connection; false (and nothing counted) when
  // --max-connections are open already.
  bool client_started();
  void client_ended();
};

struct Worker {
  Worker(Shared& s, ssl::context& tls)
      : shared(s), openai(ioc, tls, s.options.openai), anthropic(ioc, tls, s.options.anthropic) {}

  Shared& shared;
  asio::io_context ioc{1};
  UpstreamPool openai;
  UpstreamPool anthropic;
  // Client connections waiting for their next request; shutdown closes them.
  std::unordered_set<beast::tcp_stream*> idle_clients;
};

// Serves one client connection until it closes, an error, or shutdown.
asio::awaitable<void> serve_client(tcp::socket socket, Worker& worker);

}  // namespace zx::serve
