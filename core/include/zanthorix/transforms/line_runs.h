// Runs of identical lines: a run becomes its line once, followed by a note
// line that names the run's length,
//
//     ⟦line above repeated 57 times in all⟧
//
// which `unfold_runs` turns back into the run. Lines are cut at line feeds; a
// carriage return before a line feed belongs to its line.
#pragma once

#include <string>
#include <string_view>

namespace zx::line_runs {

// The text with each run worth folding (one whose repeats take more bytes
// than its note) folded; a copy when none is, or when some line of the text
// already reads as a run note, so that decoding stays exact. Other note lines
// (a table's) are lines like any other.
std::string fold_runs(std::string_view text);

// The text with every run note after a line replaced by the repeats of that
// line. Exact inverse of `fold_runs`.
std::string unfold_runs(std::string_view text);

}  // namespace zx::line_runs
