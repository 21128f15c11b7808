// Time of each lossless JSON transform relative to one parse plus one compact
// write of the same document, on two 10 MB documents:
//   records: a listing of API-like records (pretty-printed, with repeated
//            statuses, addresses and settings blocks, and tag lists of like
//            objects), the typical payload;
//   deep:    a document nested 100 levels deep, with a slice of records at
//            every level, where each subtree's text holds all deeper ones.
//
// Prints Google Benchmark's table, then per document the median CPU time of
// each transform and its ratio to parse+write. CPU time rather than wall
// time, so that other work on a shared machine skews the ratios less.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "zanthorix/json.h"
#include "zanthorix/transforms/json_dict.h"
#include "zanthorix/transforms/json_fold.h"
#include "zanthorix/transforms/json_minify.h"
#include "zanthorix/transforms/schema.h"

namespace {

using zx::json::Array;
using zx::json::Object;
using zx::json::Value;

// 10 << 20 is 10,485,760 bytes.
constexpr std::size_t kTargetBytes = 10 << 20;

// All records draw from one shared generator, so how many values each record draws, and in what
// order, shapes every later record.
Value make_record(std::mt19937_64& rng, std::uint64_t id) {
  static const char* kNames[] = {"Ada Lovelace", "Grace Hopper", "Ken Thompson", "Barbara Liskov", "Zoë Müller"};
  // The small status pool, with some long entries, makes the same strings recur across records.
  static const char* kStatus[] = {"active", "suspended pending review by the trust team", "invited",
                                  "connection reset by peer while syncing"};
  static const char* kCities[] = {"London", "Zürich", "Tokyo", "São Paulo"};
  static const char* kTags[] = {"admin", "beta", "premium", "trial", "staff"};
  Object r;
  r.append_unique("id", Value(id));
  r.append_unique("uuid", Value("6f1c" + std::to_string(rng() % 100000000) + "-4b2a-9e51-" +
                                std::to_string(rng() % 1000000000000ULL)));
  r.append_unique("name", Value(kNames[rng() % std::size(kNames)]));
  r.append_unique("status", Value(kStatus[rng() % std::size(kStatus)]));
  r.append_unique("score", Value(static_cast<double>(rng() % 100000) / 100.0));
  r.append_unique("balance", Value(-static_cast<std::int64_t>(rng() % 50000)));
  r.append_unique("created_at",
                  Value("2024-0" + std::to_string(1 + rng() % 9) + "-1" + std::to_string(rng() % 10) + "T12:34:56Z"));
  Object address;
  const std::size_t city = rng() % std::size(kCities);
  address.append_unique("city", Value(kCities[city]));
  // The zip is derived from the city index, so each city always carries the same address block;
  // city 2 gives "10014".
  address.append_unique("zip", Value(std::to_string(10000 + city * 7)));
  address.append_unique("country", Value("somewhere far away"));
  r.append_unique("address", Value(std::move(address)));
  Array tags;
  // Each record gets 1 to 3 tag objects with the same two keys, giving arrays of like-shaped
  // objects.
  for (int i = 0, n = 1 + static_cast<int>(rng() % 3); i < n; ++i) {
    Object tag;
    tag.append_unique("name", Value(kTags[rng() % std::size(kTags)]));
    tag.append_unique("weight", Value(rng() % 10));
    tags.emplace_back(std::move(tag));
  }
  r.append_unique("tags", Value(std::move(tags)));
  Object settings;
  settings.append_unique("theme", Value(rng() % 2 ? "dark" : "light"));
  settings.append_unique("notifications", Value(true));
  Array examples;
  // Three numeric strings, each from 0 to 999.
  for (int i = 0; i < 3; ++i) examples.emplace_back(std::to_string(rng() % 1000));
  settings.append_unique("examples", Value(std::move(examples)));
  r.append_unique("settings", Value(std::move(settings)));
  r.append_unique("bio",
                  Value("writes about compilers and \"quoted\" things, record " + std::to_string(rng() % 100000)));
  return Value(std::move(r));
}

std::string make_records() {
  std::mt19937_64 rng(7);
  Array records;
  std::size_t bytes = 0;
  // Sizes are measured per record on its own rather than as nested in the final array, so the
  // finished document only approximates kTargetBytes.
  for (std::uint64_t id = 1; bytes < kTargetBytes; ++id) {
    records.push_back(make_record(rng, id));
    bytes += zx::json::write_pretty(records.back()).size();
  }
  // The records document is written pretty, while the deep one is written compact.
  return zx::json::write_pretty(Value(std::move(records)));
}

std::string make_deep() {
  constexpr int kLevels = 100;
  std::mt19937_64 rng(11);
  // One array of records per level, 100 in all.
  std::vector<Array> slices(kLevels);
  std::size_t bytes = 0;
  for (std::uint64_t id = 1; bytes < kTargetBytes; ++id) {
    // Records are dealt round-robin by id % kLevels: id 1 goes to level 1 and id 100 to level 0,
    // so the levels get near-equal counts.
    Array& slice = slices[id % kLevels];
    slice.push_back(make_record(rng, id));
    bytes += zx::json::write_compact(slice.back()).size();
  }
  // Built from the innermost level out: each level holds its slice and the
  // next level down.
  Value child(nullptr);
  // Level 99 is built first and level 0 last, so the returned value has level 0 at its top.
  for (int level = kLevels - 1; level >= 0; --level) {
    Object o;
    o.append_unique("level", Value(level));
    o.append_unique("items", Value(std::move(slices[level])));
    // child is moved from here and reassigned on the next line, so the moved-from value is never
    // read.
    o.append_unique("child", std::move(child));
    child = Value(std::move(o));
  }
  return zx::json::write_compact(child);
}

// Both documents are built on the first call, whichever one is asked for; main makes that call
// before timing begins.
const std::string& document(int which) {
  static const std::string records = make_records();
  static const std::string deep = make_deep();
  return which == 0 ? records : deep;
}
const char* document_name(int which) { return which == 0 ? "records" : "deep"; }

// Every transform benchmark shares this loop. Throughput counts the input's bytes, so Unfold,
// Undict and the round-trip checks are measured against their encoded input.
template <class F>
void run(benchmark::State& state, const std::string& input, F&& transform) {
  for (auto _ : state) {
    auto out = transform(input);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void BM_ParseWrite(benchmark::State& state) {
  // This is the parse+write baseline that every ratio divides by; the dereference relies on the
  // parse succeeding.
  run(state, document(state.range(0)),
      [](const std::string& s) { return zx::json::write_compact(*zx::json::parse(s)); });
}
void BM_Minify(benchmark::State& state) {
  run(state, document(state.range(0)), [](const std::string& s) { return *zx::json_minify::minify_json(s); });
}
void BM_CompactSchema(benchmark::State& state) {
  run(state, document(state.range(0)), [](const std::string& s) { return *zx::schema::compact_schema(s, 1); });
}
void BM_Fold(benchmark::State& state) {
  run(state, document(state.range(0)), [](const std::string& s) { return *zx::json_fold::fold_json(s); });
}
void BM_Unfold(benchmark::State& state) {
  // Both folded inputs are built on the first call, before the timed loop, and reused for both
  // arguments.
  static const std::string folded[2] = {*zx::json_fold::fold_json(document(0)), *zx::json_fold::fold_json(document(1))};
  run(state, folded[state.range(0)], [](const std::string& s) { return *zx::json_fold::unfold_json(s); });
}
void BM_FoldRoundTrips(benchmark::State& state) {
  static const std::string folded[2] = {*zx::json_fold::fold_json(document(0)), *zx::json_fold::fold_json(document(1))};
  const std::string& input = document(state.range(0));
  // round_trips receives both the original document and its folded form; only the call itself is
  // timed.
  run(state, folded[state.range(0)], [&](const std::string& s) { return zx::json_fold::round_trips(input, s); });
}
void BM_Dict(benchmark::State& state) {
  run(state, document(state.range(0)), [](const std::string& s) { return *zx::json_dict::dict_json(s); });
}
void BM_Undict(benchmark::State& state) {
  // Built once, before the timed loop, as in BM_Unfold.
  static const std::string dicted[2] = {*zx::json_dict::dict_json(document(0)), *zx::json_dict::dict_json(document(1))};
  run(state, dicted[state.range(0)], [](const std::string& s) { return *zx::json_dict::undict_json(s); });
}
void BM_DictRoundTrips(benchmark::State& state) {
  static const std::string dicted[2] = {*zx::json_dict::dict_json(document(0)), *zx::json_dict::dict_json(document(1))};
  const std::string& input = document(state.range(0));
  run(state, dicted[state.range(0)], [&](const std::string& s) { return zx::json_dict::round_trips(input, s); });
}

// Each benchmark runs on both documents, for at least 0.3 s per repetition and three repetitions,
// reporting only aggregates; that is why the reporter looks for the "median" aggregate.
#define ZX_BENCH(fn) \
  BENCHMARK(fn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(0.3)->Repetitions(3)->ReportAggregatesOnly(true)
ZX_BENCH(BM_ParseWrite);
ZX_BENCH(BM_Minify);
ZX_BENCH(BM_CompactSchema);
ZX_BENCH(BM_Fold);
ZX_BENCH(BM_Unfold);
ZX_BENCH(BM_FoldRoundTrips);
ZX_BENCH(BM_Dict);
ZX_BENCH(BM_Undict);
ZX_BENCH(BM_DictRoundTrips);

// Keeps every run's time so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps the median of the repetitions, keyed by "BM_Name/arg".
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        // Keys look like "BM_Minify/0"; the CPU time is in the unit each benchmark set,
        // milliseconds here.
        times_[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedCPUTime();
      }
    }
    // Collecting first, then printing, leaves the console table unchanged.
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    static const char* kTransforms[] = {"Minify",         "CompactSchema", "Fold",   "Unfold",
                                        "FoldRoundTrips", "Dict",          "Undict", "DictRoundTrips"};
    // which 0 is the records document and 1 is the deep one, matching document() and
    // document_name().
    for (int which = 0; which < 2; ++which) {
      std::string arg = "/";  // built piecewise: GCC 12 warns falsely on "/" + std::string
      arg += std::to_string(which);
      auto base = times_.find("BM_ParseWrite" + arg);
      // A document is skipped when its baseline did not run, for example under a filter.
      if (base == times_.end()) continue;
      std::printf("%s (%.1f MB): parse+write %.1f ms\n", document_name(which), document(which).size() / 1e6,
                  base->second);
      for (const char* t : kTransforms) {
        auto it = times_.find(std::string("BM_") + t + arg);
        if (it == times_.end()) continue;
        // A ratio of 2.00 means the transform took twice the CPU time of one parse plus one
        // compact write.
        std::printf("  %-15s %8.1f ms  ratio %.2f\n", t, it->second, it->second / base->second);
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Build both documents and warm the allocator before anything is timed.
  for (int which = 0; which < 2; ++which)
    benchmark::DoNotOptimize(zx::json::write_compact(*zx::json::parse(document(which))));
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
