// Aligned tables: in a block of lines whose columns line up with runs of
// spaces (ls -l, ps, dpkg -l, docker ps, kubectl get, df -h), each run of
// spaces between columns becomes one space. A note line before the block
// gives its row count and where each column stood,
//
//     ⟦table of 41 rows, column gaps folded to one space (layout 11 16r 22)⟧
//
// (a column that starts at code point 11, one that ends at 16, one that
// starts at 22), from which `unfold_columns` restores the block exactly.
// Leading indentation is never touched, and tabs stay tabs: only runs of the
// space character separate columns.
#pragma once

#include <string>
#include <string_view>

namespace zx::table_columns {

// The text with each aligned block worth folding (one whose folded gaps
// outnumber the tokens of its note) folded; a copy when none is, or when
// some line of the text is already framed like a note (between "⟦" and "⟧").
std::string fold_columns(std::string_view text);

// The text with every table note and its rows replaced by the rows as they
// were. Exact inverse of `fold_columns`; a text whose notes do not fit the
// rows after them comes back unchanged.
std::string unfold_columns(std::string_view text);

}  // namespace zx::table_columns
