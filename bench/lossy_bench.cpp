// The lossy step on a 1 MB JSON listing: pruning with the keep-ratio search
// (in preview, so originals go to a memory store) and with the originals
// stored on disk, each against one exact token count of the same payload.
//
//   lossy_bench [--benchmark_filter=...]     ZX_BENCH_STORE_DIR picks the
//                                            directory for the on-disk store
//                                            (default: the temp directory)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "zanthorix/json.h"
#include "zanthorix/lossy.h"
#include "zanthorix/token_estimator.h"

namespace {

namespace fs = std::filesystem;

// `records` service records whose messages have `words` words: 5,000 x 12
// words and 1,000 x 150 words both come to about 1 MB.
std::string listing(int records, int words) {
  std::mt19937_64 rng(1);
  const char* const kWords[] = {"request", "handled", "cache", "shard", "replica", "tenant", "quota", "retry"};
  const char* const kServices[] = {"auth", "billing", "search", "gateway"};
  zx::json::Array items;
  for (int i = 0; i < records; ++i) {
    zx::json::Object o;
    o.append_unique("id", zx::json::Value(i));
    o.append_unique("service", zx::json::Value(kServices[rng() % 4]));
    o.append_unique("status", zx::json::Value(rng() % 6 == 0 ? 503 : 200));
    o.append_unique("latency_ms", zx::json::Value(static_cast<double>(rng() % 30000) / 100.0));
    o.append_unique("region", zx::json::Value(rng() % 2 ? "us-east-1" : "eu-west-1"));
    std::string message;
    for (int w = 0; w < words; ++w) message += std::string(w ? " " : "") + kWords[rng() % 8];
    o.append_unique("message", zx::json::Value(message));
    o.append_unique("ok", zx::json::Value(rng() % 20 != 0));
    items.push_back(zx::json::Value(std::move(o)));
  }
  return zx::json::write_compact(zx::json::Value(std::move(items)));
}

const std::string& payload(int shape) {
  static const std::string small = listing(5000, 12);
  static const std::string large = listing(1000, 150);
  return shape == 0 ? small : large;
}

void BM_ExactCount(benchmark::State& state) {
  const std::string& text = payload(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(zx::shared_estimator().count_bytes(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void run_step(benchmark::State& state, bool preview) {
  const std::string& text = payload(static_cast<int>(state.range(0)));
  const zx::TokenEstimator& estimator = zx::shared_estimator();
  const std::uint64_t t0 = estimator.count_bytes(text);
  const char* dir = std::getenv("ZX_BENCH_STORE_DIR");
  const fs::path base = dir ? fs::path(dir) : fs::temp_directory_path();

  zx::CompressionPolicy policy;
  policy.lossy = true;
  policy.preview = preview;
  int run = 0;
  std::uint64_t markers = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path root = base / ("zx-lossy-bench-" + std::to_string(run++));
    policy.retrieval_store = root.string();
    std::optional<zx::RetrievalReport> slot;
    state.ResumeTiming();

    auto out = zx::run_lossy_step(text, t0, t0, zx::InputFormat::Json, t0 / 2, policy, estimator, {}, slot);

    state.PauseTiming();
    if (!out || !out->adopted) state.SkipWithError("pruning was not adopted");
    markers = slot ? slot->marker_count : 0;
    std::error_code ec;
    fs::remove_all(root, ec);
    state.ResumeTiming();
  }
  state.counters["stored"] = static_cast<double>(markers);
}

void BM_LossyStepPreview(benchmark::State& state) { run_step(state, true); }
void BM_LossyStepOnDisk(benchmark::State& state) { run_step(state, false); }

// Argument: 0 = 5,000 small records, 1 = 1,000 large records.
BENCHMARK(BM_ExactCount)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LossyStepPreview)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LossyStepOnDisk)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
