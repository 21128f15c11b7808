// "zanthorix serve": the options of the proxy. The proxy itself lives in
// serve/ and is built only where Boost.Beast and OpenSSL are found; without
// them the command says so.
#include <algorithm>
#include <iterator>

#include "cli.h"
#include "serve/options.h"
#ifdef ZX_HAVE_SERVE
#include "serve/server.h"
#endif
#include "zanthorix/names.h"

namespace zx::cli {
namespace {

// Passed to both `usage_error` and `help`, so a bad argument prints this text along with its
// message.
constexpr std::string_view kServeHelp =
    "usage: zanthorix serve [--listen HOST:PORT] [--openai-upstream URL]\n"
    "                       [--anthropic-upstream URL] [--profile NAME] [--preset NAME]\n"
    "                       [--min-tokens N]\n"
    "                       [--max-body-bytes N] [--threads N] [--upstream-timeout SECONDS]\n"
    "                       [--max-connections N]\n"
    "                       [--compaction-threads N] [--compaction-queue-bytes N]\n"
    "\n"
    "An HTTP proxy for the OpenAI and Anthropic APIs that compacts the tool results\n"
    "in chat requests before forwarding them. Point a client's base URL at it.\n"
    "\n"
    "options:\n"
    "  --listen HOST:PORT        address to listen on (default 127.0.0.1:8787)\n"
    "  --openai-upstream URL     where OpenAI requests go (default https://api.openai.com)\n"
    "  --anthropic-upstream URL  where Anthropic requests go\n"
    "                            (default https://api.anthropic.com)\n"
    "  --profile NAME            readable (default) or dense\n"
    "  --preset NAME             conservative, balanced, aggressive (default balanced)\n"
    "  --min-tokens N            tool results under N tokens stay as they are (default 64)\n"
    "  --max-body-bytes N        larger request bodies get 413 (default 33554432)\n"
    "  --threads N               worker threads (default: the number of processors)\n"
    "  --upstream-timeout SECONDS\n"
    "                            how long an upstream may stay silent before the\n"
    "                            client gets 504 (default 600)\n"
    "  --max-connections N       client connections open at once; more get 503\n"
    "                            (default 10000)\n"
    "  --compaction-threads N    bodies compacted at a time, off the threads that\n"
    "                            serve connections (default: the number of processors)\n"
    "  --compaction-queue-bytes N\n"
    "                            bodies waiting for a compaction thread may hold this\n"
    "                            much; more go upstream uncompacted (default 67108864)\n"
    "  -h, --help                show this help\n"
    "\n"
    "POST /v1/chat/completions and /v1/responses go to the OpenAI upstream and\n"
    "POST /v1/messages and /v1/messages/count_tokens to the Anthropic upstream, each\n"
    "compacted (also without the /v1); anything else is forwarded unchanged (to\n"
    "Anthropic when it carries anthropic-version). Request targets must be paths\n"
    "without . or .. segments.\n"
    "GET /healthz and GET /metrics are answered by the proxy. SIGTERM or SIGINT\n"
    "stops accepting, finishes requests in flight and exits.\n";

// Fills `out`; a usage problem comes back as its message.
std::optional<std::string> parse_serve_args(std::span<const std::string_view> argv, serve::ServeOptions& out,
                                            bool& help_wanted) {
  ArgScanner scan(argv);
  std::string error;
  // The URLs stay strings until every argument has been read. A repeated option keeps its last
  // value, and each URL is parsed once, default or not.
  std::string openai(serve::kDefaultOpenaiUpstream), anthropic(serve::kDefaultAnthropicUpstream);
  while (scan.more()) {
    // The command takes no positional arguments, so the first one found is an error.
    if (!scan.at_option()) return "unexpected argument " + scan.take_positional();
    const std::string name(scan.option_name());
    if (name == "-h" || name == "--help") {
      if (!scan.take_flag(error)) return error;
      // Help does not stop the scan, so a bad argument after `--help` still becomes a usage error;
      // `run_serve` checks for a problem before it checks `help_wanted`.
      help_wanted = true;
      continue;
    }
    // --header-timeout and --body-timeout are left out of the help: their
    // defaults (60 s) suit every deployment, and tests shorten them.
    static constexpr std::string_view kValueOptions[] = {"--listen",
                                                         "--openai-upstream",
                                                         "--anthropic-upstream",
                                                         "--preset",
                                                         "--min-tokens",
                                                         "--profile",
                                                         "--max-body-bytes",
                                                         "--threads",
                                                         "--upstream-timeout",
                                                         "--max-connections",
                                                         "--header-timeout",
                                                         "--body-timeout",
                                                         "--compaction-threads",
                                                         "--compaction-queue-bytes"};
    // Unknown names are rejected before `take_value`, so the argument that follows is not consumed
    // as a value.
    if (std::find(std::begin(kValueOptions), std::end(kValueOptions), name) == std::end(kValueOptions))
      return "unknown option " + name;
    auto value = scan.take_value(error);
    if (!value) return error;
    // Shared scratch value for every whole-number option below; each branch copies it out before
    // the next argument is read.
    unsigned long long number = 0;
    if (name == "--listen") {
      // Host and port are written straight into `out`. On failure `error` already holds the
      // message.
      if (!serve::parse_listen_address(*value, out.listen_host, out.listen_port, error)) return error;
    } else if (name == "--openai-upstream") {
      openai = *value;
    } else if (name == "--anthropic-upstream") {
      anthropic = *value;
    } else if (name == "--profile") {
      auto profile = resolve_request_profile(*value);
      if (!profile) return profile.error().message;
      out.profile = *profile;
    } else if (name == "--preset") {
      auto preset = resolve_preset(*value);
      // Unlike the profile error, a preset error also lists the valid preset names.
      if (!preset) return with_valid_names(preset.error().message, *value, preset_names());
      out.preset = *preset;
    } else if (name == "--min-tokens") {
      // Zero is accepted here, unlike for the other counts.
      if (!parse_u64(*value, number)) return "--min-tokens takes a whole number, got " + *value;
      out.min_tokens = number;
    } else if (name == "--max-body-bytes") {
      if (!parse_u64(*value, number) || number == 0)
        return "--max-body-bytes takes a positive whole number, got " + *value;
      out.max_body_bytes = number;
    } else if (name == "--threads") {
      if (!parse_u64(*value, number) || number == 0 || number > 1024)
        return "--threads takes a number from 1 to 1024, got " + *value;
      out.threads = static_cast<unsigned>(number);
    } else if (name == "--upstream-timeout") {
      double seconds = 0;
      // `!(seconds > 0)` rejects NaN as well as zero and negatives, because every comparison with
      // NaN is false. For example, "nan" fails here while "0.5" passes. The upper bound is 86400
      // seconds.
      if (!parse_double(*value, seconds) || !(seconds > 0) || seconds > 86400)
        return "--upstream-timeout takes a number of seconds above 0, got " + *value;
      out.upstream_timeout_seconds = seconds;
    } else if (name == "--max-connections") {
      if (!parse_u64(*value, number) || number == 0 || number > 1'000'000)
        return "--max-connections takes a number from 1 to 1000000, got " + *value;
      out.max_connections = number;
    } else if (name == "--header-timeout" || name == "--body-timeout") {
      double seconds = 0;
      if (!parse_double(*value, seconds) || !(seconds > 0) || seconds > 86400)
        return name + " takes a number of seconds above 0, got " + *value;
      (name == "--header-timeout" ? out.header_timeout_seconds : out.body_timeout_seconds) = seconds;
    } else if (name == "--compaction-threads") {
      if (!parse_u64(*value, number) || number == 0 || number > 1024)
        return "--compaction-threads takes a number from 1 to 1024, got " + *value;
      out.compaction_threads = static_cast<unsigned>(number);
    } else if (name == "--compaction-queue-bytes") {
      // This option takes no bounds check at all, not even against zero.
      if (!parse_u64(*value, number)) return "--compaction-queue-bytes takes a whole number, got " + *value;
      out.compaction_queue_bytes = number;
    }
  }
  // The OpenAI URL is checked first, so when both are invalid only its error is reported.
  auto openai_url = serve::parse_upstream_url(openai, error);
  if (!openai_url) return error;
  auto anthropic_url = serve::parse_upstream_url(anthropic, error);
  if (!anthropic_url) return error;
  // `out` gets its URLs only when both have parsed.
  out.openai = std::move(*openai_url);
  out.anthropic = std::move(*anthropic_url);
  return std::nullopt;
}

}  // namespace

int run_serve(std::span<const std::string_view> argv) {
  serve::ServeOptions options;
  bool help_wanted = false;
  // Order matters: a usage problem wins over --help, and the proxy starts only when neither
  // applies.
  if (auto problem = parse_serve_args(argv, options, help_wanted)) return usage_error(*problem, kServeHelp);
  if (help_wanted) return help(kServeHelp);
#ifdef ZX_HAVE_SERVE
  return serve::run_proxy(options);
#else
  // The arguments are still parsed in this build, so bad options get a usage error before this
  // message.
  return failed(
      "serve is not part of this build: it needs Boost.Beast (libboost1.81-dev) and OpenSSL (libssl-dev) "
      "when zanthorix is built");
#endif
}

}  // namespace zx::cli
