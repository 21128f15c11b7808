// Log field fold: every number of a line is replaced by a NUL placeholder;
// the distinct line shapes (templates) are written once as a JSON array, and
// each line becomes its template index followed by its numbers:
//
//   __zx_logfold1__
//   ["req \u0000 ok\n","boot\n"]
//   0 17
//   0 18
//   1
//
// A number is a match of 0x[0-9a-fA-F]+|[0-9]+ (ASCII only), found leftmost
// first: at the first ASCII digit, "0x" followed by a hex digit starts a hex
// literal that takes every hex digit after it; anything else starts a run of
// decimal digits. Lines keep their line feeds (and carriage returns), inside
// the templates, so unfolding restores the text byte for byte.
#include "zanthorix/transforms/log_fold.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "transforms/matchers.h"
#include "zanthorix/json.h"
#include "zanthorix/text.h"

namespace zx::log_fold {
namespace {

using textmatch::ByteClass;

constexpr ByteClass kDigit("0-9");
constexpr ByteClass kHexDigit("0-9a-fA-F");
constexpr char kPlaceholder = '\0';
constexpr std::size_t kMinLines = 3;

// End of the number that starts at the ASCII digit s[pos].
std::size_t number_end(std::string_view s, std::size_t pos) {
  if (s[pos] == '0' && textmatch::byte_at(s, pos + 1, 'x') && pos + 2 < s.size() && kHexDigit(s[pos + 2]))
    return textmatch::run_end(s, pos + 2, kHexDigit);
  return textmatch::run_end(s, pos, kDigit);
}

std::size_t next_digit(std::string_view s, std::size_t pos) {
  while (pos < s.size() && !kDigit(s[pos])) ++pos;
  return pos;
}

void append_decimal(std::string& out, std::uint64_t n) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

// Template list in order of first appearance, with a map back to the index.
// Templates live in a deque so that the map's keys stay valid as it grows.
class TemplateTable {
 public:
  std::uint64_t index_of(const std::string& shape) {
    auto it = index_.find(shape);
    if (it != index_.end()) return it->second;
    const std::string& stored = templates_.emplace_back(shape);
    std::uint64_t index = templates_.size() - 1;
    index_.emplace(std::string_view(stored), index);
    return index;
  }
  std::size_t size() const { return templates_.size(); }
  void write_json(std::string& out) const {
    out += '[';
    bool first = true;
    for (const auto& t : templates_) {
      if (!first) out += ',';
      first = false;
      json::write_string(t, out);
    }
    out += ']';
  }

 private:
  std::deque<std::string> templates_;
  std::unordered_map<std::string_view, std::uint64_t> index_;
};

// A record's template index: at least one ASCII digit, optionally after a
// '+', within 64 bits.
std::optional<std::uint64_t> parse_index(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || textmatch::run_end(s, 0, kDigit) != s.size()) return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

// A template cut at its placeholders: variables go between the parts.
std::vector<std::string_view> split_at_placeholders(std::string_view t) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  for (;;) {
    std::size_t nul = t.find(kPlaceholder, pos);
    if (nul == std::string_view::npos) break;
    parts.push_back(t.substr(pos, nul - pos));
    pos = nul + 1;
  }
  parts.push_back(t.substr(pos));
  return parts;
}

// Appends the line of one record, or returns false when the record is not
// well formed for the template list.
bool unfold_record(std::string_view record, const std::vector<std::vector<std::string_view>>& templates,
                   std::string& out) {
  std::size_t space = record.find(' ');
  auto index = parse_index(record.substr(0, space));
  if (!index || *index >= templates.size()) return false;
  const auto& parts = templates[*index];
  out += parts[0];
  std::size_t pos = space;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (pos == std::string_view::npos) return false;  // too few variables
    std::size_t next = record.find(' ', pos + 1);
    out += record.substr(pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1);
    out += parts[i];
    pos = next;
  }
  return pos == std::string_view::npos;  // otherwise too many variables
}

}  // namespace

std::string fold_log(std::string_view text) {
  if (text.empty()) return {};
  if (std::memchr(text.data(), kPlaceholder, text.size())) return std::string(text);

  TemplateTable table;
  std::string records;  // "\n{index}( {variable})*" per line
  records.reserve(text.size() / 2 + 16);
  std::string shape;
  std::string variables;  // " {variable}" for each variable of the current line
  std::size_t lines = 0;
  textmatch::for_each_line_keeping_newline(text, [&](std::string_view line) {
    ++lines;
    shape.clear();
    variables.clear();
    std::size_t pos = 0;
    for (;;) {
      std::size_t start = next_digit(line, pos);
      shape.append(line, pos, start - pos);
      if (start == line.size()) break;
      std::size_t end = number_end(line, start);
      shape += kPlaceholder;
      variables += ' ';
      variables.append(line, start, end - start);
      pos = end;
    }
    records += '\n';
    append_decimal(records, table.index_of(shape));
    records += variables;
  });
  if (lines < kMinLines || table.size() >= lines) return std::string(text);

  std::string out;
  out.reserve(std::max<std::size_t>(text.size() / 2, kMarkerLine.size()));
  out += kMarkerLine;
  out += '\n';
  table.write_json(out);
  out += records;
  return out;
}

std::string unfold_log(std::string_view text) {
  std::size_t first_nl = text.find('\n');
  if (first_nl == std::string_view::npos || text.substr(0, first_nl) != kMarkerLine) return std::string(text);
  std::size_t array_end = text.find('\n', first_nl + 1);
  auto parsed = json::parse(text.substr(first_nl + 1, array_end == std::string_view::npos
                                                          ? std::string_view::npos
                                                          : array_end - first_nl - 1));
  if (!parsed || !parsed->is_array()) return std::string(text);
  std::vector<std::vector<std::string_view>> templates;
  templates.reserve(parsed->as_array().size());
  for (const auto& t : parsed->as_array()) {
    if (!t.is_string()) return std::string(text);
    templates.push_back(split_at_placeholders(t.as_string()));
  }
  if (array_end == std::string_view::npos) return {};

  std::string out;
  out.reserve(2 * text.size());
  std::size_t pos = array_end + 1;
  for (;;) {
    std::size_t nl = text.find('\n', pos);
    std::string_view record = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!unfold_record(record, templates, out)) return std::string(text);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

bool round_trips(std::string_view unfolded, std::string_view folded) {
  return is_valid_utf8(unfolded) && is_valid_utf8(folded) && unfold_log(folded) == unfolded;
}

}  // namespace zx::log_fold
