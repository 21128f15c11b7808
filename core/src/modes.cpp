/*
 * Holds a fixed table of transform rows and builds from it the ordered list of rows to run for one
 * call. Each row has its scopes, input formats, two triples of settings, an id and an experimental
 * flag. pipeline_for walks the table in its written order, so rows come back in that order.
 * name_of supplies the string id that is matched against the caller's enabled and disabled lists.
 */
#include "zanthorix/modes.h"

#include <algorithm>

namespace zx {
namespace {

using F = InputFormat;
using S = TaskScope;

// kJsonFormats covers both chat formats and generic JSON; kGenericJson covers only generic JSON.
constexpr InputFormat kJsonFormats[] = {F::OpenaiJson, F::AnthropicJson, F::Json};
constexpr InputFormat kGenericJson[] = {F::Json};
constexpr InputFormat kChatFormats[] = {F::OpenaiJson, F::AnthropicJson};
constexpr InputFormat kTextFormats[] = {F::PlainText, F::CommandOutput};
constexpr InputFormat kDiffFormats[] = {F::PlainText, F::CommandOutput, F::GitDiff};

// A row that lists All matches any scope the call passes.
constexpr TaskScope kAllScopes[] = {S::All};
constexpr TaskScope kLogScopes[] = {S::General, S::ChangeSummary};
constexpr TaskScope kDiffScopes[] = {S::CodeReview, S::ChangeSummary};

// clang-format off
constexpr ModeEntry kTable[] = {
    {kTransformVersion, kAllScopes, kJsonFormats, {1.0, 1.0, 1.0}, TransformId::JsonMinify, {true, true, true}, false},
    {kTransformVersion, kAllScopes, kGenericJson, {0.0, 1.0, 1.0}, TransformId::JsonFieldFold, {false, true, true}, false},
    {kTransformVersion, kAllScopes, kGenericJson, {0.0, 1.0, 1.0}, TransformId::JsonValueDict, {false, true, true}, false},
    {kTransformVersion, kAllScopes, kChatFormats, {0.15, 0.3, 0.5}, TransformId::SchemaCompaction, {false, false, false}, false},
    {kTransformVersion, kAllScopes, kTextFormats, {0.0, 1.0, 1.0}, TransformId::LogFieldFold, {false, true, true}, false},
    {kTransformVersion, kLogScopes, kTextFormats, {0.0, 0.65, 0.75}, TransformId::LogCompaction, {false, false, false}, false},
    {kTransformVersion, kDiffScopes, kDiffFormats, {0.0, 0.6, 0.7}, TransformId::DiffCompaction, {false, false, false}, true},
};
// clang-format on

bool listed(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

template <class T>
bool holds(std::span<const T> items, T item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

}  // namespace

std::string_view name_of(TransformId id) {
  switch (id) {
    case TransformId::JsonMinify: return "json_minify";
    case TransformId::JsonFieldFold: return "json_field_fold";
    case TransformId::JsonValueDict: return "json_value_dict";
    case TransformId::SchemaCompaction: return "schema_compaction";
    case TransformId::LogFieldFold: return "log_field_fold";
    case TransformId::LogCompaction: return "log_compaction";
    case TransformId::DiffCompaction: return "diff_compaction";
  }
  // Reached only for a value outside the listed enumerators; it returns json_minify's name.
  return "json_minify";
}

std::span<const ModeEntry> mode_table() { return kTable; }

std::vector<const ModeEntry*> pipeline_for(Preset preset, TaskScope scope, const std::vector<std::string>& enabled,
                                           const std::vector<std::string>& disabled, bool allow_experimental,
                                           InputFormat format) {
  std::vector<const ModeEntry*> rows;
  for (const ModeEntry& row : kTable) {
    const std::string_view id = name_of(row.id);
    // An experimental row that is not on by default is switched on only by allow_experimental, and
    // listing it in enabled has no effect. Any other row is on when it is on by default for the
    // preset or is listed in enabled.
    const bool switched_on = row.on_by_default(preset) || (row.experimental ? allow_experimental : listed(enabled, id));
    // disabled overrides both, so disabling json_minify drops it even when it is on by default.
    if (!switched_on || listed(disabled, id)) continue;
    // The call's scope "all" is not a wildcard: it matches only rows listing "all".
    if (!holds(row.scopes, S::All) && !holds(row.scopes, scope)) continue;
    // For example, DiffCompaction is skipped for scope General. With CodeReview it still needs
    // plain text, command output or git diff.
    if (!holds(row.formats, format)) continue;
    rows.push_back(&row);
  }
  return rows;
}

}  // namespace zx
