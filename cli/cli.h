// The zanthorix command: shared pieces of its subcommands.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zanthorix/report.h"

namespace zx::cli {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // "zanthorix: {message}" on stderr
inline constexpr int kExitUsage = 2;   // a short usage text on stderr
inline constexpr int kExitBudgetUnmet = 3;
inline constexpr int kExitInterrupted = 130;  // SIGINT, as a shell reports it

// A store root is a C path: a NUL would cut it short, so it is refused.
inline constexpr std::string_view kStoreNulError = "option --store: embedded null byte";

// A usage problem: the message and the usage text of the subcommand.
struct UsageError {
  std::string message;
};

// Subcommands; each takes the arguments after its name.
int run_compress(std::span<const std::string_view> args, bool preview);
int run_decode(std::span<const std::string_view> args);
int run_retrieve(std::span<const std::string_view> args);
int run_count(std::span<const std::string_view> args);
int run_store(std::span<const std::string_view> args);
int run_compress_request(std::span<const std::string_view> args);
int run_serve(std::span<const std::string_view> args);

// Prints "zanthorix: {message}" and returns kExitFailed.
int failed(std::string_view message);
// Prints "zanthorix: {message}", then the usage text, and returns kExitUsage.
int usage_error(std::string_view message, std::string_view usage);
// Prints the help text on stdout and returns kExitOk.
int help(std::string_view text);

// Whole-file I/O; PATH "-" or nothing means stdin/stdout. Errors as
// "{path}: {reason}". Reading a terminal's stdin says so on stderr first, so
// that a command waiting for input does not look hung.
std::optional<std::string> read_payload(const std::optional<std::string>& path, std::string& error);
bool write_bytes(const std::optional<std::string>& path, std::string_view bytes, std::string& error);
bool write_stderr(std::string_view bytes, std::string& error);

// A tiny option scanner: "--name VALUE", "--name=VALUE", "-o VALUE", flags,
// positional arguments, and "--" to end the options.
class ArgScanner {
 public:
  explicit ArgScanner(std::span<const std::string_view> args) : args_(args) {}

  // Whether arguments remain; steps over a first "--", after which every
  // argument is positional.
  bool more();
  // The next argument is an option (not "-", not after "--").
  bool at_option() const;
  // The next option's name, with any "=VALUE" split off.
  std::string_view option_name() const;
  // Consumes the current argument as a flag; fails when it carries "=VALUE".
  bool take_flag(std::string& error);
  // Consumes the current option and its value.
  std::optional<std::string> take_value(std::string& error);
  // Consumes the current argument as a positional one.
  std::string take_positional();

 private:
  std::span<const std::string_view> args_;
  std::size_t pos_ = 0;
  bool options_ended_ = false;
};

// Names the command accepts, in their documented order.
std::vector<std::string_view> format_names();
std::vector<std::string_view> preset_names();
std::vector<std::string_view> task_scope_names();
std::vector<std::string_view> encoding_names();
std::vector<std::string_view> decode_mode_names();
std::vector<std::string_view> transform_ids();

// The name in `names` nearest to `given` when it is close enough to be a
// typo of it, otherwise "".
std::string nearest_name(std::string_view given, const std::vector<std::string_view>& names);
// `message`, then the valid names and, when one is near, a suggestion.
std::string with_valid_names(std::string_view message, std::string_view given,
                             const std::vector<std::string_view>& names);

// A few lines for a person at a terminal: format, status, tokens before and
// after, one line per transform and the warnings.
std::string human_summary(const CompressionReport& report);

// The version of the package this command was built from.
std::string_view version();

bool parse_u64(std::string_view text, unsigned long long& out);
bool parse_double(std::string_view text, double& out);

}  // namespace zx::cli
