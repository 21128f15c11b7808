// The compression report: construction, savings formulas and the JSON form.
#include "zanthorix/report.h"

#include <cmath>

#include "zanthorix/budget.h"

namespace zx {

// Maps each enumerator to its snake_case JSON string. The return after the switch covers a value
// outside the listed enumerators and reports not_requested.
std::string_view name_of(BudgetStatus v) {
  switch (v) {
    case BudgetStatus::NotRequested: return "not_requested";
    case BudgetStatus::Met: return "met";
    case BudgetStatus::BestEffort: return "best_effort";
    case BudgetStatus::Unreachable: return "unreachable";
  }
  return "not_requested";
}

// Follows the same scheme as the other name_of overloads: a value outside the switch reads as
// no_op.
std::string_view name_of(TransformStatus v) {
  switch (v) {
    case TransformStatus::Applied: return "applied";
    case TransformStatus::NoOp: return "no_op";
    case TransformStatus::Skipped: return "skipped";
    case TransformStatus::RolledBack: return "rolled_back";
  }
  return "no_op";
}

// An unlisted value falls back to info.
std::string_view name_of(Severity v) {
  switch (v) {
    case Severity::Info: return "info";
    case Severity::Warn: return "warn";
    case Severity::Critical: return "critical";
  }
  return "info";
}

// Falls back to unreachable_target for an unlisted value.
std::string_view name_of(WarningCode v) {
  switch (v) {
    case WarningCode::UnreachableTarget: return "unreachable_target";
    case WarningCode::UnredactedContentPossible: return "unredacted_content_possible";
    case WarningCode::SafetyDowngrade: return "safety_downgrade";
    case WarningCode::SecurityFieldAltered: return "security_field_altered";
    case WarningCode::HeuristicBudgetUsed: return "heuristic_budget_used";
    case WarningCode::PrefixModified: return "prefix_modified";
    case WarningCode::OutputEncodingIncreased: return "output_encoding_increased";
  }
  return "unreachable_target";
}

// Gives the strings that to_json writes as skipped_reason; an unlisted value reads as
// target_already_met.
std::string_view name_of(SkippedReason v) {
  switch (v) {
    case SkippedReason::TargetAlreadyMet: return "target_already_met";
    case SkippedReason::NotApplicableToFormat: return "not_applicable_to_format";
    case SkippedReason::NotEnabledInMode: return "not_enabled_in_mode";
    case SkippedReason::IncompatibleWithLossy: return "incompatible_with_lossy";
    case SkippedReason::ExperimentalFlagRequired: return "experimental_flag_required";
    case SkippedReason::DisabledByUser: return "disabled_by_user";
    case SkippedReason::WouldIncreaseTokens: return "would_increase_tokens";
    case SkippedReason::FilterUntrusted: return "filter_untrusted";
    case SkippedReason::FilterFailedVerify: return "filter_failed_verify";
    case SkippedReason::BypassEnvSet: return "bypass_env_set";
    case SkippedReason::UnsupportedCommandShape: return "unsupported_command_shape";
    case SkippedReason::PipeOrHeredocNotRewritten: return "pipe_or_heredoc_not_rewritten";
    case SkippedReason::BinaryOutputDetected: return "binary_output_detected";
    case SkippedReason::UnsafeCommandPassthrough: return "unsafe_command_passthrough";
  }
  return "target_already_met";
}

// Clamps at zero, so an output that grew reports no saving instead of wrapping around: saved(100,
// 120) is 0 and saved(120, 100) is 20.
std::uint64_t saved(std::uint64_t before, std::uint64_t after) { return before >= after ? before - after : 0; }

// Gives the fraction of before that was removed, in 0..1: 1000 to 250 gives 0.75, any growth gives
// 0, and before == 0 gives 0 rather than dividing by zero.
double savings_ratio(std::uint64_t before, std::uint64_t after) {
  if (before == 0) return 0.0;
  return static_cast<double>(saved(before, after)) / static_cast<double>(before);
}

// Sets the plain fields first and the compressed count last, because set_compressed_tokens derives
// the savings from original_tokens. schema_version and output_encoding get fixed starting values.
CompressionReport CompressionReport::make(std::uint64_t original_tokens, std::uint64_t compressed_tokens,
                                          EstimatorInfo estimator, Status status, std::string preset,
                                          std::string format, std::string task_scope,
                                          std::vector<TransformReport> transforms, std::vector<Warning> warnings) {
  CompressionReport r;
  r.schema_version = "2.0";
  r.original_tokens = original_tokens;
  r.estimator = std::move(estimator);
  r.status = status;
  r.preset = std::move(preset);
  r.format = std::move(format);
  r.output_encoding = "native";
  r.task_scope = std::move(task_scope);
  r.transforms = std::move(transforms);
  r.warnings = std::move(warnings);
  r.set_compressed_tokens(compressed_tokens);
  return r;
}

// Keeps compressed_tokens, saved_tokens, savings_ratio and savings_pct consistent, so change the
// count only through this method; a report whose original_tokens changes needs it called again.
// With original 1000 and tokens 250 it stores 750, 0.75 and 75.0.
void CompressionReport::set_compressed_tokens(std::uint64_t tokens) {
  compressed_tokens = tokens;
  saved_tokens = saved(original_tokens, tokens);
  savings_ratio = zx::savings_ratio(original_tokens, tokens);
  savings_pct = savings_ratio * 100.0;
  // A budget, when present, records the new count as achieved, and budget_status re-derives its
  // status from the budget's target and protected floor.
  if (budget) {
    budget->achieved_tokens = tokens;
    budget->status = budget_status(budget->target_tokens, budget->protected_floor, tokens);
  }
}

// ---- JSON form ------------------------------------------------------------

namespace {

using json::Array;
using json::Object;
using json::Value;

// Builds an object member by member in declaration order.
class Record {
 public:
  // Returns *this so that each to_json below is a single chained expression.
  Record& add(const char* key, Value v) {
    obj_.append_unique(key, std::move(v));
    return *this;
  }
  // Moves the object out, so a Record yields one value and is not reused after done.
  Value done() { return Value(std::move(obj_)); }

 private:
  Object obj_;
};

Value num(std::uint64_t u) { return Value(u); }
Value num(std::int64_t i) { return Value(i); }
// Turns non-finite doubles, which JSON has no literal for, into the default Value, the same value
// an absent optional gets.
Value dbl(double d) { return std::isfinite(d) ? Value(d) : Value(); }
Value str(std::string_view s) { return Value(std::string(s)); }

// Absent optionals give the default Value, so the key is still written. Present ones dispatch on
// type: doubles go through dbl, so NaN is dropped too; int32 is widened to int64 for num; any
// other type goes to its to_json overload.
template <class T>
Value opt(const std::optional<T>& v) {
  if (!v) return Value();
  if constexpr (std::is_same_v<T, double>) {
    return dbl(*v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return str(*v);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return num(static_cast<std::int64_t>(*v));
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return num(*v);
  } else {
    return to_json(*v);
  }
}

// Wraps strings directly and sends other elements through their to_json overload; reserve sizes
// the array once.
template <class T>
Value list(const std::vector<T>& items) {
  Array a;
  a.reserve(items.size());
  for (const auto& item : items) {
    if constexpr (std::is_same_v<T, std::string>) a.push_back(str(item));
    else a.push_back(to_json(item));
  }
  return Value(std::move(a));
}

}  // namespace

Value to_json(const EstimatorInfo& e) {
  return Record().add("backend", str(e.backend)).add("model", opt(e.model)).add("is_exact", e.is_exact).done();
}

// Writes the enum fields as their name_of strings; transform is optional.
Value to_json(const Warning& w) {
  return Record()
      .add("code", str(name_of(w.code)))
      .add("severity", str(name_of(w.severity)))
      .add("transform", opt(w.transform))
      .add("message", str(w.message))
      .done();
}

// Converts skipped_reason inline with name_of because opt would hand the enum to to_json, which
// this file defines only for report structs.
Value to_json(const TransformReport& t) {
  return Record()
      .add("id", str(t.id))
      .add("version", str(t.version))
      .add("tokens_before", num(t.tokens_before))
      .add("tokens_after", num(t.tokens_after))
      .add("saved_tokens", num(t.saved_tokens))
      .add("savings_ratio", dbl(t.savings_ratio))
      .add("elapsed_micros", opt(t.elapsed_micros))
      .add("status", str(name_of(t.status)))
      .add("skipped_reason", t.skipped_reason ? str(name_of(*t.skipped_reason)) : Value())
      .add("warnings", list(t.warnings))
      .done();
}

// Almost every numeric field is optional here, while status, provenance and recoverability are
// written as plain strings rather than through name_of.
Value to_json(const PipelineStageReport& s) {
  return Record()
      .add("id", str(s.id))
      .add("version", opt(s.version))
      .add("input_bytes", opt(s.input_bytes))
      .add("output_bytes", opt(s.output_bytes))
      .add("saved_bytes", opt(s.saved_bytes))
      .add("input_tokens", opt(s.input_tokens))
      .add("output_tokens", opt(s.output_tokens))
      .add("saved_tokens", opt(s.saved_tokens))
      .add("estimator", opt(s.estimator))
      .add("status", str(s.status))
      .add("duration_ms", opt(s.duration_ms))
      .add("bypass_reason", opt(s.bypass_reason))
      .add("provenance", str(s.provenance))
      .add("recoverability", str(s.recoverability))
      .add("evidence_ref", opt(s.evidence_ref))
      .done();
}

// Always writes the final output sizes; the raw input figures and total saving may be absent.
// Stages are listed in their stored order.
Value to_json(const PipelineReport& p) {
  return Record()
      .add("raw_input_bytes", opt(p.raw_input_bytes))
      .add("raw_input_tokens", opt(p.raw_input_tokens))
      .add("final_output_bytes", num(p.final_output_bytes))
      .add("final_output_tokens", num(p.final_output_tokens))
      .add("total_saved_tokens", opt(p.total_saved_tokens))
      .add("raw_capture", str(p.raw_capture))
      .add("upstream_recoverability", str(p.upstream_recoverability))
      .add("stages", list(p.stages))
      .done();
}

// Writes the optional ratio and rate fields through opt, so an absent or non-finite double appears
// as the default Value.
Value to_json(const QualityReport& q) {
  return Record()
      .add("eval_profile_id", str(q.eval_profile_id))
      .add("task_scope", str(q.task_scope))
      .add("validated_ratio_band", opt(q.validated_ratio_band))
      .add("quality_retention", opt(q.quality_retention))
      .add("contrastive_failure_rate", opt(q.contrastive_failure_rate))
      .add("gate_passed", q.gate_passed)
      .done();
}

// Writes the fields as stored; set_compressed_tokens is what keeps achieved_tokens and status in
// step with the report's compressed count.
Value to_json(const BudgetReport& b) {
  return Record()
      .add("status", str(name_of(b.status)))
      .add("target_tokens", opt(b.target_tokens))
      .add("protected_floor", num(b.protected_floor))
      .add("achieved_tokens", num(b.achieved_tokens))
      .done();
}

// Writes every field unconditionally, including the warnings list, which may be an empty array.
Value to_json(const EncodingReport& e) {
  return Record()
      .add("codec", str(e.codec))
      .add("version", str(e.version))
      .add("roundtrip_verified", e.roundtrip_verified)
      .add("tokens_before", num(e.tokens_before))
      .add("tokens_after", num(e.tokens_after))
      .add("token_delta", num(e.token_delta))
      .add("warnings", list(e.warnings))
      .done();
}

// Writes each count as stored; no totals are derived here.
Value to_json(const PruningReport& p) {
  return Record()
      .add("requested", p.requested)
      .add("applied", p.applied)
      .add("preview", p.preview)
      .add("candidate_items", num(p.candidate_items))
      .add("retained_items", num(p.retained_items))
      .add("pruned_items", num(p.pruned_items))
      .add("evidence_refs", num(p.evidence_refs))
      .add("preserve_paths", list(p.preserve_paths))
      .done();
}

// boundary_kind may be absent; protected_bytes and prefix_byte_identical are always written.
Value to_json(const CacheReport& c) {
  return Record()
      .add("boundary_kind", opt(c.boundary_kind))
      .add("protected_bytes", num(c.protected_bytes))
      .add("prefix_byte_identical", c.prefix_byte_identical)
      .add("warnings", list(c.warnings))
      .done();
}

// Only ttl_seconds is optional; the byte counts and marker count are always present.
Value to_json(const RetrievalReport& r) {
  return Record()
      .add("store_namespace", str(r.store_namespace))
      .add("hash_algorithm", str(r.hash_algorithm))
      .add("marker_count", num(r.marker_count))
      .add("ttl_seconds", opt(r.ttl_seconds))
      .add("persisted_original_bytes", num(r.persisted_original_bytes))
      .add("skipped_original_bytes", num(r.skipped_original_bytes))
      .done();
}

// Estimated and measured savings are separate optionals, so either, both or neither may come out
// as the default Value.
Value to_json(const OutputSavingsReport& o) {
  return Record()
      .add("profile", str(o.profile))
      .add("estimated_output_tokens_saved", opt(o.estimated_output_tokens_saved))
      .add("measured_output_tokens_saved", opt(o.measured_output_tokens_saved))
      .add("provenance", str(o.provenance))
      .done();
}

Value to_json(const BypassReport& b) {
  return Record().add("reason", str(b.reason)).add("source", str(b.source)).done();
}

// Always writes the byte counts and flags; the command family, exit code, filter identity and
// bypass reason are the default Value when unset.
Value to_json(const CommandReport& c) {
  return Record()
      .add("command_family", opt(c.command_family))
      .add("child_exit_code", opt(c.child_exit_code))
      .add("duration_ms", num(c.duration_ms))
      .add("raw_output_bytes", num(c.raw_output_bytes))
      .add("stdout_bytes", num(c.stdout_bytes))
      .add("stderr_bytes", num(c.stderr_bytes))
      .add("stderr_mode", str(c.stderr_mode))
      .add("stderr_truncated", c.stderr_truncated)
      .add("compressed_output_bytes", num(c.compressed_output_bytes))
      .add("filter_pack_id", opt(c.filter_pack_id))
      .add("filter_version", opt(c.filter_version))
      .add("never_worse_applied", c.never_worse_applied)
      .add("bypass_reason", opt(c.bypass_reason))
      .done();
}

// Writes scope, project_hash and record_id whether or not recorded is true, each as the default
// Value when unset.
Value to_json(const LedgerReport& l) {
  return Record()
      .add("recorded", l.recorded)
      .add("scope", opt(l.scope))
      .add("project_hash", opt(l.project_hash))
      .add("record_id", opt(l.record_id))
      .done();
}

// Writes every top-level key, with each optional section as the default Value when absent. The
// savings fields are written as stored rather than recomputed, so they are only as current as the
// last set_compressed_tokens call.
Value to_json(const CompressionReport& r) {
  return Record()
      .add("schema_version", str(r.schema_version))
      .add("original_tokens", num(r.original_tokens))
      .add("compressed_tokens", num(r.compressed_tokens))
      .add("saved_tokens", num(r.saved_tokens))
      .add("savings_ratio", dbl(r.savings_ratio))
      .add("savings_pct", dbl(r.savings_pct))
      .add("estimator", to_json(r.estimator))
      .add("status", str(name_of(r.status)))
      .add("preset", str(r.preset))
      .add("format", str(r.format))
      .add("output_encoding", str(r.output_encoding))
      .add("task_scope", str(r.task_scope))
      .add("request_id", opt(r.request_id))
      .add("pipeline", opt(r.pipeline))
      .add("quality", opt(r.quality))
      .add("budget", opt(r.budget))
      .add("encoding", opt(r.encoding))
      .add("pruning", opt(r.pruning))
      .add("cache", opt(r.cache))
      .add("retrieval", opt(r.retrieval))
      .add("output_savings", opt(r.output_savings))
      .add("bypass", opt(r.bypass))
      .add("command", opt(r.command))
      .add("ledger", opt(r.ledger))
      .add("transforms", list(r.transforms))
      .add("warnings", list(r.warnings))
      .done();
}

}  // namespace zx
