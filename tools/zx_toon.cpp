// Test and benchmark driver for the output codec.
//
//   zx_toon encode                        stdin JSON -> stdout verified TOON
//   zx_toon decode [auto|json|toon|text]  stdin payload -> stdout decoded text (default auto)
//   zx_toon encode --bench N              runs the command N times on stdin and prints
//   zx_toon decode MODE --bench N           "best_seconds mean_seconds input_bytes output_bytes"
//   zx_toon serve                         request/response loop for test harnesses:
//                                           request  "CMD LEN\n" + LEN bytes, CMD one of
//                                                    encode, auto, json, toon, text
//                                           response "ok LEN\n" + LEN bytes of output, or
//                                                    "err LEN\n" + LEN bytes of message
//
// Errors go to stderr as the error's message, with exit status 1.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "read_all.h"
#include "zanthorix/codec.h"

namespace {

using zx::tools::read_all;

std::optional<zx::DecodeMode> mode_named(std::string_view name) {
  if (name == "auto") return zx::DecodeMode::Auto;
  if (name == "json") return zx::DecodeMode::Json;
  if (name == "toon") return zx::DecodeMode::Toon;
  if (name == "text") return zx::DecodeMode::Text;
  return std::nullopt;
}

// The codec call a command names; nullopt for an unknown command.
std::optional<zx::Result<std::string>> run(std::string_view cmd, std::string_view input) {
  if (cmd == "encode") return zx::encode_toon(input);
  if (auto mode = mode_named(cmd)) return zx::decode(input, *mode);
  return std::nullopt;
}

int serve() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::size_t space = line.find(' ');
    if (space == std::string::npos) return 2;
    std::string cmd = line.substr(0, space);
    std::size_t length = std::stoul(line.substr(space + 1));
    std::string input(length, '\0');
    std::cin.read(input.data(), static_cast<std::streamsize>(length));
    auto result = run(cmd, input);
    if (!result) return 2;
    const std::string& out = *result ? **result : result->error().message;
    std::cout << (*result ? "ok " : "err ") << out.size() << '\n' << out;
    std::cout.flush();
  }
  return 0;
}

int bench(std::string_view cmd, std::string_view input, long n) {
  using Clock = std::chrono::steady_clock;
  double best = 1e300, total = 0;
  std::size_t out_size = 0;
  for (long i = 0; i < n; ++i) {
    auto start = Clock::now();
    auto result = run(cmd, input);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!*result) {
      std::fprintf(stderr, "%s\n", result->error().message.c_str());
      return 1;
    }
    out_size = (*result)->size();
    best = std::min(best, seconds);
    total += seconds;
  }
  std::printf("%.9f %.9f %zu %zu\n", best, total / static_cast<double>(n), input.size(), out_size);
  return 0;
}

int usage() {
  std::fprintf(stderr, "usage: zx_toon encode|decode [auto|json|toon|text] [--bench N] | zx_toon serve\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string_view verb = argv[1];
  if (verb == "serve") return serve();
  int next = 2;
  std::string cmd;
  if (verb == "encode") {
    cmd = "encode";
  } else if (verb == "decode") {
    cmd = "auto";
    if (next < argc && mode_named(argv[next])) cmd = argv[next++];
  } else {
    return usage();
  }
  long repeat = 0;
  if (next < argc && std::string_view(argv[next]) == "--bench") {
    if (next + 1 >= argc || (repeat = std::strtol(argv[next + 1], nullptr, 10)) <= 0) return usage();
    next += 2;
  }
  if (next != argc) return usage();

  std::string input = read_all(stdin);
  if (repeat > 0) return bench(cmd, input, repeat);
  auto result = *run(cmd, input);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message.c_str());
    return 1;
  }
  std::fwrite(result->data(), 1, result->size(), stdout);
  return 0;
}
