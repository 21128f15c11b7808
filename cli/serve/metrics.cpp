#include "metrics.h"

#include <cstdio>

#include "access_log.h"

namespace zx::serve {

void Metrics::count_request(Route route, unsigned status) {
  std::lock_guard lock(requests_mutex_);
  ++requests_[{route, status}];
}

void Metrics::add_tokens(std::uint64_t before, std::uint64_t after) {
  tokens_before_.fetch_add(before, std::memory_order_relaxed);
  tokens_after_.fetch_add(after, std::memory_order_relaxed);
}

void Metrics::observe_added_seconds(double seconds) {
  std::size_t bucket = 0;
  while (bucket < kBuckets.size() && seconds > kBuckets[bucket]) ++bucket;
  bucket_counts_[bucket].fetch_add(1, std::memory_order_relaxed);
  added_nanoseconds_.fetch_add(static_cast<std::uint64_t>(seconds * 1e9), std::memory_order_relaxed);
}

std::string Metrics::prometheus_text() const {
  std::string out;
  auto line = [&out](const char* format, auto... values) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, format, values...);
    out += buffer;
  };
  out += "# HELP zanthorix_requests_total Requests answered, by route and status.\n";
  out += "# TYPE zanthorix_requests_total counter\n";
  {
    std::lock_guard lock(requests_mutex_);
    for (const auto& [key, count] : requests_)
      line("zanthorix_requests_total{route=\"%s\",status=\"%u\"} %llu\n", std::string(route_label(key.first)).c_str(),
           key.second, static_cast<unsigned long long>(count));
  }
  out += "# HELP zanthorix_tokens_before_total o200k_base tokens of request bodies as received.\n";
  out += "# TYPE zanthorix_tokens_before_total counter\n";
  line("zanthorix_tokens_before_total %llu\n", static_cast<unsigned long long>(tokens_before_.load()));
  out += "# HELP zanthorix_tokens_after_total o200k_base tokens of request bodies as forwarded.\n";
  out += "# TYPE zanthorix_tokens_after_total counter\n";
  line("zanthorix_tokens_after_total %llu\n", static_cast<unsigned long long>(tokens_after_.load()));
  out += "# HELP zanthorix_compaction_failures_total Requests forwarded unchanged because compaction failed.\n";
  out += "# TYPE zanthorix_compaction_failures_total counter\n";
  line("zanthorix_compaction_failures_total %llu\n", static_cast<unsigned long long>(compaction_failures_.load()));
  out +=
      "# HELP zanthorix_compaction_skipped_total Requests forwarded uncompacted without a try: the compaction "
      "queue was full (busy), or the body's content coding could not be decoded (encoded).\n";
  out += "# TYPE zanthorix_compaction_skipped_total counter\n";
  line("zanthorix_compaction_skipped_total{reason=\"busy\"} %llu\n",
       static_cast<unsigned long long>(compaction_busy_.load()));
  line("zanthorix_compaction_skipped_total{reason=\"encoded\"} %llu\n",
       static_cast<unsigned long long>(compaction_encoded_.load()));
  out += "# HELP zanthorix_compactions_running Bodies being compacted now.\n";
  out += "# TYPE zanthorix_compactions_running gauge\n";
  line("zanthorix_compactions_running %llu\n", static_cast<unsigned long long>(compactions_running_.load()));
  out += "# HELP zanthorix_compaction_waiting_bytes Bytes of bodies waiting for a compaction thread.\n";
  out += "# TYPE zanthorix_compaction_waiting_bytes gauge\n";
  line("zanthorix_compaction_waiting_bytes %llu\n", static_cast<unsigned long long>(compaction_waiting_bytes_.load()));
  out +=
      "# HELP zanthorix_unknown_post_routes_total POST requests to a route that is not compacted, forwarded "
      "unchanged.\n";
  out += "# TYPE zanthorix_unknown_post_routes_total counter\n";
  line("zanthorix_unknown_post_routes_total %llu\n", static_cast<unsigned long long>(unknown_posts_.load()));
  out += "# HELP zanthorix_log_lines_dropped_total Access-log lines dropped because stderr did not keep up.\n";
  out += "# TYPE zanthorix_log_lines_dropped_total counter\n";
  line("zanthorix_log_lines_dropped_total %llu\n", static_cast<unsigned long long>(dropped_log_lines()));
  out += "# HELP zanthorix_added_latency_seconds Time the proxy adds before forwarding a request.\n";
  out += "# TYPE zanthorix_added_latency_seconds histogram\n";
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kBuckets.size(); ++i) {
    cumulative += bucket_counts_[i].load();
    line("zanthorix_added_latency_seconds_bucket{le=\"%g\"} %llu\n", kBuckets[i],
         static_cast<unsigned long long>(cumulative));
  }
  cumulative += bucket_counts_[kBuckets.size()].load();
  line("zanthorix_added_latency_seconds_bucket{le=\"+Inf\"} %llu\n", static_cast<unsigned long long>(cumulative));
  line("zanthorix_added_latency_seconds_sum %.9f\n", static_cast<double>(added_nanoseconds_.load()) / 1e9);
  line("zanthorix_added_latency_seconds_count %llu\n", static_cast<unsigned long long>(cumulative));
  return out;
}

}  // namespace zx::serve
