// "zanthorix decode", "zanthorix retrieve" and "zanthorix count".
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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
    "overrides a namespace carried by the marker. --store is a directory or a\n"
    "Redis URL (redis://[user:password@]host[:port][/db] or unix:///path.sock);\n"
    "it defaults to $ZANTHORIX_STORE, else the default directory.\n";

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

// ---- count ----

// A regular file's bytes, mapped read-only rather than copied: counting
// reads them once. Unmapped when destroyed.
class MappedFile {
 public:
  // The file at `path`, or an empty view (valid() false) when it cannot be
  // mapped: not a regular file, empty, or an error (the caller then reads it
  // the ordinary way, which reports errors).
  explicit MappedFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      void* at = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (at != MAP_FAILED) {
        data_ = static_cast<const char*>(at);
        size_ = static_cast<std::size_t>(st.st_size);
      }
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_) ::munmap(const_cast<char*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  bool valid() const { return data_ != nullptr; }
  std::string_view bytes() const { return {data_, size_}; }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

// Whether a byte `c` right after '\n' starts a new piece of the o200k_base
// pattern, whatever comes before the '\n' and after `c`:
//  - no alternative matches '\n' followed by anything but whitespace, '/' or
//    another '\r' or '\n': letters, digits and punctuation runs exclude
//    '\n'; the punctuation alternative may end in [\r\n/]*; the whitespace
//    ones take only whitespace. So the piece holding the '\n' ends before
//    the character at `c` when that character is neither whitespace nor '/'.
//  - the matches before the cut are the same whether the text goes on after
//    it or ends there: a match can reach the '\n' only in the punctuation
//    alternative's tail or through whitespace, and a run of whitespace that
//    holds a '\n' is taken by \s*[\r\n]+, which looks no further than the
//    '\n'; the pattern never looks behind, so the pieces after the cut do not
//    depend on what precedes it.
//  - no special token holds a '\n', and each piece is counted on its own.
// Invalid UTF-8 is counted as if each invalid sequence were U+FFFD, and the
// '\n' ends any sequence before it, so the replacement is the same on both
// sides of the cut too. Accepted: printable ASCII but '/', and the lead
// bytes of characters that are never whitespace (U+00C0 to U+07FF, U+4000
// to U+FFFF, and above U+FFFF; the other lead bytes also start U+0085,
// U+00A0, U+1680, U+2000 to U+205F or U+3000, which are).
bool starts_piece_after_newline(unsigned char c) {
  if (c < 0x80) return c > ' ' && c < 0x7F && c != '/';
  return (c >= 0xC3 && c <= 0xDF) || (c >= 0xE4 && c <= 0xF4);
}

// Whether the character that ends just before `at` (at > 0) is one that
// the pattern's \s does not match. Bytes that are not valid UTF-8 count as
// U+FFFD, which is no whitespace either; bytes that do not even have the
// shape of one character are refused, to be safe.
bool non_space_before(std::string_view text, std::size_t at) {
  std::size_t start = at - 1;
  while (start > 0 && at - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  const std::string_view c = text.substr(start, at - start);
  const auto lead = static_cast<unsigned char>(c[0]);
  if (lead < 0x80) return lead > ' ' && lead < 0x7F;
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length != c.size()) return false;
  // The characters of \s beyond ASCII: U+0085, U+00A0, U+1680, U+2000 to
  // U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
  static constexpr std::string_view kSpaces[] = {"\u0085", "\u00a0", "\u1680", "\u2028",
                                                 "\u2029", "\u202f", "\u205f", "\u3000"};
  for (std::string_view space : kSpaces) {
    if (c == space) return false;
  }
  return !(c.size() == 3 && c[0] == '\xE2' && c[1] == '\x80' && static_cast<unsigned char>(c[2]) <= 0x8A);
}

// Whether counts add up across a cut just before the ' ' at `at`, when the
// character before it is not whitespace:
//  - the piece holding that character ends before the ' ': no alternative
//    takes a space after other characters (letters, digits and punctuation
//    runs exclude it, and ' ?' stands only first; the whitespace ones take
//    only whitespace), so the text has a piece boundary there;
//  - the matches before the cut are the same whether the text goes on after
//    it or ends there: every alternative stops at a space after a character
//    other than whitespace just as at the end of the text (no lookahead or
//    backtracking there sees past it), and the pieces after the cut do not
//    depend on what precedes it.
// A space also ends any invalid UTF-8 sequence, and no special token holds one.
bool cut_before_space(std::string_view text, std::size_t at) { return at > 0 && non_space_before(text, at); }

// The first place at or after `from` where counts add up across a cut: just
// after a '\n' followed by a byte that starts a new piece, or just before a
// ' ' after a character other than whitespace; text.size() when there is none.
std::size_t next_count_cut(std::string_view text, std::size_t from) {
  auto find = [&](char c, std::size_t at) {
    const void* found = at < text.size() ? std::memchr(text.data() + at, c, text.size() - at) : nullptr;
    return found ? static_cast<std::size_t>(static_cast<const char*>(found) - text.data()) : text.size();
  };
  std::size_t newline = find('\n', from), space = find(' ', from);
  while (newline < text.size() || space < text.size()) {
    if (space < newline) {
      if (cut_before_space(text, space)) return space;
      space = find(' ', space + 1);
    } else {
      const std::size_t after = newline + 1;
      if (after < text.size() && starts_piece_after_newline(static_cast<unsigned char>(text[after]))) return after;
      newline = find('\n', after);
    }
  }
  return text.size();
}

// Below this many bytes a part is not worth a thread of its own.
constexpr std::size_t kMinPartBytes = 256 << 10;
constexpr unsigned kMaxThreads = 8;

// The count of `text`, on several threads when it is large: cut into about
// equal parts at places where counts add up, each part counted on a thread
// of its own (each thread has its own memos).
std::uint64_t count_on_threads(const TokenEstimator& estimator, std::string_view text) {
  const std::size_t by_size = text.size() / kMinPartBytes;
  const std::size_t threads =
      std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()), by_size, kMaxThreads});
  std::vector<std::size_t> cuts{0};
  for (std::size_t k = 1; k < threads; ++k) {
    const std::size_t cut = next_count_cut(text, std::max(cuts.back() + 1, text.size() / threads * k));
    if (cut >= text.size()) break;
    cuts.push_back(cut);
  }
  cuts.push_back(text.size());
  const std::size_t parts = cuts.size() - 1;
  auto part = [&](std::size_t i) { return text.substr(cuts[i], cuts[i + 1] - cuts[i]); };
  std::vector<std::uint64_t> counts(parts, 0);
  std::vector<std::thread> workers;
  std::size_t started = 1;
  for (; started < parts; ++started) {
    try {
      workers.emplace_back([&, started] { counts[started] = estimator.count_bytes(part(started)); });
    } catch (const std::system_error&) {
      break;  // no more threads: the rest is counted here
    }
  }
  counts[0] = estimator.count_bytes(part(0));
  for (std::size_t i = started; i < parts; ++i) counts[i] = estimator.count_bytes(part(i));
  for (std::thread& worker : workers) worker.join();
  std::uint64_t total = 0;
  for (const std::uint64_t count : counts) total += count;
  return total;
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
  if (found.status != LookupStatus::Found) return failed(lookup_failure_message(found, reference->hash, ns));
  std::string error;
  if (!write_bytes(std::nullopt, found.bytes, error)) return failed(error);
  return kExitOk;
}

int run_count(std::span<const std::string_view> argv) {
  SimpleArgs args;
  if (auto problem = parse_simple(argv, {}, 1, args)) return usage_error(*problem, kCountHelp);
  if (args.help) return help(kCountHelp);
  std::string error;
  const std::optional<std::string> path = first_or_stdin(args);
  std::optional<MappedFile> mapped;
  if (path && *path != "-") mapped.emplace(*path);
  std::optional<std::string> read;
  if (!mapped || !mapped->valid()) {
    read = read_payload(path, error);
    if (!read) return failed(error);
  }
  const std::string_view payload = read ? std::string_view(*read) : mapped->bytes();
  auto estimator = TiktokenEstimator::o200k_base();
  if (!estimator) return failed(estimator.error().message);
  const std::string line = std::to_string(count_on_threads(**estimator, payload)) + "\n";
  if (!write_bytes(std::nullopt, line, error)) return failed(error);
  return kExitOk;
}

}  // namespace zx::cli
