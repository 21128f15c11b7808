// "zanthorix compress" and "zanthorix inspect": one option per policy field,
// resolved and checked in the same order, with the same messages, as the
// Python functions.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "cli.h"
#include "zanthorix/budget.h"
#include "zanthorix/json.h"
#include "zanthorix/names.h"
#include "zanthorix/pipeline.h"

namespace zx::cli {
namespace {

// Printed after a usage error's message by usage_error; the full option list is kCompressHelp,
// which only -h or --help prints.
constexpr std::string_view kCompressUsage =
    "usage: zanthorix compress [PATH] [OPTIONS]\n"
    "       zanthorix inspect  [PATH] [OPTIONS]\n"
    "Run \"zanthorix compress --help\" for the options.\n";

constexpr std::string_view kCompressHelp =
    "usage: zanthorix compress [PATH] [OPTIONS]\n"
    "       zanthorix inspect  [PATH] [OPTIONS]\n"
    "\n"
    "compress writes the compressed payload to stdout; inspect runs the same\n"
    "analysis in preview mode (nothing is stored) and writes the report: a short\n"
    "summary on a terminal, JSON with --json or when stdout is no terminal.\n"
    "The payload is read from PATH, or from stdin when PATH is absent or \"-\".\n"
    "\n"
    "options:\n"
    "  --format NAME          auto, openai_json, anthropic_json, json, plain_text,\n"
    "                         command_output, git_diff (default auto)\n"
    "  --preset NAME          conservative, balanced, aggressive (default balanced)\n"
    "  --encoding NAME        json or toon (default json)\n"
    "  --task-scope NAME      all, general, code_review, change_summary, debugging,\n"
    "                         generation, api_overview, retrieval_qa, agent_history\n"
    "  --target-tokens N      token budget for the returned payload\n"
    "  --require-target       fail with status 3 when the budget is not met\n"
    "  --enable ID            switch a transform on (repeatable)\n"
    "  --disable ID           switch a transform off (repeatable)\n"
    "  --allow-experimental   admit experimental transforms\n"
    "  --no-protect-last-user-message\n"
    "                         let transforms touch the last user message\n"
    "  --lossy                prune JSON arrays into retrieval markers\n"
    "  --keep-ratio R         smallest share of array items kept (default 0.3);\n"
    "                         implies --lossy\n"
    "  --preserve-path PATH   a JSON path never pruned (repeatable)\n"
    "  --store DIR|URL        retrieval store: a directory or a Redis URL\n"
    "                         (default: $ZANTHORIX_STORE, else a directory)\n"
    "  --namespace NS         retrieval namespace (default \"default\")\n"
    "  --ttl SECONDS          time-to-live of stored originals\n"
    "  --store-original       store the whole original payload\n"
    "  --report PATH          also write the report as JSON to PATH (\"-\": stderr)\n"
    "  --json                 inspect: the report as JSON even on a terminal\n"
    "  -o PATH                write the output to PATH instead of stdout\n"
    "  -h, --help             show this help\n"
    "\n"
    "exit status: 0 success, 1 failure, 2 usage error, 3 budget unmet under\n"
    "--require-target\n";

// Options as typed, before any name is resolved: an empty optional or a false flag means the
// option was not given, and build_policy then leaves that field to the policy builder's default.
struct CompressArgs {
  std::optional<std::string> path;
  std::optional<std::string> format, preset, encoding, task_scope;
  // Kept as an optional so that an explicit 0 stays distinct from no budget at all; call_request
  // passes it on unchanged.
  std::optional<std::uint64_t> target_tokens;
  bool require_target = false;
  std::vector<std::string> enabled, disabled, preserve_paths;
  bool allow_experimental = false;
  bool no_protect_last_user_message = false;
  bool lossy = false;
  std::optional<double> keep_ratio;
  std::optional<std::string> store, name_space;
  std::optional<std::uint64_t> ttl;
  bool store_original = false;
  std::optional<std::string> report_path, output_path;
  bool json = false;
  bool help = false;
};

// Fills `out`; a usage problem comes back as its message.
std::optional<std::string> parse_args(std::span<const std::string_view> argv, CompressArgs& out) {
  ArgScanner scan(argv);
  std::string error;
  while (scan.more()) {
    // A bare argument is the PATH; a second one is refused at once instead of replacing the first.
    if (!scan.at_option()) {
      if (out.path) return "more than one PATH given";
      out.path = scan.take_positional();
      continue;
    }
    const std::string name(scan.option_name());
    // Each helper returns false with `error` already set, either by the scanner or by the helper
    // itself, so the dispatch below only has to copy its result into ok.
    auto flag = [&](bool& field) {
      if (!scan.take_flag(error)) return false;
      field = true;
      return true;
    };
    auto text = [&](std::optional<std::string>& field) {
      auto v = scan.take_value(error);
      if (!v) return false;
      field = std::move(*v);
      return true;
    };
    auto list = [&](std::vector<std::string>& field) {
      auto v = scan.take_value(error);
      if (!v) return false;
      field.push_back(std::move(*v));
      return true;
    };
    // Values parse_u64 rejects become usage errors, e.g. --ttl -5 gives "option --ttl needs a
    // non-negative integer, got -5".
    auto count = [&](std::optional<std::uint64_t>& field) {
      auto v = scan.take_value(error);
      if (!v) return false;
      unsigned long long n = 0;
      if (!parse_u64(*v, n)) {
        error = "option " + name + " needs a non-negative integer, got " + *v;
        return false;
      }
      field = n;
      return true;
    };
    bool ok = false;
    if (name == "-h" || name == "--help") ok = flag(out.help);
    else if (name == "--format") ok = text(out.format);
    else if (name == "--preset") ok = text(out.preset);
    else if (name == "--encoding") ok = text(out.encoding);
    else if (name == "--task-scope") ok = text(out.task_scope);
    else if (name == "--target-tokens") ok = count(out.target_tokens);
    else if (name == "--require-target") ok = flag(out.require_target);
    else if (name == "--enable") ok = list(out.enabled);
    else if (name == "--disable") ok = list(out.disabled);
    else if (name == "--allow-experimental") ok = flag(out.allow_experimental);
    else if (name == "--no-protect-last-user-message") ok = flag(out.no_protect_last_user_message);
    else if (name == "--lossy") ok = flag(out.lossy);
    else if (name == "--keep-ratio") {
      // Parsed inline because it is the only floating-point option; no range is checked here, only
      // that the text is a number.
      auto v = scan.take_value(error);
      double r = 0;
      if (v && !parse_double(*v, r)) error = "option --keep-ratio needs a number, got " + *v;
      // When take_value fails, v is empty and error already holds the scanner's message; otherwise
      // ok depends on the parse having left error empty.
      ok = v && error.empty();
      if (ok) out.keep_ratio = r;
    } else if (name == "--preserve-path") ok = list(out.preserve_paths);
    else if (name == "--store") {
      ok = text(out.store);
      // A NUL byte inside the store value is refused as a usage error with the shared
      // kStoreNulError message, the same check retrieve makes.
      if (ok && out.store->find('\0') != std::string::npos) {
        error = std::string(kStoreNulError);
        ok = false;
      }
    } else if (name == "--namespace") ok = text(out.name_space);
    else if (name == "--ttl") ok = count(out.ttl);
    else if (name == "--store-original") ok = flag(out.store_original);
    else if (name == "--report") ok = text(out.report_path);
    else if (name == "-o" || name == "--output") ok = text(out.output_path);
    else if (name == "--json") ok = flag(out.json);
    else error = "unknown option " + name;
    // The first bad option ends parsing; run_compress prints its message followed by the short
    // usage.
    if (!ok) return error;
  }
  return std::nullopt;
}

// A name that resolves to nothing fails with the valid names listed.
template <typename T>
Result<T> resolved(Result<T> r, std::string_view given, const std::vector<std::string_view>& names) {
  // Success passes through untouched; on failure the resolver's message gets the valid names and a
  // suggestion appended, so --preset balnced lists the presets and adds "did you mean balanced?",
  // edit distance 1 being within the allowance of 2.
  if (r) return r;
  return fail(ZanthorixError::config(with_valid_names(r.error().message, given, names)));
}

// Ids of --enable and --disable that name no transform: the call proceeds
// (the policy ignores them) but the user hears of it.
void warn_unknown_ids(std::string_view option, const std::vector<std::string>& ids) {
  const std::vector<std::string_view> known = transform_ids();
  for (const std::string& id : ids) {
    if (std::find(known.begin(), known.end(), id) != known.end()) continue;
    std::string message = "warning: " + std::string(option) + " " + id + " names no transform; it is ignored";
    // failed() prints the warning to stderr; its exit status is discarded, so the command goes on.
    failed(with_valid_names(message, id, known));
  }
}

// Policy messages that name a field, in the words of this command's options.
std::string for_shell(std::string message) {
  // Each entry rewrites only the first occurrence of its text, and entries are applied in order,
  // so a message naming lossy_ratio reads --keep-ratio afterwards.
  static constexpr std::pair<std::string_view, std::string_view> kFieldToOption[] = {
      {"retrieval_ttl_seconds", "--ttl"},
      {"lossy_ratio", "--keep-ratio"},
      {"keep_ratio", "--keep-ratio"},
      {"target_tokens", "--target-tokens"},
      {"via CompressionPolicy.disabled", "with --disable"}};
  for (const auto& [field, option] : kFieldToOption) {
    if (std::size_t at = message.find(field); at != std::string::npos) message.replace(at, field.size(), option);
  }
  return message;
}

CallRequest call_request(const CompressArgs& a, bool preview) { return {a.target_tokens, a.require_target, preview}; }

// The policy, in the order the Python functions check their arguments.
Result<CompressionPolicy> build_policy(const CompressArgs& a, bool preview) {
  // Checked before any name is resolved, so this message wins over every other option error; no
  // report exists yet, hence the null report.
  if (broken_call_rule(call_request(a, preview), nullptr) == CallRule::RequireTargetWithoutTarget)
    return fail(ZanthorixError::config("--require-target requires --target-tokens"));
  CompressionPolicyBuilder b;
  // The result is dropped: only an unknown format's error is wanted here, in its place in the
  // order; run_compress resolves the name again to build the input.
  if (a.format) {
    // Resolved here for the error order; the format goes into the input.
    if (auto f = resolved(resolve_format(*a.format), *a.format, format_names()); !f) return fail(f.error());
  }
  if (a.preset) {
    auto p = resolved(resolve_preset(*a.preset), *a.preset, preset_names());
    if (!p) return fail(p.error());
    b.preset(*p);
  }
  if (a.task_scope) {
    auto s = resolved(resolve_task_scope(*a.task_scope), *a.task_scope, task_scope_names());
    if (!s) return fail(s.error());
    b.task_scope(*s);
  }
  if (a.target_tokens) b.target_tokens(*a.target_tokens);
  if (!a.enabled.empty()) b.enabled(a.enabled);
  if (!a.disabled.empty()) b.disabled(a.disabled);
  if (a.allow_experimental) b.allow_experimental(true);
  if (a.no_protect_last_user_message) b.protect_last_user_message(false);
  // A keep ratio switches lossy mode on by itself, as the help promises, so --keep-ratio 0.5 alone
  // prunes arrays.
  if (a.lossy || a.keep_ratio) b.lossy(true);
  if (a.keep_ratio) b.lossy_ratio(*a.keep_ratio);
  if (!a.preserve_paths.empty()) b.preserve_paths(a.preserve_paths);
  if (a.store) b.retrieval_store(*a.store);
  if (a.name_space) b.retrieval_namespace(*a.name_space);
  if (a.ttl) b.retrieval_ttl_seconds(*a.ttl);
  if (a.store_original) b.store_original(true);
  b.preview(preview);
  // The builder is consumed here, after every name above has resolved, so any error it returns
  // comes after theirs.
  auto policy = std::move(b).build();
  // Builder messages speak of policy fields; for_shell turns them into option names before they
  // reach the user.
  if (!policy) return fail(ZanthorixError::config(for_shell(policy.error().message)));
  // The encoding is resolved after the builder and written straight into the built policy, so its
  // error comes last in the order.
  if (a.encoding) {
    auto e = resolved(resolve_encoding(*a.encoding), *a.encoding, encoding_names());
    if (!e) return fail(e.error());
    policy->encoding = *e;
  }
  return policy;
}

// One compact JSON line with a trailing newline; run_compress uses the same string for --report
// and for inspect's JSON output.
std::string report_json(const CompressionReport& report) {
  std::string out = json::write_compact(to_json(report));
  out.push_back('\n');
  return out;
}

// No --report means nothing to write and success; "-" here means stderr, unlike write_bytes, where
// it means stdout, so the report never mixes with the output.
bool write_report(const std::optional<std::string>& path, const std::string& json, std::string& error) {
  if (!path) return true;
  if (*path == "-") return write_stderr(json, error);
  return write_bytes(path, json, error);
}

}  // namespace

// Steps run in a fixed order (parse, help, option checks, policy, payload, compression, rule
// checks, report, output), and each failure returns its status at once.
int run_compress(std::span<const std::string_view> argv, bool preview) {
  CompressArgs args;
  // Help is honoured only when the whole command line parses, since parsing runs to the end before
  // args.help is looked at.
  if (auto problem = parse_args(argv, args)) return usage_error(*problem, kCompressUsage);
  if (args.help) return help(kCompressHelp);
  if (args.json && !preview) return usage_error("--json applies to inspect only", kCompressUsage);
  warn_unknown_ids("--enable", args.enabled);
  warn_unknown_ids("--disable", args.disabled);

  auto policy = build_policy(args, preview);
  if (!policy) return failed(policy.error().message);
  // Dereferenced without a check: build_policy has already failed the command when the format name
  // resolves to nothing.
  const InputFormat format = args.format ? *resolve_format(*args.format) : InputFormat::Auto;

  std::string error;
  auto payload = read_payload(args.path, error);
  if (!payload) return failed(error);

  auto out = compress(CompressionInput{*payload, format}, *policy);
  if (!out) return failed(out.error().message);
  const CompressionReport& report = out->report;

  // Checked again, now with the report, for the rules that depend on the compression's outcome.
  const CallRule broken = broken_call_rule(call_request(args, preview), &report);
  if (broken == CallRule::InexactEstimatorWithTarget)
    return failed(
        "exact token estimator unavailable for --target-tokens; run without --target-tokens, or use "
        "\"zanthorix inspect\", which accepts heuristic counts");

  // The report is written before the budget verdict, so --report still receives it when the
  // command ends with status 3.
  const std::string json = report_json(report);
  if (!write_report(args.report_path, json, error)) return failed(error);
  // failed() prints the message; its status 1 is replaced by kExitBudgetUnmet, and no payload is
  // written.
  if (broken == CallRule::BudgetUnmet) {
    failed("token budget unmet: achieved " + std::to_string(report.compressed_tokens) + " tokens");
    return kExitBudgetUnmet;
  }

  std::string_view output = out->payload;
  std::string summary;
  if (preview) {
    // A person at a terminal gets the summary; pipes, files and --json get
    // the JSON form scripts parse.
    const bool to_stdout = !args.output_path || *args.output_path == "-";
    // The terminal check only matters for stdout: with -o pointing at a file, inspect always
    // writes JSON.
    const bool terminal = to_stdout && isatty(STDOUT_FILENO) == 1;
    output = json;
    // The summary is kept in a local string so that the view in output stays valid until it is
    // written.
    if (terminal && !args.json) output = summary = human_summary(report);
  }
  if (!write_bytes(args.output_path, output, error)) return failed(error);
  return kExitOk;
}

}  // namespace zx::cli
