// Unknown names on the command line: the error lists the valid names and
// suggests the nearest one, so a typo costs one look rather than a manual.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "cli.h"
#include "zanthorix/input.h"
#include "zanthorix/modes.h"

namespace zx::cli {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // Cast to unsigned char first: tolower on a negative char, as bytes above 0x7F give, is
  // undefined.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Edit distance (insertions, deletions, substitutions), case-insensitive.
std::size_t distance(std::string_view a, std::string_view b) {
  // One row of the Levenshtein table: after step i, row[j] is the distance between the first i
  // characters of x and the first j of y, and diagonal holds the old row[j-1]; "balnced" against
  // "balanced" ends at 1.
  const std::string x = lower(a), y = lower(b);
  std::vector<std::size_t> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

template <typename Enum, int Count>
std::vector<std::string_view> enum_names() {
  std::vector<std::string_view> out;
  // Relies on the enum's values running from 0 to Count-1 with no gaps, each with a name_of.
  for (int i = 0; i < Count; ++i) out.push_back(name_of(static_cast<Enum>(i)));
  return out;
}

}  // namespace

std::string nearest_name(std::string_view given, const std::vector<std::string_view>& names) {
  std::string_view best;
  std::size_t best_distance = std::string_view::npos;
  for (std::string_view name : names) {
    const std::size_t d = distance(given, name);
    // Strict less-than: on a tie the earlier name in the list wins.
    if (d < best_distance) best = name, best_distance = d;
  }
  // Close enough to be a slip of the keyboard rather than another word.
  const std::size_t allowed = std::max<std::size_t>(2, best.size() / 3);
  // The allowance grows with the best name, max(2, 10/3 = 3) for "aggressive"; an empty list
  // leaves best_distance at npos and returns the empty string.
  return best_distance <= allowed ? std::string(best) : std::string();
}

std::string with_valid_names(std::string_view message, std::string_view given,
                             const std::vector<std::string_view>& names) {
  std::string out(message);
  out += "\n  valid names:";
  for (std::size_t i = 0; i < names.size(); ++i) {
    out += i == 0 ? " " : ", ";
    out += names[i];
  }
  if (const std::string near = nearest_name(given, names); !near.empty()) out += "\n  did you mean " + near + "?";
  return out;
}

std::vector<std::string_view> format_names() { return enum_names<InputFormat, kInputFormatCount>(); }
std::vector<std::string_view> preset_names() { return enum_names<Preset, kPresetCount>(); }
std::vector<std::string_view> task_scope_names() { return enum_names<TaskScope, kTaskScopeCount>(); }
std::vector<std::string_view> encoding_names() { return {"json", "toon"}; }
std::vector<std::string_view> decode_mode_names() { return {"auto", "json", "toon", "text"}; }

// The mode table's ids, then two ids added by hand; warn_unknown_ids checks --enable and --disable
// against this list.
std::vector<std::string_view> transform_ids() {
  std::vector<std::string_view> out;
  for (const ModeEntry& row : mode_table()) out.push_back(name_of(row.id));
  out.push_back("secret_redaction");
  out.push_back("json_prune");
  return out;
}

}  // namespace zx::cli
