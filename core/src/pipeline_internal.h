// The pieces of the pipeline driver (pipeline.cpp), open to its tests: the
// state carried from row to row, the steps between the original capture and
// the output encoding, and the records they make.
#pragma once

#include <cstdint>
#include <memory>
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

// The text a call works on: the caller's payload, borrowed, until a step
// makes text of its own. Borrowing spares a copy of every payload that
// redaction leaves as it is.
class WorkingText {
 public:
  WorkingText() = default;
  WorkingText(std::string owned) : owned_(std::move(owned)), is_owned_(true) {}
  WorkingText(const char* owned) : WorkingText(std::string(owned)) {}
  static WorkingText borrowed(std::string_view text) {
    WorkingText t;
    t.borrowed_ = text;
    return t;
  }

  std::string_view view() const { return is_owned_ ? std::string_view(owned_) : borrowed_; }
  operator std::string_view() const { return view(); }
  std::size_t size() const { return view().size(); }
  friend bool operator==(const WorkingText& a, std::string_view b) { return a.view() == b; }

  // The text as a string of its own (a copy only when still borrowed).
  std::string take() && { return is_owned_ ? std::move(owned_) : std::string(borrowed_); }

 private:
  std::string owned_;
  std::string_view borrowed_;
  bool is_owned_ = false;
};

// What the driver carries from row to row: the current text and its count, and
// the records and warnings so far, in the order they arose.
struct PipelineState {
  WorkingText text;
  std::uint64_t tokens = 0;
  std::vector<TransformReport> transforms;
  std::vector<Warning> warnings;
  // `text` is known to parse as JSON (it passed the payload check or a
  // transform's validity check), which lets cheaper checks stand in for a
  // re-parse where they prove the same answer.
  bool text_is_json = false;
  // The parsed value of `text`, once known: the JSON rows and their checks
  // share it, so that a call parses each text it makes once. Shared with the
  // lossy step's alternative, which starts from the same text.
  std::shared_ptr<const json::Value> doc;
};

// The parsed value of state.text, parsed now if it has not been; nullptr
// when the text is not JSON.
const json::Value* document_of(PipelineState& state);

// Everything after the original capture and before the output encoding:
// redaction, protected floor, the mode-table rows, the lossy step and the
// report with its sections. A payload of a JSON format must already have
// passed the JSON check of compress_with_estimator.
// `payload_doc`, when given, is the payload's parsed value.
Result<CompressionOutput> apply_transforms(const CompressionInput& input, const CompressionPolicy& policy,
                                           const TokenEstimator& estimator, std::uint64_t input_tokens,
                                           std::optional<std::uint64_t> target_tokens,
                                           std::optional<RetrievalReport>& retrieval_slot,
                                           std::shared_ptr<const json::Value> payload_doc = nullptr);

// Runs one row on state.text and records its outcome; adopts the output only
// when it saves tokens within the preset's cap and passes the safety checks.
// Never fails.
void run_transform_entry(const ModeEntry& row, Preset preset, TaskScope scope, InputFormat format,
                         const TokenEstimator& estimator, const std::vector<std::string>& protected_segments,
                         std::optional<std::uint64_t> target_tokens, PipelineState& state);

// What a row runs on: the text, and its parsed value when the text is JSON
// under a JSON format (nullptr otherwise).
struct RowInput {
  std::string_view text;
  const json::Value* doc = nullptr;
};

// A transform's outcome for a text: it does not apply, it gives the text back
// as it is (known without a copy of it), or it gives a text.
struct RowOutput {
  enum class Kind { NotApplicable, Unchanged, Text };
  Kind kind = Kind::NotApplicable;
  std::string text;  // for Text

  RowOutput() = default;
  RowOutput(std::string output) : kind(Kind::Text), text(std::move(output)) {}
  RowOutput(std::optional<std::string> output)
      : kind(output ? Kind::Text : Kind::NotApplicable), text(output ? std::move(*output) : std::string()) {}
  static RowOutput unchanged() {
    RowOutput r;
    r.kind = Kind::Unchanged;
    return r;
  }
};

// A transform's outcome for a text.
using TransformRunner = RowOutput (*)(TransformId id, const RowInput& input, TaskScope scope);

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
