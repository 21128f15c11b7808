/*
 * Implements the ArgScanner declared in cli.h and two strict number parsers. The scanner walks
 * args_ with the index pos_: a caller loops on more(), uses at_option() and option_name() to pick
 * a case, then calls exactly one of take_flag, take_value or take_positional, each of which
 * advances pos_. The number parsers accept a text only when all of it is consumed.
 */
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "cli.h"

namespace zx::cli {

bool ArgScanner::more() {
  // Only the first "--" is consumed; once options_ended_ is set, a later "--" is returned as a
  // positional argument.
  if (!options_ended_ && pos_ < args_.size() && args_[pos_] == "--") {
    options_ended_ = true;
    ++pos_;
  }
  return pos_ < args_.size();
}

bool ArgScanner::at_option() const {
  if (pos_ >= args_.size() || options_ended_) return false;
  std::string_view a = args_[pos_];
  // A lone "-" is not an option, which lets it stand for stdin or stdout.
  return a.size() > 1 && a[0] == '-' && a != "--";
}

std::string_view ArgScanner::option_name() const {
  std::string_view a = args_[pos_];
  if (a.starts_with("--")) {
    if (std::size_t eq = a.find('='); eq != std::string_view::npos) return a.substr(0, eq);
  }
  return a;
}

bool ArgScanner::take_flag(std::string& error) {
  std::string_view a = args_[pos_];
  if (a.starts_with("--") && a.find('=') != std::string_view::npos) {
    error = "option " + std::string(option_name()) + " takes no value";
    return false;
  }
  ++pos_;
  return true;
}

std::optional<std::string> ArgScanner::take_value(std::string& error) {
  std::string_view a = args_[pos_];
  const std::string name(option_name());
  ++pos_;
  // A longer argument than its name means "--name=VALUE": the name and '=' are skipped, so
  // "--out=x" gives "x" and "--out=" gives an empty value.
  if (a.size() > name.size()) return std::string(a.substr(name.size() + 1));
  if (pos_ >= args_.size()) {
    error = "option " + name + " needs a value";
    return std::nullopt;
  }
  return std::string(args_[pos_++]);
}

std::string ArgScanner::take_positional() { return std::string(args_[pos_++]); }

bool parse_u64(std::string_view text, unsigned long long& out) {
  // Requiring a leading digit refuses "+5", "-1" and " 5"; the check on ptr refuses trailing text,
  // and an overflow makes ec non-zero.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

bool parse_double(std::string_view text, double& out) {
  // strtod skips leading whitespace, so it is refused here; the copy supplies the terminating NUL
  // that strtod needs, and the ERANGE check rejects overflow and underflow.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  const std::string s(text);
  char* end = nullptr;
  errno = 0;
  out = std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size() && errno != ERANGE;
}

}  // namespace zx::cli
