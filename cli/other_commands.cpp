// "zanthorix decode", "zanthorix retrieve" and "zanthorix count".
#include <algorithm>
#include <string>

#include "cli.h"
#include "zanthorix/codec.h"
#include "zanthorix/names.h"
#include "zanthorix/retrieval.h"
#include "zanthorix/token_estimator.h"

namespace zx::cli {
namespace {

constexpr std::string_view kDecodeHelp =
    "usage: zanthorix decode [PATH] [--from auto|json|toon|text]\n"
    "\n"
    "Turns TOON text, folded or dictionary-encoded JSON, or a folded log back\n"
    "into plain JSON or text, written to stdout. The payload is read from PATH,\n"
    "or from stdin when PATH is absent or \"-\". --from defaults to auto.\n";

constexpr std::string_view kRetrieveHelp =
    "usage: zanthorix retrieve REFERENCE [--store DIR] [--namespace NS]\n"
    "\n"
    "Writes the stored original bytes named by REFERENCE (a SHA-256 hex digest,\n"
    "a text marker or a JSON $zx_ref marker) to stdout. An explicit --namespace\n"
    "overrides a namespace carried by the marker.\n";

constexpr std::string_view kCountHelp =
    "usage: zanthorix count [PATH]\n"
    "\n"
    "Prints the exact o200k_base token count of the payload (special tokens\n"
    "recognized) as one integer. The payload is read from PATH, or from stdin\n"
    "when PATH is absent or \"-\".\n";

// Options shared by the small commands: -h/--help and named values; at most
// `max_positionals` positional arguments.
struct SimpleArgs {
  std::vector<std::string> positionals;
  std::vector<std::pair<std::string, std::string>> values;
  bool help = false;

  const std::string* value(std::string_view name) const {
    const std::string* found = nullptr;
    for (const auto& [n, v] : values)
      if (n == name) found = &v;
    return found;
  }
};

std::optional<std::string> parse_simple(std::span<const std::string_view> argv,
                                        std::initializer_list<std::string_view> value_options,
                                        std::size_t max_positionals, SimpleArgs& out) {
  ArgScanner scan(argv);
  std::string error;
  while (scan.more()) {
    if (!scan.at_option()) {
      if (out.positionals.size() == max_positionals)
        return max_positionals == 0 ? "unexpected argument" : "too many arguments";
      out.positionals.push_back(scan.take_positional());
      continue;
    }
    const std::string name(scan.option_name());
    if (name == "-h" || name == "--help") {
      if (!scan.take_flag(error)) return error;
      out.help = true;
      continue;
    }
    if (std::find(value_options.begin(), value_options.end(), name) == value_options.end())
      return "unknown option " + name;
    auto v = scan.take_value(error);
    if (!v) return error;
    out.values.emplace_back(name, std::move(*v));
  }
  return std::nullopt;
}

std::optional<std::string> first_or_stdin(const SimpleArgs& a) {
  if (a.positionals.empty()) return std::nullopt;
  return a.positionals.front();
}

}  // namespace

int run_decode(std::span<const std::string_view> argv) {
  SimpleArgs args;
  if (auto problem = parse_simple(argv, {"--from"}, 1, args)) return usage_error(*problem, kDecodeHelp);
  if (args.help) return help(kDecodeHelp);
  DecodeMode mode = DecodeMode::Auto;
  if (const std::string* from = args.value("--from")) {
    auto m = resolve_decode_mode(*from);
    if (!m) return failed(with_valid_names(m.error().message, *from, decode_mode_names()));
    mode = *m;
  }
  std::string error;
  auto payload = read_payload(first_or_stdin(args), error);
  if (!payload) return failed(error);
  auto decoded = decode(*payload, mode);
  if (!decoded) return failed(decoded.error().message);
  if (!write_bytes(std::nullopt, *decoded, error)) return failed(error);
  return kExitOk;
}

int run_retrieve(std::span<const std::string_view> argv) {
  SimpleArgs args;
  if (auto problem = parse_simple(argv, {"--store", "--namespace"}, 1, args))
    return usage_error(*problem, kRetrieveHelp);
  if (args.help) return help(kRetrieveHelp);
  if (args.positionals.empty()) return usage_error("REFERENCE is required", kRetrieveHelp);
  auto reference = parse_retrieval_reference(args.positionals.front());
  if (!reference) return failed(reference.error().message);
  std::string ns = "default";
  if (const std::string* given = args.value("--namespace")) ns = *given;
  else if (reference->namespace_) ns = *reference->namespace_;
  std::optional<std::string> root;
  if (const std::string* dir = args.value("--store")) root = *dir;
  if (root && root->find('\0') != std::string::npos) return usage_error(kStoreNulError, kRetrieveHelp);
  auto store = RetrievalStore::open("filesystem", kRetrievalHashAlgorithm, root);
  if (!store) return failed(store.error().message);
  LookupResult found = store->retrieve(reference->hash, ns);
  if (found.status != LookupStatus::Found) return failed(lookup_failure_message(found.status, reference->hash, ns));
  std::string error;
  if (!write_bytes(std::nullopt, found.bytes, error)) return failed(error);
  return kExitOk;
}

int run_count(std::span<const std::string_view> argv) {
  SimpleArgs args;
  if (auto problem = parse_simple(argv, {}, 1, args)) return usage_error(*problem, kCountHelp);
  if (args.help) return help(kCountHelp);
  std::string error;
  auto payload = read_payload(first_or_stdin(args), error);
  if (!payload) return failed(error);
  auto estimator = TiktokenEstimator::o200k_base();
  if (!estimator) return failed(estimator.error().message);
  const std::string line = std::to_string((*estimator)->count_bytes(*payload)) + "\n";
  if (!write_bytes(std::nullopt, line, error)) return failed(error);
  return kExitOk;
}

}  // namespace zx::cli
