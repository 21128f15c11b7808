// Benchmark driver for the pipeline: times whole compress calls in-process,
// so process start-up and the one-time tokenizer construction are excluded.
//
//   zx_pipeline FILE --format NAME [--preset NAME] [--repeat N]
//       runs one warm-up call, then N timed calls (default 10); prints
//       "best_seconds median_seconds original_tokens compressed_tokens bytes"
//   --cold  empties the counter's memos before each timed call, so that no
//           count is answered by what the warm-up call left behind
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tokenizer/counter.h"
#include "zanthorix/names.h"
#include "zanthorix/pipeline.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: zx_pipeline FILE --format NAME [--preset NAME] [--repeat N] [--cold]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path, format_name = "auto", preset_name = "balanced";
  int repeat = 10;
  bool cold = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--format" && i + 1 < argc) format_name = argv[++i];
    else if (a == "--preset" && i + 1 < argc) preset_name = argv[++i];
    else if (a == "--cold") cold = true;
    else if (a == "--repeat" && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
    else if (path.empty()) path = a;
    else return usage();
  }
  if (path.empty()) return usage();
  std::ifstream in(path, std::ios::binary);
  if (!in) return usage();
  const std::string payload(std::istreambuf_iterator<char>(in), {});

  auto format = zx::resolve_format(format_name);
  auto preset = zx::resolve_preset(preset_name);
  if (!format || !preset) return usage();
  zx::CompressionPolicyBuilder builder;
  builder.preset(*preset);
  auto policy = std::move(builder).build();
  if (!policy) return usage();

  auto call = [&] { return zx::compress(zx::CompressionInput{payload, *format}, *policy); };
  auto warm = call();
  if (!warm) {
    std::fprintf(stderr, "zx_pipeline: %s\n", warm.error().message.c_str());
    return 1;
  }
  std::vector<double> seconds;
  for (int i = 0; i < repeat; ++i) {
    if (cold) zx::tokenizer::forget_thread_memos();
    const auto start = std::chrono::steady_clock::now();
    auto out = call();
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!out) return 1;
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("%.6f %.6f %llu %llu %zu\n", seconds.front(), seconds[seconds.size() / 2],
              static_cast<unsigned long long>(warm->report.original_tokens),
              static_cast<unsigned long long>(warm->report.compressed_tokens), payload.size());
  return 0;
}
