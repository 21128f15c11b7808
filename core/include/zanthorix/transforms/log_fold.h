// "log_field_fold": lines fold into templates with variable fields, under the
// first line "__zx_logfold1__".
#pragma once

#include <string>
#include <string_view>

namespace zx::log_fold {

inline constexpr std::string_view kMarkerLine = "__zx_logfold1__";

// The folded text, or a copy of `text` when folding does not apply.
std::string fold_log(std::string_view text);
// The unfolded text of a well-formed folded text, otherwise a copy of `text`.
std::string unfold_log(std::string_view text);
bool round_trips(std::string_view unfolded, std::string_view folded);

}  // namespace zx::log_fold
