// The proxy's counters, shared by every worker thread, and their Prometheus
// text form.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "routes.h"

namespace zx::serve {

class Metrics {
 public:
  void count_request(Route route, unsigned status);
  void add_tokens(std::uint64_t before, std::uint64_t after);
  void count_compaction_failure() { compaction_failures_.fetch_add(1, std::memory_order_relaxed); }
  // A body forwarded uncompacted without a try: every compaction thread was
  // busy and the queue full, or its content coding could not be decoded.
  void count_compaction_busy() { compaction_busy_.fetch_add(1, std::memory_order_relaxed); }
  void count_compaction_encoded() { compaction_encoded_.fetch_add(1, std::memory_order_relaxed); }
  // A POST to a route the proxy does not compact (say, a base URL with a
  // typo), forwarded unchanged.
  void count_unknown_post() { unknown_posts_.fetch_add(1, std::memory_order_relaxed); }
  // The compaction pool's state: bodies being compacted, and the bytes of
  // those waiting for a thread.
  void set_compaction_load(std::uint64_t running, std::uint64_t waiting_bytes) {
    compactions_running_.store(running, std::memory_order_relaxed);
    compaction_waiting_bytes_.store(waiting_bytes, std::memory_order_relaxed);
  }
  // The time the proxy adds to a request: compaction and forwarding set-up.
  void observe_added_seconds(double seconds);

  std::string prometheus_text() const;

 private:
  // Upper bounds of the latency buckets, in seconds; +Inf is implicit.
  static constexpr std::array<double, 12> kBuckets = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                      0.01,   0.025,   0.05,   0.1,   0.25,   1.0};

  mutable std::mutex requests_mutex_;
  std::map<std::pair<Route, unsigned>, std::uint64_t> requests_;
  std::atomic<std::uint64_t> tokens_before_{0};
  std::atomic<std::uint64_t> tokens_after_{0};
  std::atomic<std::uint64_t> compaction_failures_{0};
  std::atomic<std::uint64_t> compaction_busy_{0};
  std::atomic<std::uint64_t> compaction_encoded_{0};
  std::atomic<std::uint64_t> unknown_posts_{0};
  std::atomic<std::uint64_t> compactions_running_{0};
  std::atomic<std::uint64_t> compaction_waiting_bytes_{0};
  std::array<std::atomic<std::uint64_t>, kBuckets.size() + 1> bucket_counts_{};
  std::atomic<std::uint64_t> added_nanoseconds_{0};
};

}  // namespace zx::serve
