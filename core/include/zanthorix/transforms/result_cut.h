// Cutting a tool result to a token ceiling. What stays is what a reader needs
// first; each omitted stretch becomes one note that says what it held and
// names the recall id it can be read back under:
//
//     ⟦lines 120-4081 omitted (3962 lines, 51230 tokens); zanthorix_recall id=3fa94c0e1b2d⟧
//
// in a text, and the same words as a string element in place of a stretch of
// array elements in JSON. Cutting only computes: the caller stores the parts
// and renders the plan with their ids. The same input always gives the same
// plan.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zanthorix/recall.h"
#include "zanthorix/token_estimator.h"

namespace zx::result_cut {

// The tokens a rendering costs where it will stand (e.g. as a JSON string
// literal in a request body).
using Counter = std::function<std::uint64_t(std::string_view)>;

// A piece of the cut result: kept bytes, or the note of an omitted part.
struct Piece {
  std::string kept;
  std::optional<std::size_t> part;  // index into Plan::parts
};

struct Plan {
  std::vector<Piece> pieces;
  std::vector<RecallPart> parts;           // the omitted bytes, in order
  std::vector<std::uint64_t> part_tokens;  // by part: the tokens its bytes hold
  std::vector<std::uint64_t> part_units;   // by part: its lines or elements
  bool json_notes = false;                 // notes stand as JSON string elements
  std::string_view unit;                   // "lines" or "elements"
  std::uint64_t kept_units = 0;
  std::uint64_t omitted_units = 0;
};

// The result with each part's note naming ids[part], or the part's
// shortest id (short_recall_id) where `ids` has none.
std::string render(const Plan& plan, std::span<const std::string> ids = {});

// True for a line that reports a failure: an error, a warning, a failed test,
// a traceback frame, an exception or a non-zero exit code.
bool is_signal_line(std::string_view line);

// Keeps the head, the tail and the signal lines between them, as many as fit
// under `ceiling` tokens by `count`. Lines framed like a note are never kept,
// so every note line in the result is one the cut wrote. The smallest plan is
// one note for the whole text, kept even when it does not fit.
Plan cut_text(std::string_view text, std::uint64_t ceiling, const Counter& count, const TokenEstimator& estimator);

// Keeps, within `ceiling`, the elements of the outermost arrays of two or more
// elements that the pruner ranks first (failure signals, unusual values, one
// of each shape); each run of dropped elements becomes a note. Empty when
// `json` is no JSON or even dropping every element does not fit.
std::optional<Plan> cut_json(std::string_view json, std::uint64_t ceiling, const Counter& count,
                             const TokenEstimator& estimator);

}  // namespace zx::result_cut
