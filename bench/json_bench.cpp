// Reader and compact-writer throughput against RapidJSON, on a few megabytes
// of API-listing records generated here, in compact and pretty form.
//
// Prints Google Benchmark's table, then one line per pair (the medians when
// run with --benchmark_repetitions):
//   "<what>: ours X MB/s, rapidjson Y MB/s, ratio X/Y"
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "zanthorix/json.h"

namespace {

// A page of user records as an API would list them: ids, names, e-mails,
// flags, scores, timestamps, tags, a nested address and a free-text bio.
std::string make_listing(std::size_t target_bytes) {
  // The fixed seed makes the generated listing the same on every run, so both libraries always
  // read and write identical bytes.
  std::mt19937_64 rng(7);
  // The pools include characters outside ASCII and, in kWords, a word with double quotes, so
  // readers and writers must handle multi-byte UTF-8 and escaped quotes.
  static const char* kFirst[] = {"Ada", "Grace", "Linus", "Margaret", "Ken", "Barbara", "José", "Zoë"};
  static const char* kLast[] = {"Lovelace", "Hopper", "Torvalds", "Hamilton", "Thompson", "Liskov"};
  static const char* kTags[] = {"admin", "beta", "premium", "trial", "staff", "legacy", "eu", "us"};
  static const char* kCities[] = {"London", "New York", "Zürich", "Tokyo", "São Paulo", "Berlin"};
  static const char* kWords[] = {"builds",    "distributed", "systems", "and",   "writes", "about",
                                 "compilers", "\"quoted\"",  "coffee",  "naïve", "tests",  "data"};
  using zx::json::Array;
  using zx::json::Object;
  using zx::json::Value;
  Array records;
  std::size_t approx = 0;
  // The loop ends once the running estimate reaches target_bytes; a target of 0 gives an empty
  // "data" array.
  for (std::uint64_t id = 1; approx < target_bytes; ++id) {
    const std::string first = kFirst[rng() % std::size(kFirst)];
    const std::string last = kLast[rng() % std::size(kLast)];
    Object r;
    r.append_unique("id", Value(id));
    r.append_unique("uuid", Value("6f1c" + std::to_string(rng() % 100000000) + "-4b2a-9e51-" +
                                  std::to_string(rng() % 1000000000000ULL)));
    r.append_unique("name", Value(first + " " + last));
    r.append_unique("email", Value(first + "." + last + "@example.com"));
    // rng() % 3 != 0 makes about two records in three active.
    r.append_unique("active", Value(rng() % 3 != 0));
    // Hundredths from 0.00 to 999.99; a draw of 12345 gives 123.45.
    r.append_unique("score", Value(static_cast<double>(rng() % 100000) / 100.0));
    // Always zero or negative, down to -49999.
    r.append_unique("balance", Value(-static_cast<std::int64_t>(rng() % 50000)));
    // The month is 1 to 9 and the day 10 to 19; draws of 2 and 5 give "2024-03-15T12:34:56Z".
    r.append_unique("created_at",
                    Value("2024-0" + std::to_string(1 + rng() % 9) + "-1" + std::to_string(rng() % 10) + "T12:34:56Z"));
    Array tags;
    // i starts at 0 to 3 and counts down to 0 inclusive, so each record has 1 to 4 tags, and a tag
    // may repeat.
    for (int i = static_cast<int>(rng() % 4); i >= 0; --i) tags.emplace_back(kTags[rng() % std::size(kTags)]);
    r.append_unique("tags", Value(std::move(tags)));
    Object address;
    address.append_unique("city", Value(kCities[rng() % std::size(kCities)]));
    // Zip codes run from 10000 to 99998 and are stored as strings.
    address.append_unique("zip", Value(std::to_string(10000 + rng() % 89999)));
    address.append_unique("geo", Value(Array{Value(51.5 + static_cast<double>(rng() % 1000) / 1e4),
                                             Value(-0.12 + static_cast<double>(rng() % 1000) / 1e4)}));
    r.append_unique("address", Value(std::move(address)));
    std::string bio;
    // The bound calls rng() again on every check, so the word count is not fixed when the loop
    // starts; it is at least 12 and at most 31.
    for (int i = 0; i < 12 + static_cast<int>(rng() % 20); ++i) {
      if (!bio.empty()) bio += ' ';
      bio += kWords[rng() % std::size(kWords)];
    }
    // About one bio in four gets a newline, which the writer has to escape.
    if (rng() % 4 == 0) bio += "\nSecond line.";
    r.append_unique("bio", Value(std::move(bio)));
    // The condition draws first; half of the records get null, the others an unsigned manager id
    // from 0 to 999.
    r.append_unique("manager_id", rng() % 2 ? Value(nullptr) : Value(rng() % 1000));
    // Each record counts as a fixed 420 bytes. With the 4 << 20 target (4,194,304) the loop builds
    // 9,987 records, so the real text size only approximates the target.
    approx += 420;
    records.emplace_back(std::move(r));
  }
  Object page;
  page.append_unique("object", Value("list"));
  page.append_unique("has_more", Value(true));
  page.append_unique("total", Value(static_cast<std::uint64_t>(records.size())));
  page.append_unique("data", Value(std::move(records)));
  return zx::json::write_compact(Value(std::move(page)));
}

// The function-local static generates the text once, on first call, and every benchmark then
// shares it.
const std::string& compact_text() {
  static const std::string text = make_listing(4 << 20);
  return text;
}

const std::string& pretty_text() {
  // The pretty text is the compact text parsed and rewritten with our own library, so both inputs
  // carry the same records; the dereference relies on that parse succeeding.
  static const std::string text = zx::json::write_pretty(*zx::json::parse(compact_text()));
  return text;
}

// Range 0 selects the compact text; any other value selects the pretty one.
const std::string& input(int which) { return which == 0 ? compact_text() : pretty_text(); }

void BM_Parse_Ours(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = zx::json::parse(text);
    if (!v) state.SkipWithError("parse failed");
    // DoNotOptimize keeps the parsed value observable, so the parse inside the loop cannot be
    // optimized away.
    benchmark::DoNotOptimize(v);
  }
  // The bytes read per iteration times the iteration count yields the bytes_per_second counter
  // that RatioReporter collects.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Parse_RapidJson(benchmark::State& state) {
  const std::string& text = input(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    if (doc.HasParseError()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_WriteCompact_Ours(benchmark::State& state) {
  // The value is parsed once, outside the timed loop, so only writing is measured.
  const zx::json::Value value = *zx::json::parse(compact_text());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = zx::json::write_compact(value);
    // The output size is the same on every iteration, so the last one serves as the bytes per
    // iteration.
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_WriteCompact_RapidJson(benchmark::State& state) {
  rapidjson::Document doc;
  // The RapidJSON tree is built once from the same compact text the other writer serializes.
  doc.Parse(compact_text().data(), compact_text().size());
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A fresh buffer and writer on each iteration means output allocation is timed, as it is when
    // write_compact returns a new string.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    bytes = buffer.GetSize();
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Arg 0 reads the compact text and Arg 1 the pretty one; ArgName("pretty") makes the run's args
// "pretty:0" or "pretty:1", which the keys in PrintRatios depend on.
BENCHMARK(BM_Parse_Ours)->Arg(0)->Arg(1)->ArgName("pretty")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_RapidJson)->Arg(0)->Arg(1)->ArgName("pretty")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCompact_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCompact_RapidJson)->Unit(benchmark::kMillisecond);

// Keeps each run's throughput so that the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      // Only per-repetition iteration runs are kept, not the mean, median or stddev aggregates, so
      // each repetition adds one sample.
      if (run.run_type == Run::RT_Iteration && it != run.counters.end()) {
        // The key joins function name and args with no separator: "BM_Parse_Ours" plus "pretty:0"
        // gives "BM_Parse_Ourspretty:0".
        mb_per_s_[run.run_name.function_name + run.run_name.args].push_back(it->second.value / 1e6);
      }
    }
  }

  // A pair is skipped when either side did not run, for example when --benchmark_filter excluded
  // it.
  void PrintRatios() const {
    const std::pair<const char*, const char*> pairs[] = {
        {"BM_Parse_Ourspretty:0", "BM_Parse_RapidJsonpretty:0"},
        {"BM_Parse_Ourspretty:1", "BM_Parse_RapidJsonpretty:1"},
        {"BM_WriteCompact_Ours", "BM_WriteCompact_RapidJson"},
    };
    // labels[i] names pairs[i].
    const char* labels[] = {"parse compact", "parse pretty", "write compact"};
    for (std::size_t i = 0; i < std::size(pairs); ++i) {
      auto ours = mb_per_s_.find(pairs[i].first);
      auto peer = mb_per_s_.find(pairs[i].second);
      if (ours == mb_per_s_.end() || peer == mb_per_s_.end()) continue;
      // A ratio above 1 means ours moved more MB/s than RapidJSON.
      const double x = median(ours->second), y = median(peer->second);
      std::printf("%s: ours %.0f MB/s, rapidjson %.0f MB/s, ratio %.2f\n", labels[i], x, y, x / y);
    }
  }

 private:
  // Throughput of each repetition, by benchmark and argument.
  std::map<std::string, std::vector<double>> mb_per_s_;

  // Takes a copy because it sorts. With an even count it averages the two middle values: {100,
  // 120, 130, 140} gives 125. Each vector in mb_per_s_ comes from a push_back, so none is empty.
  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Calling both text getters here builds the inputs before any benchmark is timed.
  std::printf("input: %zu bytes compact, %zu bytes pretty\n", compact_text().size(), pretty_text().size());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
