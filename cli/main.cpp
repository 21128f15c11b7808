// The zanthorix command: compress, inspect, decode, retrieve and count
// payloads from the shell, with every policy field as an option.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "cli.h"

namespace zx::cli {
namespace {

constexpr std::string_view kUsage =
    "usage: zanthorix <command> [ARGS]\n"
    "\n"
    "commands:\n"
    "  compress [PATH] [OPTIONS]   compress a payload; the result on stdout\n"
    "  inspect  [PATH] [OPTIONS]   preview a compression; a summary of the report\n"
    "                              (JSON with --json or when stdout is no terminal)\n"
    "  decode   [PATH] [--from auto|json|toon|text]\n"
    "                              decode an encoded payload\n"
    "  retrieve REFERENCE [--store DIR] [--namespace NS]\n"
    "                              print a stored original\n"
    "  count    [PATH]             count o200k_base tokens\n"
    "  store    gc|stats [--store DIR] [--namespace NS] [--dry-run]\n"
    "                              clean up or describe a retrieval store\n"
    "  compress-request [PATH] [OPTIONS]\n"
    "                              compress the tool results inside a chat request\n"
    "  serve    [OPTIONS]          run the HTTP proxy for the OpenAI and Anthropic APIs\n"
    "\n"
    "options:\n"
    "  -h, --help                  show this help\n"
    "  -V, --version               print the version\n"
    "\n"
    "PATH absent or \"-\" reads stdin. \"zanthorix COMMAND --help\" shows a command's options.\n";

constexpr std::string_view kCommands[] = {"compress", "inspect", "decode",           "retrieve",
                                          "count",    "store",   "compress-request", "serve"};

void print(std::FILE* f, std::string_view text) { std::fwrite(text.data(), 1, text.size(), f); }

}  // namespace

int failed(std::string_view message) {
  std::string line = "zanthorix: ";
  line += message;
  line += '\n';
  print(stderr, line);
  return kExitFailed;
}

int usage_error(std::string_view message, std::string_view usage) {
  failed(message);
  print(stderr, usage);
  return kExitUsage;
}

int help(std::string_view text) {
  print(stdout, text);
  return std::fflush(stdout) == 0 ? kExitOk : kExitFailed;
}

std::string_view version() { return ZX_VERSION; }

int run(std::span<const std::string_view> args) {
  if (args.empty()) return usage_error("no command given", kUsage);
  const std::string_view command = args.front();
  const auto rest = args.subspan(1);
  if (command == "compress") return run_compress(rest, /*preview=*/false);
  if (command == "inspect") return run_compress(rest, /*preview=*/true);
  if (command == "decode") return run_decode(rest);
  if (command == "retrieve") return run_retrieve(rest);
  if (command == "count") return run_count(rest);
  if (command == "store") return run_store(rest);
  if (command == "compress-request") return run_compress_request(rest);
  if (command == "serve") return run_serve(rest);
  if (command == "-h" || command == "--help" || command == "help") return help(kUsage);
  if (command == "-V" || command == "--version") return help("zanthorix " + std::string(version()) + "\n");
  const std::vector<std::string_view> commands(std::begin(kCommands), std::end(kCommands));
  std::string message = "unknown command " + std::string(command);
  if (const std::string near = nearest_name(command, commands); !near.empty())
    message += " (did you mean " + near + "?)";
  return usage_error(message, kUsage);
}

}  // namespace zx::cli

namespace {

// Ctrl-C ends the command at once with the shell's status for it, also while
// it waits for a retrieval store's lock. Stopping anywhere is safe for the
// store: every file it publishes appears whole or not at all.
extern "C" void exit_on_interrupt(int) { ::_exit(zx::cli::kExitInterrupted); }

}  // namespace

int main(int argc, char** argv) {
  struct sigaction action{};
  action.sa_handler = exit_on_interrupt;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  // Out of memory ends the command with a message rather than an abort; the
  // store publishes nothing half-written, so nothing needs undoing.
  try {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    return zx::cli::run(args);
  } catch (const std::bad_alloc&) {
    std::fputs("zanthorix: out of memory\n", stderr);
    return zx::cli::kExitFailed;
  }
}
