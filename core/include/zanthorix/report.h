// The compression report: one record per call of what was done, what it
// saved, which estimator counted, and which warnings arose; and its JSON form
// (every key always present, in declaration order).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zanthorix/json.h"
#include "zanthorix/status.h"

namespace zx {

// NotRequested is the default of BudgetReport::status. When a budget section is present,
// set_compressed_tokens re-derives this status, so it follows the final token count rather than
// staying at the value first set.
enum class BudgetStatus : std::uint8_t { NotRequested, Met, BestEffort, Unreachable };
// A TransformReport starts as NoOp. Its skipped_reason field is optional and holds one of the
// SkippedReason values declared below.
enum class TransformStatus : std::uint8_t { Applied, NoOp, Skipped, RolledBack };
enum class Severity : std::uint8_t { Info, Warn, Critical };
// A default-constructed Warning holds UnreachableTarget with Info severity, so any warning built
// without both fields set reads as that pair.
enum class WarningCode : std::uint8_t {
  UnreachableTarget,
  UnredactedContentPossible,
  SafetyDowngrade,
  SecurityFieldAltered,
  HeuristicBudgetUsed,
  PrefixModified,
  OutputEncodingIncreased,
};
// Stored in TransformReport::skipped_reason. The matching name_of overload gives the spelling the
// reports use.
enum class SkippedReason : std::uint8_t {
  TargetAlreadyMet,
  NotApplicableToFormat,
  NotEnabledInMode,
  IncompatibleWithLossy,
  ExperimentalFlagRequired,
  DisabledByUser,
  WouldIncreaseTokens,
  FilterUntrusted,
  FilterFailedVerify,
  BypassEnvSet,
  UnsupportedCommandShape,
  PipeOrHeredocNotRewritten,
  BinaryOutputDetected,
  UnsafeCommandPassthrough,
};

// Overload resolution picks one of these by the enum passed. Other headers declare name_of for
// TransformId, RecallKind and RequestApi in the same namespace.
std::string_view name_of(BudgetStatus v);
std::string_view name_of(TransformStatus v);
std::string_view name_of(Severity v);
std::string_view name_of(WarningCode v);
std::string_view name_of(SkippedReason v);

// is_exact defaults to false. An absent model becomes null in the JSON form, like every absent
// optional there.
struct EstimatorInfo {
  std::string backend;
  std::optional<std::string> model;
  bool is_exact = false;
};

// Nearly every count is optional, so a stage that measured nothing shows null rather than a 0 that
// would look like a real measurement. status, provenance and recoverability are free strings with
// no enum behind them.
struct PipelineStageReport {
  std::string id;
  std::optional<std::string> version;
  std::optional<std::uint64_t> input_bytes;
  std::optional<std::uint64_t> output_bytes;
  std::optional<std::uint64_t> saved_bytes;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> saved_tokens;
  std::optional<EstimatorInfo> estimator;
  std::string status;
  std::optional<double> duration_ms;
  std::optional<std::string> bypass_reason;
  std::string provenance;
  std::string recoverability;
  std::optional<std::string> evidence_ref;
};

// The final output sizes are always present, while the raw input sizes and total_saved_tokens may
// be absent and then serialize as null.
struct PipelineReport {
  std::optional<std::uint64_t> raw_input_bytes;
  std::optional<std::uint64_t> raw_input_tokens;
  std::uint64_t final_output_bytes = 0;
  std::uint64_t final_output_tokens = 0;
  std::optional<std::uint64_t> total_saved_tokens;
  std::string raw_capture;
  std::string upstream_recoverability;
  std::vector<PipelineStageReport> stages;
};

// achieved_tokens is kept in step with CompressionReport::compressed_tokens by
// set_compressed_tokens. Assigning compressed_tokens directly would leave this value and status
// stale.
struct BudgetReport {
  BudgetStatus status = BudgetStatus::NotRequested;
  std::optional<std::uint64_t> target_tokens;
  std::uint64_t protected_floor = 0;
  std::uint64_t achieved_tokens = 0;
};

struct CommandReport {
  std::optional<std::string> command_family;
  std::optional<std::int32_t> child_exit_code;
  std::uint64_t duration_ms = 0;
  std::uint64_t raw_output_bytes = 0;
  std::uint64_t stdout_bytes = 0;
  std::uint64_t stderr_bytes = 0;
  std::string stderr_mode;
  bool stderr_truncated = false;
  std::uint64_t compressed_output_bytes = 0;
  std::optional<std::string> filter_pack_id;
  std::optional<std::string> filter_version;
  bool never_worse_applied = false;
  std::optional<std::string> bypass_reason;
};

struct LedgerReport {
  bool recorded = false;
  std::optional<std::string> scope;
  std::optional<std::string> project_hash;
  std::optional<std::string> record_id;
};

// transform names the transform a warning came from; it is absent for warnings about the call as a
// whole.
struct Warning {
  WarningCode code = WarningCode::UnreachableTarget;
  Severity severity = Severity::Info;
  std::optional<std::string> transform;
  std::string message;
};

// token_delta is the one signed count, so it can carry a negative value; tokens_before and
// tokens_after stay unsigned.
struct EncodingReport {
  std::string codec;
  std::string version;
  bool roundtrip_verified = false;
  std::uint64_t tokens_before = 0;
  std::uint64_t tokens_after = 0;
  std::int64_t token_delta = 0;
  std::vector<Warning> warnings;
};

struct PruningReport {
  bool requested = false;
  bool applied = false;
  bool preview = false;
  std::uint64_t candidate_items = 0;
  std::uint64_t retained_items = 0;
  std::uint64_t pruned_items = 0;
  std::uint64_t evidence_refs = 0;
  std::vector<std::string> preserve_paths;
};

struct QualityReport {
  std::string eval_profile_id;
  std::string task_scope;
  std::optional<std::string> validated_ratio_band;
  std::optional<double> quality_retention;
  std::optional<double> contrastive_failure_rate;
  bool gate_passed = false;
};

// One record per transform the driver considered, including ones skipped or rolled back.
struct TransformReport {
  std::string id;
  std::string version;
  std::uint64_t tokens_before = 0;
  std::uint64_t tokens_after = 0;
  std::uint64_t saved_tokens = 0;
  // The saved and savings_ratio helpers below turn 200 tokens before and 150 after into 50 and
  // 0.25. For 150 before and 200 after they give 0 and 0.0, because the saving is floored at zero.
  double savings_ratio = 0.0;
  std::optional<std::uint64_t> elapsed_micros;
  TransformStatus status = TransformStatus::NoOp;
  std::optional<SkippedReason> skipped_reason;
  std::vector<Warning> warnings;
};

struct CacheReport {
  std::optional<std::string> boundary_kind;
  std::uint64_t protected_bytes = 0;
  bool prefix_byte_identical = false;
  std::vector<Warning> warnings;
};

// capture_original reports storage problems only here, through the persisted and skipped byte
// counts, not as an error.
struct RetrievalReport {
  std::string store_namespace;
  std::string hash_algorithm;
  std::uint64_t marker_count = 0;
  std::optional<std::uint64_t> ttl_seconds;
  std::uint64_t persisted_original_bytes = 0;
  std::uint64_t skipped_original_bytes = 0;
};

struct OutputSavingsReport {
  std::string profile;
  std::optional<std::uint64_t> estimated_output_tokens_saved;
  std::optional<std::uint64_t> measured_output_tokens_saved;
  std::string provenance;
};

struct BypassReport {
  std::string reason;
  std::string source;
};

// Saving before minus after, floored at 0.
std::uint64_t saved(std::uint64_t before, std::uint64_t after);
// Saving divided by the count before; 0.0 when the count before is 0.
double savings_ratio(std::uint64_t before, std::uint64_t after);

// The derived fields saved_tokens, savings_ratio and savings_pct depend on original_tokens and
// compressed_tokens. After construction, change the compressed count only through
// set_compressed_tokens so they stay consistent.
struct CompressionReport {
  std::string schema_version;
  std::uint64_t original_tokens = 0;
  std::uint64_t compressed_tokens = 0;
  std::uint64_t saved_tokens = 0;
  double savings_ratio = 0.0;
  double savings_pct = 0.0;
  EstimatorInfo estimator;
  Status status = Status::Compressed;
  std::string preset;
  std::string format;
  std::string output_encoding;
  std::string task_scope;
  std::optional<std::string> request_id;
  std::optional<PipelineReport> pipeline;
  std::optional<QualityReport> quality;
  std::optional<BudgetReport> budget;
  std::optional<EncodingReport> encoding;
  std::optional<PruningReport> pruning;
  std::optional<CacheReport> cache;
  std::optional<RetrievalReport> retrieval;
  std::optional<OutputSavingsReport> output_savings;
  std::optional<BypassReport> bypass;
  std::optional<CommandReport> command;
  std::optional<LedgerReport> ledger;
  std::vector<TransformReport> transforms;
  std::vector<Warning> warnings;

  // Strings and vectors are taken by value, so callers can move them in.
  static CompressionReport make(std::uint64_t original_tokens, std::uint64_t compressed_tokens, EstimatorInfo estimator,
                                Status status, std::string preset, std::string format, std::string task_scope,
                                std::vector<TransformReport> transforms, std::vector<Warning> warnings);

  // Sets compressed_tokens and re-derives saved_tokens, savings_ratio and
  // savings_pct; when a budget section is present, its achieved_tokens and
  // status follow.
  void set_compressed_tokens(std::uint64_t tokens);
};

// The JSON form: an object with every key in declaration order; absent
// optionals and non-finite doubles are null.
json::Value to_json(const CompressionReport& report);
// Serializers for the nested pieces, usable on their own outside a whole report.
json::Value to_json(const EstimatorInfo& info);
json::Value to_json(const TransformReport& t);
json::Value to_json(const Warning& w);

}  // namespace zx
