// Times the core call behind the Python `compress`, in-process, the way
// bench/python_overhead.py times the Python call: rounds of back-to-back calls,
// each round reported as its mean process CPU time per call (CPU time, so that
// other work on a shared machine does not count).
//
//   zx_pycompare FILE --format NAME [--calls N] [--rounds R]
//       one warm-up call, then R rounds (default 5) of N calls (default 100);
//       prints "best_seconds_per_call median_seconds_per_call payload_bytes"
//
// Each call copies the payload into a fresh input and uses a policy built
// with the builder's defaults, as the Python layer does for a call that
// passes only a format.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <time.h>

#include "zanthorix/names.h"
#include "zanthorix/pipeline.h"

namespace {

double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

int usage() {
  std::fprintf(stderr, "usage: zx_pycompare FILE --format NAME [--calls N] [--rounds R]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path, format_name = "auto";
  int calls = 100, rounds = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--format" && i + 1 < argc) format_name = argv[++i];
    else if (arg == "--calls" && i + 1 < argc) calls = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (path.empty()) path = arg;
    else return usage();
  }
  if (path.empty()) return usage();
  std::ifstream in(path, std::ios::binary);
  if (!in) return usage();
  const std::string payload(std::istreambuf_iterator<char>(in), {});
  auto format = zx::resolve_format(format_name);
  if (!format) return usage();
  zx::CompressionPolicyBuilder builder;
  builder.preview(false);
  auto policy = std::move(builder).build();
  if (!policy) return usage();

  auto call = [&] { return zx::compress(zx::CompressionInput{payload, *format}, *policy); };
  if (auto warm = call(); !warm) {
    std::fprintf(stderr, "zx_pycompare: %s\n", warm.error().message.c_str());
    return 1;
  }
  std::vector<double> per_call;
  for (int r = 0; r < rounds; ++r) {
    const double start = cpu_seconds();
    for (int i = 0; i < calls; ++i) {
      if (!call()) return 1;
    }
    per_call.push_back((cpu_seconds() - start) / calls);
  }
  std::sort(per_call.begin(), per_call.end());
  std::printf("%.9f %.9f %zu\n", per_call.front(), per_call[per_call.size() / 2], payload.size());
  return 0;
}
