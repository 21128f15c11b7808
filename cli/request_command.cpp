// "zanthorix compress-request": the tool results inside a chat request body,
// compressed and spliced back; the new body on stdout or in -o PATH.
#include <string>

#include "cli.h"
#include "zanthorix/names.h"
#include "zanthorix/request.h"

namespace zx::cli {
namespace {

// Handles the compress-request command: it parses the command line into RequestArgs, reads the
// request body, runs compress_request and writes the new body, plus a JSON account when --report
// is given. parse walks the arguments with ArgScanner and takes at most one positional PATH. It
// sends each value option to apply_option, which resolves names and numbers into RequestOptions.
// The first problem found ends parsing with a message. run_compress_request then reads,
// compresses, writes the report and writes the body, in that order, and stops at the first
// failure.
constexpr std::string_view kHelp =
    "usage: zanthorix compress-request [PATH] [--api auto|openai_chat|openai_responses|anthropic]\n"
    "                                  [--profile readable|dense] [--preset NAME]\n"
    "                                  [--format TOOL=FORMAT ...] [--min-tokens N]\n"
    "                                  [--max-result-tokens N [--store DIR|URL]\n"
    "                                   [--namespace NAME]] [--report PATH] [-o PATH]\n"
    "\n"
    "Compresses the tool results inside a chat request body: text is rendered as a\n"
    "terminal shows it (no colours, no overwritten progress frames), and everything\n"
    "after that is lossless; every other byte of the body stays as it was. The body\n"
    "is read from PATH, or from stdin when PATH is absent or \"-\"; the new body goes\n"
    "to -o PATH or stdout.\n"
    "\n"
    "  --api NAME          the request's API (default auto: from the body's shape)\n"
    "  --profile NAME      readable (default: every line still reads where it\n"
    "                      stands) or dense (adds value dictionaries and log\n"
    "                      templates)\n"
    "  --preset NAME       conservative, balanced (default) or aggressive\n"
    "  --format TOOL=FMT   compress TOOL's results as json, plain_text,\n"
    "                      command_output or git_diff (repeatable)\n"
    "  --min-tokens N      leave results under N tokens alone (default 64)\n"
    "  --max-result-tokens N\n"
    "                      cut a tool result still above N tokens to fit: head,\n"
    "                      tail and failure lines stay, each omitted stretch\n"
    "                      becomes a note with a recall id (off by default)\n"
    "  --store DIR|URL     where omitted parts (and each cut result's raw\n"
    "                      original) are kept (default: the default store)\n"
    "  --namespace NAME    the store namespace (default \"default\")\n"
    "  --report PATH       write the account as JSON to PATH (\"-\": stderr)\n"
    "  -o, --output PATH   write the new body to PATH\n";

// input and output stay empty when not given and are passed as they stand to read_payload and
// write_bytes; options collects everything that shapes the compression.
struct RequestArgs {
  std::optional<std::string> input;
  std::optional<std::string> output;
  std::optional<std::string> report;
  RequestOptions options;
  bool help = false;
};

// "TOOL=FORMAT", split at the last "=" so that a tool name may hold one.
std::optional<std::string> add_format_pin(std::string_view pin, RequestOptions& options) {
  // Splitting at the last "=" turns "a=b=json" into tool "a=b" and format "json"; a pin with no
  // "=" or an empty tool such as "=json" is rejected here.
  const std::size_t eq = pin.rfind('=');
  if (eq == std::string_view::npos || eq == 0) return "--format takes TOOL=FORMAT, got " + std::string(pin);
  auto format = resolve_format(pin.substr(eq + 1));
  if (!format) return with_valid_names(format.error().message, pin.substr(eq + 1), format_names());
  // A second pin for the same tool replaces the first.
  options.formats[std::string(pin.substr(0, eq))] = *format;
  return std::nullopt;
}

// Returns a message for the first bad value, or nothing. parse has already checked the name
// against its list, so the final branch is reached only by -o and --output.
std::optional<std::string> apply_option(const std::string& name, const std::string& value, RequestArgs& out) {
  if (name == "--api") {
    auto api = resolve_request_api(value);
    if (!api) return api.error().message;
    out.options.api = *api;
  } else if (name == "--profile") {
    auto profile = resolve_request_profile(value);
    if (!profile) return profile.error().message;
    out.options.profile = *profile;
  } else if (name == "--preset") {
    auto preset = resolve_preset(value);
    if (!preset) return with_valid_names(preset.error().message, value, preset_names());
    out.options.preset = *preset;
  } else if (name == "--format") {
    return add_format_pin(value, out.options);
  } else if (name == "--min-tokens") {
    unsigned long long n = 0;
    // Zero passes; a later --min-tokens or --max-result-tokens overwrites an earlier one, as every
    // option here does.
    if (!parse_u64(value, n)) return "--min-tokens takes a non-negative integer, got " + value;
    out.options.min_tokens = n;
  } else if (name == "--max-result-tokens") {
    unsigned long long n = 0;
    if (!parse_u64(value, n)) return "--max-result-tokens takes a non-negative integer, got " + value;
    out.options.max_result_tokens = n;
  } else if (name == "--store") {
    out.options.retrieval_store = value;
  } else if (name == "--namespace") {
    out.options.retrieval_namespace = value;
  } else if (name == "--report") {
    out.report = value;
  } else {
    out.output = value;
  }
  return std::nullopt;
}

// Stops at the first problem and returns its message; nothing after it is looked at.
std::optional<std::string> parse(std::span<const std::string_view> argv, RequestArgs& out) {
  ArgScanner scan(argv);
  std::string error;
  while (scan.more()) {
    if (!scan.at_option()) {
      // Only one PATH is taken, so a second positional ends parsing.
      if (out.input) return "too many arguments";
      out.input = scan.take_positional();
      continue;
    }
    const std::string name(scan.option_name());
    // Help does not stop the scan: options after it are still checked, so "-h --bogus" is a usage
    // error rather than help.
    if (name == "-h" || name == "--help") {
      if (!scan.take_flag(error)) return error;
      out.help = true;
      continue;
    }
    // This list must match apply_option's branches. A name added there but not here is rejected as
    // unknown; a name added here but not there falls into the output branch.
    if (name != "--api" && name != "--profile" && name != "--preset" && name != "--format" && name != "--min-tokens" &&
        name != "--max-result-tokens" && name != "--store" && name != "--namespace" && name != "--report" &&
        name != "-o" && name != "--output")
      return "unknown option " + name;
    auto value = scan.take_value(error);
    if (!value) return error;
    if (auto problem = apply_option(name, *value, out)) return problem;
  }
  return std::nullopt;
}

}  // namespace

int run_compress_request(std::span<const std::string_view> args) {
  RequestArgs a;
  // Parse problems are reported before help is considered, so help is shown only when the whole
  // command line parsed.
  if (auto problem = parse(args, a)) return usage_error(*problem, kHelp);
  if (a.help) return help(kHelp);

  std::string error;
  std::optional<std::string> body = read_payload(a.input, error);
  if (!body) return failed(error);
  Result<RequestResult> compressed = compress_request(*body, a.options);
  if (!compressed) return failed(compressed.error().message);
  // The report is written before the body, so a failed report write means no body is written. With
  // "-" it goes to stderr and cannot mix with a body on stdout.
  if (a.report) {
    const std::string account = request_account_json(*compressed) + "\n";
    if (!(*a.report == "-" ? write_stderr(account, error) : write_bytes(a.report, account, error)))
      return failed(error);
  }
  // The body goes out last, so anything written on a failure before this point is at most the
  // report.
  if (!write_bytes(a.output, compressed->body, error)) return failed(error);
  return kExitOk;
}

}  // namespace zx::cli
