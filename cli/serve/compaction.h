// Compaction off the I/O threads. A request body is decoded (when it has a
// content coding), compacted and encoded again on a small pool of threads of
// its own, so that a large body never holds up the other connections of the
// worker that read it: their answers keep streaming and /healthz answers at
// once.
//
// Plain bodies of a few kilobytes are the exception: they are compacted
// where they are read, as that is quicker than the hand-off.
//
// At most `compaction_threads` bodies are compacted at a time. A body that
// finds every thread busy waits for one, as long as the bodies already
// waiting hold fewer than `compaction_queue_bytes`; past that it goes
// upstream as it came, uncompacted, and is counted as busy. The proxy
// prefers a request that costs more tokens to one that waits without bound.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http_stack.h"
#include "metrics.h"
#include "options.h"
#include "zanthorix/request.h"

namespace zx::serve {

struct CompactionOutcome {
  std::string body;                                          // as it goes upstream
  std::string_view status = "-";                             // "ok", "failed", "encoded" or "busy"
  std::optional<std::uint64_t> tokens_before, tokens_after;  // absent when not counted
};

// Decodes, compacts and encodes again; on any failure the body comes back as
// it came. Counts failures and undecodable bodies in `metrics`. Runs on any
// thread.
CompactionOutcome compact_body(std::string body, std::string_view content_encoding, RequestApi api,
                               const ServeOptions& options, Metrics& metrics);

class CompactionPool {
 public:
  CompactionPool(const ServeOptions& options, Metrics& metrics);
  ~CompactionPool();
  CompactionPool(const CompactionPool&) = delete;
  CompactionPool& operator=(const CompactionPool&) = delete;

  // compact_body on a pool thread; the coroutine resumes on its own executor.
  asio::awaitable<CompactionOutcome> compact(std::string body, std::string content_encoding, RequestApi api);

  // Ends the threads; queued bodies are dropped with their waiting
  // coroutines. Must come after the I/O threads have stopped and before
  // their io_contexts go away.
  void stop();

 private:
  using Job = std::move_only_function<void()>;

  // Takes a place for a body of `bytes`: false when every thread is busy and
  // the bodies waiting fill the queue.
  bool reserve(std::size_t bytes);
  void enqueue(std::size_t bytes, Job job);
  void publish_load();  // with mutex_ held
  void work();

  const ServeOptions& options_;
  Metrics& metrics_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::pair<std::size_t, Job>> queue_;  // guarded by mutex_
  std::size_t waiting_bytes_ = 0;                  // guarded by mutex_; reserved, not started
  std::size_t waiting_jobs_ = 0;                   // guarded by mutex_; reserved, not started
  std::size_t idle_threads_ = 0;                   // guarded by mutex_
  bool stopping_ = false;                          // guarded by mutex_
  std::vector<std::thread> threads_;
};

}  // namespace zx::serve
