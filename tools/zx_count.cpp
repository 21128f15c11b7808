// Test and benchmark driver for the exact o200k_base counter.
//
//   zx_count [FILE...]            one count per file (stdin when none)
//   zx_count --records            stdin holds records "LEN\n" + LEN bytes; one count per line
//   zx_count --bench FILE [--repeat N]
//                                 counts FILE N times (default 10); prints
//                                 "count best_cpu_seconds best_wall_seconds bytes"
//                                 (CPU time of this thread: steadier on a busy machine);
//                                 the counter's memos are emptied before each run
//   zx_count --cold FILE          the first count of this process, counter construction
//                                 included; prints "count seconds peak_rss_kib"
//   zx_count --rss FILE           resident memory (KiB) before building the counter, after
//                                 building it, and after counting FILE: "before built counted"
//   zx_count --portable ...       any of the above with the portable code in place of the
//                                 optional vector instructions
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cpu.h"
#include "tokenizer/counter.h"
#include "zanthorix/token_estimator.h"

namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string read_stdin() {
  std::ostringstream s;
  s << std::cin.rdbuf();
  return s.str();
}

double thread_cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

long peak_rss_kib() { return status_kib("VmHWM:"); }

int fail(const std::string& message) {
  std::cerr << "zx_count: " << message << "\n";
  return 2;
}

std::unique_ptr<zx::TiktokenEstimator> build() {
  auto built = zx::TiktokenEstimator::o200k_base();
  if (!built) {
    std::cerr << "zx_count: " << built.error().message << "\n";
    std::exit(2);
  }
  return std::move(*built);
}

int records() {
  const std::string input = read_stdin();
  const auto counter = build();
  std::string out;
  std::size_t pos = 0;
  while (pos < input.size()) {
    const std::size_t newline = input.find('\n', pos);
    if (newline == std::string::npos) return fail("truncated record header");
    const std::size_t length = std::stoull(input.substr(pos, newline - pos));
    pos = newline + 1;
    if (input.size() - pos < length) return fail("truncated record");
    out += std::to_string(counter->count_bytes(std::string_view(input).substr(pos, length)));
    out += '\n';
    pos += length;
  }
  std::cout << out;
  return 0;
}

int bench(const std::string& path, int repeat) {
  const auto text = read_file(path);
  if (!text) return fail("cannot read " + path);
  const auto counter = build();
  std::uint64_t count = 0;
  double best_cpu = 1e300, best_wall = 1e300;
  for (int i = 0; i < repeat; ++i) {
    zx::tokenizer::forget_thread_memos();
    const double cpu = thread_cpu_seconds();
    const auto start = Clock::now();
    count = counter->count_bytes(*text);
    best_wall = std::min(best_wall, std::chrono::duration<double>(Clock::now() - start).count());
    best_cpu = std::min(best_cpu, thread_cpu_seconds() - cpu);
  }
  std::printf("%llu %.9f %.9f %zu\n", static_cast<unsigned long long>(count), best_cpu, best_wall, text->size());
  return 0;
}

int cold(const std::string& path) {
  const auto text = read_file(path);
  if (!text) return fail("cannot read " + path);
  const auto start = Clock::now();
  const std::uint64_t count = build()->count_bytes(*text);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%llu %.9f %ld\n", static_cast<unsigned long long>(count), seconds, peak_rss_kib());
  return 0;
}

int rss(const std::string& path) {
  const auto text = read_file(path);
  if (!text) return fail("cannot read " + path);
  const long before = status_kib("VmRSS:");
  const auto counter = build();
  const long built = status_kib("VmRSS:");
  const std::uint64_t count = counter->count_bytes(*text);
  std::printf("%ld %ld %ld %llu\n", before, built, status_kib("VmRSS:"), static_cast<unsigned long long>(count));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--portable") {
    zx::cpu::force_portable(true);
    args.erase(args.begin());
  }
  if (!args.empty() && args[0] == "--records") return records();
  if (!args.empty() && args[0] == "--bench") {
    if (args.size() != 2 && !(args.size() == 4 && args[2] == "--repeat")) {
      return fail("usage: zx_count --bench FILE [--repeat N]");
    }
    return bench(args[1], args.size() == 4 ? std::atoi(args[3].c_str()) : 10);
  }
  if (!args.empty() && args[0] == "--rss") {
    if (args.size() != 2) return fail("usage: zx_count --rss FILE");
    return rss(args[1]);
  }
  if (!args.empty() && args[0] == "--cold") {
    if (args.size() != 2) return fail("usage: zx_count --cold FILE");
    return cold(args[1]);
  }
  const auto counter = build();
  if (args.empty()) {
    std::cout << counter->count_bytes(read_stdin()) << "\n";
    return 0;
  }
  for (const std::string& path : args) {
    const auto text = read_file(path);
    if (!text) return fail("cannot read " + path);
    std::cout << counter->count_bytes(*text) << "\n";
  }
  return 0;
}
