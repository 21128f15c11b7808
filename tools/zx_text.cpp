// Test and benchmark driver for the text transforms: runs one named function
// on its input and writes the result.
//
//   zx_text CMD [ARG]                 stdin -> stdout; a count or flag goes to stderr
//   zx_text serve                     request/response loop for test harnesses:
//                                       request  "CMD ARG LEN\n" + LEN bytes   (ARG "-" when none)
//                                       response "EXTRA LEN\n" + LEN bytes
//   zx_text bench CMD ARG N           runs CMD N times on stdin and prints
//                                       "best_seconds input_bytes output_bytes"
//
// Commands (EXTRA in parentheses, else 0):
//   compact keep|strip          log compaction, timestamps kept or stripped
//   strip_timestamp             the input as one line
//   fold_log, unfold_log
//   round_trips                 input is the unfolded text; its fold is checked (1/0)
//   compact_diff keep|drop      change lines kept or dropped
//   redact                      (replacement count)
//   redact_json                 redact, reading the input as JSON text (replacement count)
//   contains_secret             (1/0), output empty
//   redact_pattern KIND         one secret pattern alone (match count)
//   secret_spans KIND           "begin end" byte offsets, one match per line (match count)
//   split_lines                 baseline: the lines as views, output empty (line count)
//   split_lines_copy            baseline: the lines as owned strings, output empty (line count)
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "read_all.h"
#include "transforms/matchers.h"
#include "transforms/secret_matchers.h"
#include "zanthorix/transforms/diff.h"
#include "zanthorix/transforms/log_fold.h"
#include "zanthorix/transforms/logs.h"
#include "zanthorix/transforms/redaction.h"

namespace {

using zx::tools::read_all;

struct Result {
  std::string text;
  std::size_t extra = 0;
};

std::optional<zx::redaction::SecretKind> kind_named(std::string_view name) {
  for (auto kind : zx::redaction::kSecretKinds)
    if (zx::redaction::secret_kind_name(kind) == name) return kind;
  return std::nullopt;
}

std::optional<Result> run(std::string_view cmd, std::string_view arg, std::string_view in) {
  using namespace zx;
  if (cmd == "compact") return Result{logs::compact(in, arg == "strip")};
  if (cmd == "strip_timestamp") return Result{std::string(logs::strip_timestamp(in))};
  if (cmd == "fold_log") return Result{log_fold::fold_log(in)};
  if (cmd == "unfold_log") return Result{log_fold::unfold_log(in)};
  if (cmd == "round_trips") return Result{{}, log_fold::round_trips(in, log_fold::fold_log(in))};
  if (cmd == "compact_diff") return Result{diff::compact_diff(in, arg != "drop")};
  if (cmd == "redact") {
    auto r = redaction::redact(in);
    return Result{std::move(r.text), r.replacements};
  }
  if (cmd == "redact_json") {
    auto r = redaction::redact(in, redaction::Syntax::json);
    return Result{std::move(r.text), r.replacements};
  }
  if (cmd == "contains_secret") return Result{{}, redaction::contains_secret(in)};
  if (cmd == "redact_pattern" || cmd == "secret_spans") {
    auto kind = kind_named(arg);
    if (!kind) return std::nullopt;
    Result r;
    if (cmd == "redact_pattern") {
      r.extra = redaction::replace_secrets(*kind, in, r.text);
      if (r.extra == 0) r.text = in;
      return r;
    }
    for (auto m = redaction::find_secret(*kind, in, 0); m; m = redaction::find_secret(*kind, in, m->end)) {
      r.text += std::to_string(m->begin) + " " + std::to_string(m->end) + "\n";
      ++r.extra;
    }
    return r;
  }
  if (cmd == "split_lines") {
    std::vector<std::string_view> lines;
    textmatch::for_each_line(in, [&](std::string_view l) { lines.push_back(l); });
    return Result{{}, lines.size()};
  }
  if (cmd == "split_lines_copy") {
    std::vector<std::string> lines;
    textmatch::for_each_line(in, [&](std::string_view l) { lines.emplace_back(l); });
    return Result{{}, lines.size()};
  }
  return std::nullopt;
}

int serve() {
  std::string header;
  for (;;) {
    header.clear();
    int c;
    while ((c = std::getchar()) != EOF && c != '\n') header += static_cast<char>(c);
    if (c == EOF) return 0;
    char cmd[64], arg[64];
    std::size_t len = 0;
    if (std::sscanf(header.c_str(), "%63s %63s %zu", cmd, arg, &len) != 3) return 2;
    std::string in(len, '\0');
    if (std::fread(in.data(), 1, len, stdin) != len) return 2;
    auto r = run(cmd, arg, in);
    if (!r) return 2;
    std::printf("%zu %zu\n", r->extra, r->text.size());
    std::fwrite(r->text.data(), 1, r->text.size(), stdout);
    std::fflush(stdout);
  }
}

int bench(std::string_view cmd, std::string_view arg, int iterations) {
  std::string in = read_all(stdin);
  double best = 1e300;
  std::size_t out_size = 0;
  for (int i = 0; i < iterations; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto r = run(cmd, arg, in);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r) return 2;
    out_size = r->text.size();
    best = std::min(best, secs);
  }
  std::printf("%.9f %zu %zu\n", best, in.size(), out_size);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: zx_text CMD [ARG] | serve | bench CMD ARG N\n");
    return 2;
  }
  std::string_view cmd = argv[1];
  if (cmd == "serve") return serve();
  if (cmd == "bench") {
    if (argc != 5) return 2;
    return bench(argv[2], argv[3], std::atoi(argv[4]));
  }
  std::string in = read_all(stdin);
  auto r = run(cmd, argc > 2 ? argv[2] : "-", in);
  if (!r) {
    std::fprintf(stderr, "zx_text: unknown command or argument\n");
    return 2;
  }
  std::fwrite(r->text.data(), 1, r->text.size(), stdout);
  std::fprintf(stderr, "%zu\n", r->extra);
  return 0;
}
