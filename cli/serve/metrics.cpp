/*
 * Records the proxy's counters from any worker thread and renders them as Prometheus text on
 * demand. Request counts live in a map keyed by route and status, behind a mutex because new keys
 * are inserted. Every other counter is a relaxed atomic that prometheus_text reads one by one, so
 * the figures in one scrape need not agree exactly with each other. Latencies go into per-bucket
 * counts, which are summed into cumulative form only when the text is rendered.
 */
#include "metrics.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "access_log.h"

namespace zx::serve {

void Metrics::count_request(Route route, unsigned status) {
  std::lock_guard lock(requests_mutex_);
  // operator[] inserts a zero count the first time a route and status pair is seen, so only pairs
  // that occurred ever appear in the output.
  ++requests_[{route, status}];
}

void Metrics::add_tokens(std::uint64_t before, std::uint64_t after) {
  tokens_before_.fetch_add(before, std::memory_order_relaxed);
  tokens_after_.fetch_add(after, std::memory_order_relaxed);
}

void Metrics::observe_added_seconds(double seconds) {
  // Picks the first bucket whose bound is at least `seconds`; anything above 1.0 lands in the
  // extra last slot, the +Inf bucket. For 0.003 the loop passes 0.0025 and stops at 0.005, index
  // 5.
  std::size_t bucket = 0;
  while (bucket < kBuckets.size() && seconds > kBuckets[bucket]) ++bucket;
  bucket_counts_[bucket].fetch_add(1, std::memory_order_relaxed);
  // The sum is kept in whole nanoseconds so it fits an integer atomic; fractions of a nanosecond
  // are dropped.
  added_nanoseconds_.fetch_add(static_cast<std::uint64_t>(seconds * 1e9), std::memory_order_relaxed);
}

std::string Metrics::prometheus_text() const {
  std::string out;
  // Each formatted line goes through a 256-byte buffer, so anything longer is cut to fit.
  auto line = [&out](const char* format, auto... values) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, format, values...);
    out += buffer;
  };
  // A metric of one unlabelled value, with its help and type lines.
  auto single = [&](std::string_view name, std::string_view type, std::string_view help, std::uint64_t value) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    out.append(name).append(" ").append(std::to_string(value)).append("\n");
  };
  out += "# HELP zanthorix_requests_total Requests answered, by route and status.\n";
  out += "# TYPE zanthorix_requests_total counter\n";
  {
    std::lock_guard lock(requests_mutex_);
    // std::map orders by route, then status, so the lines come out in a stable order from one
    // scrape to the next.
    for (const auto& [key, count] : requests_)
      line("zanthorix_requests_total{route=\"%s\",status=\"%u\"} %llu\n", std::string(route_label(key.first)).c_str(),
           key.second, static_cast<unsigned long long>(count));
  }
  single("zanthorix_tokens_before_total", "counter", "o200k_base tokens of request bodies as received.",
         tokens_before_.load());
  single("zanthorix_tokens_after_total", "counter", "o200k_base tokens of request bodies as forwarded.",
         tokens_after_.load());
  single("zanthorix_compaction_failures_total", "counter", "Requests forwarded unchanged because compaction failed.",
         compaction_failures_.load());
  out +=
      "# HELP zanthorix_compaction_skipped_total Requests forwarded uncompacted without a try: the compaction "
      "queue was full (busy), or the body's content coding could not be decoded (encoded).\n";
  out += "# TYPE zanthorix_compaction_skipped_total counter\n";
  // Both skip reasons share one metric name and differ only by the reason label.
  line("zanthorix_compaction_skipped_total{reason=\"busy\"} %llu\n",
       static_cast<unsigned long long>(compaction_busy_.load()));
  line("zanthorix_compaction_skipped_total{reason=\"encoded\"} %llu\n",
       static_cast<unsigned long long>(compaction_encoded_.load()));
  single("zanthorix_compactions_running", "gauge", "Bodies being compacted now.", compactions_running_.load());
  single("zanthorix_compaction_waiting_bytes", "gauge", "Bytes of bodies waiting for a compaction thread.",
         compaction_waiting_bytes_.load());
  single("zanthorix_unknown_post_routes_total", "counter",
         "POST requests to a route that is not compacted, forwarded unchanged.", unknown_posts_.load());
  single("zanthorix_log_lines_dropped_total", "counter", "Access-log lines dropped because stderr did not keep up.",
         dropped_log_lines());
  out += "# HELP zanthorix_added_latency_seconds Time the proxy adds before forwarding a request.\n";
  out += "# TYPE zanthorix_added_latency_seconds histogram\n";
  std::uint64_t cumulative = 0;
  // Prometheus buckets are cumulative: each le line counts every observation at or below its
  // bound. Per-bucket counts 2, 0, 3 print as 2, 2, 5.
  for (std::size_t i = 0; i < kBuckets.size(); ++i) {
    cumulative += bucket_counts_[i].load();
    line("zanthorix_added_latency_seconds_bucket{le=\"%g\"} %llu\n", kBuckets[i],
         static_cast<unsigned long long>(cumulative));
  }
  // The last slot holds observations above 1.0; adding it makes the +Inf line the total, which is
  // also printed as _count.
  cumulative += bucket_counts_[kBuckets.size()].load();
  line("zanthorix_added_latency_seconds_bucket{le=\"+Inf\"} %llu\n", static_cast<unsigned long long>(cumulative));
  line("zanthorix_added_latency_seconds_sum %.9f\n", static_cast<double>(added_nanoseconds_.load()) / 1e9);
  line("zanthorix_added_latency_seconds_count %llu\n", static_cast<unsigned long long>(cumulative));
  return out;
}

}  // namespace zx::serve
