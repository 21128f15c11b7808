// The pipeline driver: runs one compression call from start to end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zanthorix/budget.h"
#include "zanthorix/errors.h"
#include "zanthorix/input.h"
#include "zanthorix/report.h"
#include "zanthorix/token_estimator.h"

namespace zx {

// Uses the shared estimator.
Result<CompressionOutput> compress(CompressionInput input, const CompressionPolicy& policy);

Result<CompressionOutput> compress_with_estimator(CompressionInput input, const CompressionPolicy& policy,
                                                  const TokenEstimator& estimator);

}  // namespace zx
