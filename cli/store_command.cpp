// "zanthorix store gc" and "zanthorix store stats": housekeeping of a
// filesystem or Redis retrieval store. The core does the work; this file
// words it.
#include <string>

#include "cli.h"
#include "zanthorix/redis_store.h"
#include "zanthorix/retrieval.h"

namespace zx::cli {
namespace {

constexpr std::string_view kStoreHelp =
    "usage: zanthorix store gc [--store DIR] [--namespace NS] [--dry-run]\n"
    "       zanthorix store stats [--store DIR] [--namespace NS]\n"
    "\n"
    "gc removes expired entries, and staging files and half-written entries\n"
    "older than an hour, under the store's exclusive lock; it prints each file\n"
    "it removes and the bytes freed. --dry-run only prints what it would remove.\n"
    "stats prints, per namespace: entries, their payload bytes, how many have\n"
    "expired, and the debris files with their bytes (tab-separated).\n"
    "--store defaults to the store compress and retrieve use; --namespace limits\n"
    "the command to one namespace.\n"
    "\n"
    "With a Redis store (--store redis://... or unix://...), stats counts the\n"
    "entries with SCAN; debris are keys under the store's prefix that are not\n"
    "whole entries. gc has nothing to do: Redis removes expired entries itself.\n";

// Optional fields let an absent --store or --namespace be told apart from an empty value given on
// the command line.
struct StoreArgs {
  std::string action;
  std::optional<std::string> root;
  std::optional<std::string> ns;
  bool dry_run = false;
  bool help = false;
};

std::optional<std::string> parse_store_args(std::span<const std::string_view> argv, StoreArgs& out) {
  ArgScanner scan(argv);
  std::string error;
  while (scan.more()) {
    if (!scan.at_option()) {
      // The action is the only positional argument, so a second one is an error.
      if (!out.action.empty()) return "too many arguments";
      out.action = scan.take_positional();
      continue;
    }
    const std::string name(scan.option_name());
    if (name == "-h" || name == "--help" || name == "--dry-run") {
      if (!scan.take_flag(error)) return error;
      (name == "--dry-run" ? out.dry_run : out.help) = true;
      continue;
    }
    if (name != "--store" && name != "--namespace") return "unknown option " + name;
    auto value = scan.take_value(error);
    if (!value) return error;
    (name == "--store" ? out.root : out.ns) = std::move(*value);
  }
  // With --help the action is never checked, so "zanthorix store --help" needs no gc or stats.
  if (out.help) return std::nullopt;
  if (out.action.empty()) return "gc or stats is required";
  if (out.action != "gc" && out.action != "stats") return "unknown store command " + out.action;
  // --dry-run is rejected only with stats; gc accepts it.
  if (out.dry_run && out.action != "gc") return "--dry-run applies to gc only";
  return std::nullopt;
}

// Prints one line per file, for example "removed ns/name (12 bytes, reason)", then a total line.
// The whole text is built first and then passed to `write_bytes` in one call.
int print_garbage(const CollectedGarbage& garbage, bool dry_run) {
  std::string text;
  for (const RemovedFile& file : garbage.removed) {
    text += dry_run ? "would remove " : "removed ";
    text += file.namespace_ + "/" + file.name + " (" + std::to_string(file.bytes) + " bytes, ";
    text += file.reason;
    text += ")\n";
  }
  const std::string count = std::to_string(garbage.removed.size());
  const std::string bytes = std::to_string(garbage.bytes_freed);
  text += dry_run ? "would remove " + count + " files, freeing " + bytes + " bytes\n"
                  : "removed " + count + " files, freed " + bytes + " bytes\n";
  std::string error;
  if (!write_bytes(std::nullopt, text, error)) return failed(error);
  return kExitOk;
}

int print_usage(const std::vector<NamespaceUsage>& usage) {
  // The header row is always printed, so an empty store still produces it alone.
  std::string text = "namespace\tentries\tbytes\texpired\tdebris\tdebris_bytes\n";
  for (const NamespaceUsage& ns : usage) {
    text += ns.namespace_ + "\t" + std::to_string(ns.entries) + "\t" + std::to_string(ns.bytes) + "\t" +
            std::to_string(ns.expired) + "\t" + std::to_string(ns.debris) + "\t" + std::to_string(ns.debris_bytes) +
            "\n";
  }
  std::string error;
  if (!write_bytes(std::nullopt, text, error)) return failed(error);
  return kExitOk;
}

// Redis keeps no debris of half-written entries and removes expired ones
// itself, so gc only says so (after checking the URL).
int run_redis_store(const StoreArgs& args, const std::string& url, std::optional<std::string_view> ns) {
  if (args.action == "gc") {
    // gc opens the store only so that a malformed or unreachable URL is still reported as a
    // failure.
    auto store = RetrievalStore::redis(url);
    if (!store) return failed(store.error().message);
    std::string error;
    const std::string text =
        "nothing to collect: Redis removes expired entries of " + redacted_redis_location(url) + " itself\n";
    if (!write_bytes(std::nullopt, text, error)) return failed(error);
    return kExitOk;
  }
  auto usage = redis_store_usage(url, ns, unix_now());
  if (!usage) return failed(usage.error().message);
  return print_usage(*usage);
}

}  // namespace

int run_store(std::span<const std::string_view> argv) {
  StoreArgs args;
  if (auto problem = parse_store_args(argv, args)) return usage_error(*problem, kStoreHelp);
  if (args.help) return help(kStoreHelp);
  // Without --store, the default location is used, and it may be either a Redis URL or a
  // directory.
  const std::string location = args.root ? *args.root : default_store_location();
  std::optional<std::string_view> ns;
  if (args.ns) ns = *args.ns;
  // The location is tested for Redis before it is made into a filesystem path.
  if (is_redis_location(location)) return run_redis_store(args, location, ns);
  const std::filesystem::path root = location;

  if (args.action == "gc") {
    // The same `dry_run` flag decides what is removed and how `print_garbage` words the result.
    auto garbage = collect_garbage(root, ns, args.dry_run, unix_now());
    if (!garbage) return failed(garbage.error().message);
    return print_garbage(*garbage, args.dry_run);
  }
  auto usage = store_usage(root, ns, unix_now());
  if (!usage) return failed(usage.error().message);
  return print_usage(*usage);
}

}  // namespace zx::cli
