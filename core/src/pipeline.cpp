// The pipeline driver.
//
// Counting dominates the cost of a call with the exact estimator, so a count
// is reused wherever the text it would count is byte-identical to one already
// counted: the redacted text when redaction changed nothing, a transform
// output equal to its input, and the current output at the TOON step. Every
// reported figure is the same as if it had been counted again. In the same
// spirit the key-order check, which parses both texts, is answered by a single
// scan when the output is exactly its known-valid input minus white space.
//
// A JSON text is parsed once per call: the payload check's parse serves the
// JSON rows, each row's check parses the row's output once and compares it
// with the value already in hand, and an adopted output's parse serves the
// rows after it. The payload itself is borrowed, never copied, until a step
// makes text of its own.
#include "zanthorix/pipeline.h"

#include "pipeline_internal.h"
#include "safety_internal.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "zanthorix/codec.h"
#include "zanthorix/json.h"
#include "zanthorix/lossy.h"
#include "zanthorix/safety.h"
#include "zanthorix/text.h"
#include "zanthorix/transforms/diff.h"
#include "zanthorix/transforms/json_dict.h"
#include "zanthorix/transforms/json_fold.h"
#include "zanthorix/transforms/json_minify.h"
#include "zanthorix/transforms/log_fold.h"
#include "zanthorix/transforms/logs.h"
#include "zanthorix/transforms/redaction.h"
#include "zanthorix/transforms/schema.h"

namespace zx {
namespace {

constexpr std::string_view kRedactionId = "secret_redaction";

TransformReport record(std::string_view id, std::uint64_t before, std::uint64_t after, TransformStatus status) {
  TransformReport r;
  r.id = std::string(id);
  r.version = std::string(kTransformVersion);
  r.tokens_before = before;
  r.tokens_after = after;
  r.saved_tokens = saved(before, after);
  r.savings_ratio = savings_ratio(before, after);
  r.status = status;
  return r;
}

Warning call_warning(WarningCode code, Severity severity, std::optional<std::string> transform, std::string message) {
  return Warning{code, severity, std::move(transform), std::move(message)};
}

Warning heuristic_warning() {
  return call_warning(WarningCode::HeuristicBudgetUsed, Severity::Info, std::nullopt,
                      "token counts are heuristic estimates (~bytes/4), not exact");
}

Warning redaction_warning() {
  return call_warning(WarningCode::UnredactedContentPossible, Severity::Info, std::string(kRedactionId),
                      "redaction is best-effort; it is not a guarantee that no secret survives");
}

Warning unreachable_warning(std::uint64_t target, std::uint64_t floor) {
  return call_warning(WarningCode::UnreachableTarget, Severity::Warn, std::nullopt,
                      "target " + std::to_string(target) + " tokens is below the protected floor of " +
                          std::to_string(floor) + " tokens");
}

bool is_text_transform(TransformId id) {
  return id == TransformId::LogFieldFold || id == TransformId::LogCompaction || id == TransformId::DiffCompaction;
}

// A folded log collapsed by log compaction could no longer be unfolded, and no
// check would notice; folded text is therefore out of log compaction's reach.
bool is_folded_log(std::string_view text) {
  return text.size() > log_fold::kMarkerLine.size() && text.starts_with(log_fold::kMarkerLine) &&
         text[log_fold::kMarkerLine.size()] == '\n';
}

// The JSON rows that work from the parsed text when it is at hand; nothing
// for the others.
std::optional<RowOutput> run_on_document(TransformId id, std::string_view text, const json::Value& doc) {
  auto text_or_unchanged = [](std::optional<std::string> output) {
    return output ? RowOutput(std::move(output)) : RowOutput::unchanged();
  };
  switch (id) {
    case TransformId::JsonMinify: return RowOutput(json_minify::minify_valid_json(text));
    case TransformId::JsonFieldFold: return text_or_unchanged(json_fold::fold_document(doc, text));
    case TransformId::JsonValueDict: return text_or_unchanged(json_dict::dict_document(doc, text.size()));
    default: return std::nullopt;
  }
}

// The transform's output for a text, or nothing when it does not apply.
std::optional<std::string> run_on_text(TransformId id, std::string_view text, TaskScope scope) {
  if (is_text_transform(id) && !is_valid_utf8(text)) return std::nullopt;
  auto value_or_nothing = [](auto result) -> std::optional<std::string> {
    if (!result) return std::nullopt;
    return std::move(*result);
  };
  switch (id) {
    case TransformId::JsonMinify: return value_or_nothing(json_minify::minify_json(text));
    case TransformId::JsonFieldFold: return value_or_nothing(json_fold::fold_json(text));
    case TransformId::JsonValueDict: return value_or_nothing(json_dict::dict_json(text));
    case TransformId::SchemaCompaction: return value_or_nothing(schema::compact_schema(text, 1));
    case TransformId::LogFieldFold: return log_fold::fold_log(text);
    case TransformId::LogCompaction:
      if (is_folded_log(text)) return std::nullopt;
      return logs::compact(text, false);
    case TransformId::DiffCompaction: return diff::compact_diff(text, scope != TaskScope::ChangeSummary);
  }
  return std::nullopt;
}

// The transform's outcome for this text.
RowOutput run_transform(TransformId id, const RowInput& input, TaskScope scope) {
  if (input.doc != nullptr) {
    if (auto output = run_on_document(id, input.text, *input.doc)) return std::move(*output);
  }
  return run_on_text(id, input.text, scope);
}

bool is_json_row(TransformId id) {
  return id == TransformId::JsonMinify || id == TransformId::JsonFieldFold || id == TransformId::JsonValueDict ||
         id == TransformId::SchemaCompaction;
}

// Whether `after` parses and, through `decodes_to`, decodes back to the
// value of the text before it; on success its parsed value goes to
// `after_doc`, the value of the text the row leaves. For the rows whose
// output decodes to the value before them (field folding, the dictionary).
//
// On a large text it holds one parsed value at a time where it can: the
// value before is freed first (when nothing else holds it), and the output's
// value is matched, decoded, against the text before, whose compact form it
// is in the usual case. Only when they differ in form (another key order,
// another spelling of a number) is the text before parsed again to compare
// values; the answer is the same either way. A smaller text keeps its value:
// comparing values is quicker than matching text, and no parse is repeated.
constexpr std::size_t kOneValueAtATimeFrom = std::size_t{512} << 10;
template <class DecodesTo, class DecodesCompactlyAs>
bool decodes_back(PipelineState& before, std::string_view after, DecodesTo decodes_to,
                  DecodesCompactlyAs decodes_compactly_as, std::shared_ptr<const json::Value>& after_doc) {
  if (before.text.size() >= kOneValueAtATimeFrom && before.doc.use_count() == 1) before.doc.reset();
  auto parsed = json::parse(after);
  if (!parsed) return false;
  if (before.doc) {
    if (!decodes_to(*parsed, *before.doc)) return false;
  } else if (!decodes_compactly_as(*parsed, before.text)) {
    const json::Value* original = document_of(before);
    if (original == nullptr || !decodes_to(*parsed, *original)) return false;
  }
  after_doc = std::make_shared<const json::Value>(std::move(*parsed));
  return true;
}

// The row's checks of `after` against the current text. `after_doc`
// receives the parsed value of `after` when the checks learn it.
bool passes_safety_checks(TransformId id, InputFormat format, PipelineState& before, std::string_view after,
                          const std::vector<std::string>& protected_segments,
                          std::shared_ptr<const json::Value>& after_doc) {
  bool ok = true;
  switch (id) {
    case TransformId::JsonMinify:
    case TransformId::SchemaCompaction:
      if (!is_json_format(format)) break;
      if (before.text_is_json && is_whitespace_stripped(before.text, after)) {
        after_doc = before.doc;  // the same tokens: the same value
      } else {
        ok = json_key_order_preserved(before.text, after);
      }
      break;
    case TransformId::JsonFieldFold:
      ok = decodes_back(before, after, json_fold::unfolds_to, json_fold::unfolds_compactly_as, after_doc);
      break;
    case TransformId::JsonValueDict:
      ok = decodes_back(before, after, json_dict::restores_to, json_dict::restores_compactly_as, after_doc);
      break;
    case TransformId::LogFieldFold: ok = log_fold::round_trips(before.text, after); break;
    case TransformId::LogCompaction:
    case TransformId::DiffCompaction: break;
  }
  return ok && protected_segments_present(protected_segments, after);
}

void count_items(const json::Value& value, std::uint64_t& items, std::uint64_t& markers) {
  if (value.is_array()) {
    items += value.as_array().size();
    for (const auto& element : value.as_array()) count_items(element, items, markers);
  } else if (value.is_object()) {
    if (value.as_object().contains("$zx_ref")) ++markers;
    for (const auto& member : value.as_object()) count_items(member.value, items, markers);
  }
}

PruningReport pruning_section(std::string_view text, bool applied, const CompressionPolicy& policy) {
  PruningReport p;
  if (auto doc = json::parse(text)) {
    p.pruned_items = count_retrieval_markers(*doc);
    p.candidate_items = count_array_items(*doc);
  }
  p.retained_items = saved(p.candidate_items, p.pruned_items);
  p.evidence_refs = policy.preview ? 0 : p.pruned_items;
  p.requested = true;
  p.applied = applied;
  p.preview = policy.preview;
  p.preserve_paths = policy.preserve_paths;
  return p;
}

QualityReport unvalidated_quality(TaskScope scope) {
  QualityReport q;
  q.eval_profile_id = "unvalidated";
  q.task_scope = std::string(name_of(scope));
  q.gate_passed = false;
  return q;
}

CompressionOutput finish(const CompressionInput& input, const CompressionPolicy& policy, EstimatorInfo info,
                         std::uint64_t input_tokens, PipelineState state, std::uint64_t floor,
                         std::optional<std::uint64_t> target_tokens, std::optional<RetrievalReport>& retrieval_slot) {
  const bool unchanged = state.text == input.payload;
  state.doc.reset();
  CompressionReport report = CompressionReport::make(
      input_tokens, state.tokens, std::move(info), unchanged ? Status::Passthrough : Status::Compressed,
      std::string(name_of(policy.preset)), std::string(name_of(input.format)), std::string(name_of(policy.task_scope)),
      std::move(state.transforms), std::move(state.warnings));
  report.budget = BudgetReport{budget_status(target_tokens, floor, state.tokens), target_tokens, floor, state.tokens};
  report.retrieval = retrieval_slot;
  return CompressionOutput{std::move(report), std::move(state.text).take()};
}

// Runs the deferred rows on a copy of the first-pass text, lets the lossy
// step compete against that lossless alternative, and keeps the winner.
Result<bool> run_lossy_branch(const CompressionInput& input, const CompressionPolicy& policy,
                              const TokenEstimator& estimator, const std::vector<const ModeEntry*>& deferred,
                              const std::vector<std::string>& segments, std::optional<std::uint64_t> target_tokens,
                              std::optional<RetrievalReport>& retrieval_slot, PipelineState& state) {
  PipelineState alternative{state.text, state.tokens, {}, {}, state.text_is_json, state.doc};
  for (const ModeEntry* row : deferred)
    run_transform_entry(*row, policy.preset, policy.task_scope, input.format, estimator, segments, target_tokens,
                        alternative);
  auto outcome = run_lossy_step(state.text, state.tokens, alternative.tokens, input.format, target_tokens, policy,
                                estimator, segments, retrieval_slot);
  if (!outcome) return fail(std::move(outcome.error()));
  state.transforms.push_back(std::move(outcome->record));
  if (outcome->adopted) {
    state.text = std::move(outcome->text);
    state.tokens = outcome->tokens;
    state.text_is_json = false;
    state.doc.reset();
    for (const ModeEntry* row : deferred)
      state.transforms.push_back(
          skipped_at(name_of(row->id), row->version, state.tokens, SkippedReason::IncompatibleWithLossy));
    return true;
  }
  state.text = std::move(alternative.text);
  state.tokens = alternative.tokens;
  state.text_is_json = alternative.text_is_json;
  state.doc = std::move(alternative.doc);
  std::ranges::move(alternative.transforms, std::back_inserter(state.transforms));
  std::ranges::move(alternative.warnings, std::back_inserter(state.warnings));
  return false;
}

// The TOON output step: the payload becomes the TOON text even when larger.
Result<void> encode_output_as_toon(CompressionOutput& out, const TokenEstimator& estimator) {
  // The current output's count is already the report's compressed_tokens.
  const std::uint64_t tokens_before = out.report.compressed_tokens;
  auto toon = encode_toon(out.payload);
  if (!toon) return fail(std::move(toon.error()));
  const std::uint64_t tokens_after = estimator.count_bytes(*toon);
  const std::int64_t delta = static_cast<std::int64_t>(tokens_after) - static_cast<std::int64_t>(tokens_before);
  EncodingReport encoding{"toon", "4.1", true, tokens_before, tokens_after, delta, {}};
  if (delta > 0) {
    Warning w = call_warning(WarningCode::OutputEncodingIncreased, Severity::Warn, std::nullopt,
                             "explicit TOON encoding increased output by " + std::to_string(delta) + " tokens");
    encoding.warnings.push_back(w);
    out.report.warnings.push_back(std::move(w));
  }
  out.payload = std::move(*toon);
  out.report.output_encoding = "toon";
  out.report.set_compressed_tokens(tokens_after);
  out.report.encoding = std::move(encoding);
  return {};
}

}  // namespace

const json::Value* document_of(PipelineState& state) {
  if (!state.doc) {
    auto parsed = json::parse(state.text);
    if (!parsed) return nullptr;
    state.doc = std::make_shared<const json::Value>(std::move(*parsed));
  }
  return state.doc.get();
}

TransformReport skipped_at(std::string_view id, std::string_view version, std::uint64_t tokens, SkippedReason reason) {
  TransformReport r = record(id, tokens, tokens, TransformStatus::Skipped);
  r.version = std::string(version);
  r.skipped_reason = reason;
  return r;
}

Warning safety_downgrade_warning(std::string_view id) {
  return call_warning(WarningCode::SafetyDowngrade, Severity::Warn, std::string(id),
                      std::string(id) + " was rolled back: a safety invariant would have been violated");
}

std::uint64_t count_array_items(const json::Value& value) {
  std::uint64_t items = 0, markers = 0;
  count_items(value, items, markers);
  return items;
}

std::uint64_t count_retrieval_markers(const json::Value& value) {
  std::uint64_t items = 0, markers = 0;
  count_items(value, items, markers);
  return markers;
}

void run_transform_entry(const ModeEntry& row, Preset preset, TaskScope scope, InputFormat format,
                         const TokenEstimator& estimator, const std::vector<std::string>& protected_segments,
                         std::optional<std::uint64_t> target_tokens, PipelineState& state) {
  run_transform_entry_using(run_transform, row, preset, scope, format, estimator, protected_segments, target_tokens,
                            state);
}

void run_transform_entry_using(TransformRunner run, const ModeEntry& row, Preset preset, TaskScope scope,
                               InputFormat format, const TokenEstimator& estimator,
                               const std::vector<std::string>& protected_segments,
                               std::optional<std::uint64_t> target_tokens, PipelineState& state) {
  const std::string_view id = name_of(row.id);
  const std::uint64_t m = state.tokens;
  if (target_tokens && m <= *target_tokens) {
    state.transforms.push_back(skipped_at(id, row.version, m, SkippedReason::TargetAlreadyMet));
    return;
  }
  // The JSON rows under a JSON format work from the parsed text.
  RowInput row_input{state.text, nullptr};
  if (is_json_format(format) && is_json_row(row.id) && state.text_is_json) row_input.doc = document_of(state);
  RowOutput output = run(row.id, row_input, scope);
  if (output.kind == RowOutput::Kind::NotApplicable) {
    state.transforms.push_back(skipped_at(id, row.version, m, SkippedReason::NotApplicableToFormat));
    return;
  }
  const bool unchanged = output.kind == RowOutput::Kind::Unchanged || output.text == state.text;
  const std::uint64_t w = unchanged ? m : estimator.count_bytes(output.text);
  if (w > m) {
    state.transforms.push_back(skipped_at(id, row.version, m, SkippedReason::WouldIncreaseTokens));
    return;
  }
  if (w == m) {
    state.transforms.push_back(record(id, m, m, TransformStatus::NoOp));
    return;
  }
  const double saving = 1.0 - static_cast<double>(w) / static_cast<double>(std::max<std::uint64_t>(m, 1));
  if (saving > row.cap(preset)) {
    state.transforms.push_back(skipped_at(id, row.version, m, SkippedReason::NotEnabledInMode));
    return;
  }
  std::shared_ptr<const json::Value> output_doc;
  if (!passes_safety_checks(row.id, format, state, output.text, protected_segments, output_doc)) {
    state.transforms.push_back(record(id, m, m, TransformStatus::RolledBack));
    state.warnings.push_back(safety_downgrade_warning(id));
    return;
  }
  state.text = std::move(output.text);
  state.tokens = w;
  // Every JSON row's output passed a validity check under a JSON format.
  state.text_is_json = is_json_format(format) && is_json_row(row.id);
  state.doc = state.text_is_json ? std::move(output_doc) : nullptr;
  state.transforms.push_back(record(id, m, w, TransformStatus::Applied));
}

Result<CompressionOutput> apply_transforms(const CompressionInput& input, const CompressionPolicy& policy,
                                           const TokenEstimator& estimator, std::uint64_t input_tokens,
                                           std::optional<std::uint64_t> target_tokens,
                                           std::optional<RetrievalReport>& retrieval_slot,
                                           std::shared_ptr<const json::Value> payload_doc) {
  EstimatorInfo info = estimator.info();
  PipelineState state;
  if (!info.is_exact) state.warnings.push_back(heuristic_warning());

  // When redaction leaves the payload as it is, the payload is the text,
  // borrowed.
  redaction::Redacted redacted{};
  const bool changed = redaction::redact_if_changed(
      input.payload, is_json_format(input.format) ? redaction::Syntax::json : redaction::Syntax::text, redacted);
  const std::uint64_t redacted_tokens = changed ? estimator.count_bytes(redacted.text) : input_tokens;
  state.warnings.push_back(redaction_warning());
  state.transforms.push_back(record(kRedactionId, input_tokens, redacted_tokens,
                                    redacted.replacements > 0 ? TransformStatus::Applied : TransformStatus::NoOp));
  state.text = changed ? WorkingText(std::move(redacted.text)) : WorkingText::borrowed(input.payload);
  state.tokens = redacted_tokens;

  // The payload check has parsed the raw payload; redaction may have changed it.
  state.text_is_json = is_json_format(input.format) && !changed;
  if (state.text_is_json) state.doc = std::move(payload_doc);

  const std::vector<std::string> segments = protected_segments(state.text, input.format, policy, state.doc.get());
  const std::uint64_t floor = protected_floor(segments, estimator);

  if (target_tokens && *target_tokens < floor) {
    state.warnings.push_back(unreachable_warning(*target_tokens, floor));
    return finish(input, policy, std::move(info), input_tokens, std::move(state), floor, target_tokens, retrieval_slot);
  }

  std::vector<const ModeEntry*> deferred;
  for (const ModeEntry* row : pipeline_for(policy.preset, policy.task_scope, policy.enabled, policy.disabled,
                                           policy.allow_experimental, input.format)) {
    if (policy.lossy && (row->id == TransformId::JsonFieldFold || row->id == TransformId::JsonValueDict)) {
      deferred.push_back(row);
      continue;
    }
    run_transform_entry(*row, policy.preset, policy.task_scope, input.format, estimator, segments, target_tokens,
                        state);
  }

  bool pruning_adopted = false;
  if (policy.lossy) {
    auto adopted = run_lossy_branch(input, policy, estimator, deferred, segments, target_tokens, retrieval_slot, state);
    if (!adopted) return fail(std::move(adopted.error()));
    pruning_adopted = *adopted;
  }

  CompressionOutput out =
      finish(input, policy, std::move(info), input_tokens, std::move(state), floor, target_tokens, retrieval_slot);
  if (pruning_adopted) out.report.quality = unvalidated_quality(policy.task_scope);
  if (policy.lossy) out.report.pruning = pruning_section(out.payload, pruning_adopted, policy);
  return out;
}

Result<CompressionOutput> compress_with_estimator(CompressionInput input, const CompressionPolicy& policy,
                                                  const TokenEstimator& estimator) {
  if (auto valid = policy.validate(); !valid) return fail(std::move(valid.error()));
  // The payload's parsed value serves the JSON rows too.
  std::shared_ptr<const json::Value> payload_doc;
  if (is_json_format(input.format)) {
    auto parsed = json::parse(input.payload);
    if (!parsed) return fail(ZanthorixError::invalid_input("invalid JSON: " + parsed.error().to_string()));
    payload_doc = std::make_shared<const json::Value>(std::move(*parsed));
  }
  const std::uint64_t input_tokens = estimator.count_bytes(input.payload);
  auto captured = capture_original(input.payload, input.format, policy);
  if (!captured) return fail(std::move(captured.error()));
  std::optional<RetrievalReport> retrieval_slot = std::move(*captured);

  auto out = apply_transforms(input, policy, estimator, input_tokens, policy.target_tokens, retrieval_slot,
                              std::move(payload_doc));
  if (!out) return out;

  if (policy.encoding == Encoding::Json) {
    out->report.output_encoding = input.format == InputFormat::Json ? "json" : "native";
    return out;
  }
  if (input.format != InputFormat::Json)
    return fail(ZanthorixError::invalid_input("TOON encoding is only valid for generic JSON input"));
  if (auto encoded = encode_output_as_toon(*out, estimator); !encoded) return fail(std::move(encoded.error()));
  return out;
}

Result<CompressionOutput> compress(CompressionInput input, const CompressionPolicy& policy) {
  return compress_with_estimator(std::move(input), policy, shared_estimator());
}

}  // namespace zx
