// The pieces of the pipeline driver (pipeline.cpp), open to its tests: the
// state carried from row to row, the steps between the original capture and
// the output encoding, and the records they make.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zanthorix/budget.h"
#include "zanthorix/errors.h"
#include "zanthorix/input.h"
#include "zanthorix/json.h"
#include "zanthorix/modes.h"
#include "zanthorix/pipeline.h"
#include "zanthorix/report.h"
#include "zanthorix/token_estimator.h"

namespace zx {

// What the driver carries from row to row: the current text and its count, and
// the records and warnings so far, in the order they arose.
struct PipelineState {
  std::string text;
  std::uint64_t tokens = 0;
  std::vector<TransformReport> transforms;
  std::vector<Warning> warnings;
  // `text` is known to parse as JSON (it passed the payload check or a
  // transform's validity check), which lets cheaper checks stand in for a
  // re-parse where they prove the same answer.
  bool text_is_json = false;
};

// Everything after the original capture and before the output encoding:
// redaction, protected floor, the mode-table rows, the lossy step and the
// report with its sections. A payload of a JSON format must already have
// passed the JSON check of compress_with_estimator.
Result<CompressionOutput> apply_transforms(const CompressionInput& input, const CompressionPolicy& policy,
                                           const TokenEstimator& estimator, std::uint64_t input_tokens,
                                           std::optional<std::uint64_t> target_tokens,
                                           std::optional<RetrievalReport>& retrieval_slot);

// Runs one row on state.text and records its outcome; adopts the output only
// when it saves tokens within the preset's cap and passes the safety checks.
// Never fails.
void run_transform_entry(const ModeEntry& row, Preset preset, TaskScope scope, InputFormat format,
                         const TokenEstimator& estimator, const std::vector<std::string>& protected_segments,
                         std::optional<std::uint64_t> target_tokens, PipelineState& state);

// A transform's output for a text, or nothing when it does not apply.
using TransformRunner = std::optional<std::string> (*)(TransformId id, std::string_view text, TaskScope scope);

// run_transform_entry with the outputs taken from `run` in place of the
// transforms: how the tests put a faulty output through the checks.
void run_transform_entry_using(TransformRunner run, const ModeEntry& row, Preset preset, TaskScope scope,
                               InputFormat format, const TokenEstimator& estimator,
                               const std::vector<std::string>& protected_segments,
                               std::optional<std::uint64_t> target_tokens, PipelineState& state);

// The record of a transform that did not run.
TransformReport skipped_at(std::string_view id, std::string_view version, std::uint64_t tokens, SkippedReason reason);

// "{id} was rolled back: a safety invariant would have been violated".
Warning safety_downgrade_warning(std::string_view id);

// Array elements at every depth.
std::uint64_t count_array_items(const json::Value& value);
// Objects holding a "$zx_ref" member, at every depth.
std::uint64_t count_retrieval_markers(const json::Value& value);

}  // namespace zx
