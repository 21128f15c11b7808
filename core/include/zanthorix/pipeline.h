// The pipeline driver: runs one compression call from start to end.
//
// A call validates the policy, checks JSON payloads, optionally stores the
// original, redacts secrets, computes the protected floor, runs the mode-table
// rows under the never-worse rule, the preset's savings caps and the safety
// checks, hands generic JSON to the lossy step when asked, builds the report,
// and last re-encodes the output as TOON when asked.
#pragma once

#include "zanthorix/budget.h"
#include "zanthorix/errors.h"
#include "zanthorix/input.h"
#include "zanthorix/modes.h"
#include "zanthorix/report.h"
#include "zanthorix/token_estimator.h"

namespace zx {

// Uses the shared estimator.
Result<CompressionOutput> compress(CompressionInput input, const CompressionPolicy& policy);

Result<CompressionOutput> compress_with_estimator(CompressionInput input, const CompressionPolicy& policy,
                                                  const TokenEstimator& estimator);

}  // namespace zx
