// The lossy reduction step of the driver and the original-payload capture.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zanthorix/budget.h"
#include "zanthorix/errors.h"
#include "zanthorix/input.h"
#include "zanthorix/report.h"
#include "zanthorix/token_estimator.h"

namespace zx {

struct LossyStepOutcome {
  TransformReport record;  // the "json_prune" record
  bool adopted = false;
  std::string text;  // the pruned payload, when adopted
  std::uint64_t tokens = 0;
};

// Prunes `current` (T0 tokens) against the lossless alternative's TL tokens,
// stores the dropped originals and updates the retrieval report slot.
// Fails only with Internal errors.
Result<LossyStepOutcome> run_lossy_step(std::string_view current, std::uint64_t t0, std::uint64_t tl,
                                        InputFormat format, std::optional<std::uint64_t> target_tokens,
                                        const CompressionPolicy& policy, const TokenEstimator& estimator,
                                        const std::vector<std::string>& protected_segments,
                                        std::optional<RetrievalReport>& retrieval_slot);

// Stores the whole original payload when the policy asks for it (and the call
// is not a preview); the outcome as a retrieval report, or nothing when the
// capture does not run. Storage problems only show in the report; the one
// error is the interruption of a wait for the store's lock.
Result<std::optional<RetrievalReport>> capture_original(std::string_view payload, InputFormat format,
                                                        const CompressionPolicy& policy);

}  // namespace zx
