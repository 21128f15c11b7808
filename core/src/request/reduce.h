// A tool result over the ceiling: cut to fit, with what the cut omits stored
// for recall.
#pragma once

#include <string_view>

#include "request/memo.h"
#include "zanthorix/request.h"
#include "zanthorix/token_estimator.h"

namespace zx::request {

inline constexpr std::string_view kResultCutId = "result_cut";

// Cuts `source` (the rendered, redacted text of the result `raw`) to
// options.max_result_tokens and stores the omitted parts, and the raw
// original when a store is named. On success the outcome's replacement is the
// cut text and its status "reduced"; when storing fails the outcome stays as
// it was, with the reason "store_failed": nothing is dropped that cannot be
// recalled.
void cut_to_ceiling(ResultOutcome& outcome, std::string_view raw, std::string_view source,
                    const RequestOptions& options, const TokenEstimator& estimator);

}  // namespace zx::request
