// Compression of any payload, with the first input bytes choosing the call's
// options (format, preset, task scope, encoding, target, lossy pruning, the
// estimator), ends in an output or an error, never a fault. The output is
// valid UTF-8, a JSON format's output is JSON, an output no lossy step
// touched decodes back to the redacted input, and every figure of the report
// equals a recount.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "pipeline_internal.h"
#include "zanthorix/budget.h"
#include "zanthorix/codec.h"
#include "zanthorix/json.h"
#include "zanthorix/pipeline.h"
#include "zanthorix/text.h"
#include "zanthorix/token_estimator.h"
#include "zanthorix/transforms/redaction.h"

namespace {

namespace fs = std::filesystem;
using zx::CompressionOutput;
using zx::CompressionPolicy;
using zx::TransformStatus;

// The store of dropped and captured originals: a directory of this process,
// emptied now and then so that a long run does not fill the disk.
const std::string& store_root() {
  static const std::string root = [] {
    char pattern[] = "/tmp/zx-compress-fuzz-XXXXXX";
    const char* made = mkdtemp(pattern);
    FUZZ_CHECK(made != nullptr);
    return std::string(made) + "/store";
  }();
  static unsigned calls = 0;
  if (++calls % 512 == 0) {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  return root;
}

std::vector<std::string> transform_ids(unsigned mask) {
  static constexpr std::string_view kIds[] = {"json_minify",       "json_field_fold", "json_value_dict",
                                              "schema_compaction", "log_field_fold",  "log_compaction",
                                              "diff_compaction",   "secret_redaction"};
  std::vector<std::string> ids;
  for (unsigned i = 0; i < 8; ++i)
    if (mask & (1u << i)) ids.emplace_back(kIds[i]);
  return ids;
}

struct Call {
  zx::InputFormat format;
  CompressionPolicy policy;
  bool heuristic;
};

std::optional<Call> choose_call(fuzz::Knobs& knobs) {
  const auto format = static_cast<zx::InputFormat>(knobs.pick(zx::kInputFormatCount));
  zx::CompressionPolicyBuilder b;
  b.preset(static_cast<zx::Preset>(knobs.pick(zx::kPresetCount)));
  b.task_scope(static_cast<zx::TaskScope>(knobs.pick(zx::kTaskScopeCount)));
  const unsigned flags = knobs.byte();
  if (flags & 1) b.encoding(zx::Encoding::Toon);
  if (flags & 2) b.target_tokens(knobs.byte() * 4);
  if (flags & 4) {
    b.lossy(true).retrieval_store(store_root()).lossy_ratio(knobs.byte() / 255.0);
    if (const unsigned ttl = knobs.byte(); ttl & 1) b.retrieval_ttl_seconds(zx::kMinLossyTtlSeconds + ttl);
  }
  if (flags & 8) b.preview(true);
  if (flags & 16) b.protect_last_user_message(false);
  if (flags & 32) b.store_original(true).retrieval_backend("memory");
  if (flags & 64) {
    zx::PruningPolicy pruning;
    if (const unsigned keep = knobs.byte(); keep != 0) pruning.keep_ratio = keep / 255.0;
    pruning.preserve_paths = {"items", "data.rows"};
    b.pruning(std::move(pruning)).preserve_paths({"items"});
  }
  const unsigned lists = knobs.byte();
  b.enabled(transform_ids(lists & 0x78)).disabled(transform_ids(lists & 0x07)).allow_experimental(lists & 0x80);
  auto policy = std::move(b).build();
  if (!policy) {
    FUZZ_CHECK(policy.error().kind == zx::ErrorKind::Config);
    return std::nullopt;
  }
  return Call{format, std::move(*policy), (flags & 128) != 0};
}

bool lossless(const zx::CompressionReport& report) {
  for (const zx::TransformReport& t : report.transforms) {
    if (t.status != TransformStatus::Applied) continue;
    if (t.id == "schema_compaction" || t.id == "log_compaction" || t.id == "diff_compaction" || t.id == "json_prune")
      return false;
  }
  return true;
}

// The output decodes to the redacted input: as a value for JSON, byte for
// byte for text.
void check_decodes_back(const Call& call, const CompressionOutput& out, const std::string& redacted) {
  if (call.policy.encoding == zx::Encoding::Toon || zx::is_json_format(call.format)) {
    const auto mode = call.policy.encoding == zx::Encoding::Toon ? zx::DecodeMode::Toon : zx::DecodeMode::Json;
    auto decoded = zx::decode(out.payload, mode);
    FUZZ_CHECK(decoded.has_value());
    auto value = zx::json::parse(*decoded);
    auto original = zx::json::parse(redacted);
    FUZZ_CHECK(value.has_value() && original.has_value());
    FUZZ_CHECK(*value == *original);
    return;
  }
  auto decoded = zx::decode(out.payload, zx::DecodeMode::Text);
  FUZZ_CHECK(decoded.has_value());
  FUZZ_CHECK(*decoded == redacted);
}

void check_ratio(double ratio, std::uint64_t before, std::uint64_t after) {
  FUZZ_CHECK(ratio == zx::savings_ratio(before, after));
}

void check_report(const Call& call, std::string_view payload, const CompressionOutput& out, const std::string& redacted,
                  const zx::TokenEstimator& estimator) {
  const zx::CompressionReport& r = out.report;
  FUZZ_CHECK(r.original_tokens == estimator.count_bytes(payload));
  FUZZ_CHECK(r.compressed_tokens == estimator.count_bytes(out.payload));
  FUZZ_CHECK(r.saved_tokens == zx::saved(r.original_tokens, r.compressed_tokens));
  check_ratio(r.savings_ratio, r.original_tokens, r.compressed_tokens);
  FUZZ_CHECK(std::isfinite(r.savings_pct));

  // Each record's own figures; without the lossy branch, the records form a
  // chain from the input's count to the output's (before any TOON step).
  FUZZ_CHECK(!r.transforms.empty() && r.transforms.front().id == "secret_redaction");
  FUZZ_CHECK(r.transforms.front().tokens_before == r.original_tokens);
  FUZZ_CHECK(r.transforms.front().tokens_after == estimator.count_bytes(redacted));
  std::uint64_t current = r.transforms.front().tokens_after;
  for (std::size_t i = 0; i < r.transforms.size(); ++i) {
    const zx::TransformReport& t = r.transforms[i];
    FUZZ_CHECK(t.saved_tokens == zx::saved(t.tokens_before, t.tokens_after));
    check_ratio(t.savings_ratio, t.tokens_before, t.tokens_after);
    if (i == 0) continue;
    if (t.status != TransformStatus::Applied) FUZZ_CHECK(t.tokens_before == t.tokens_after);
    if (t.status == TransformStatus::Applied && t.id != "json_prune") FUZZ_CHECK(t.tokens_after < t.tokens_before);
    if (call.policy.lossy) continue;
    FUZZ_CHECK(t.tokens_before == current);
    current = t.tokens_after;
  }
  const std::uint64_t before_encoding = r.encoding ? r.encoding->tokens_before : r.compressed_tokens;
  if (!call.policy.lossy) FUZZ_CHECK(current == before_encoding);
  if (r.encoding) {
    FUZZ_CHECK(r.encoding->tokens_after == r.compressed_tokens);
    FUZZ_CHECK(r.encoding->token_delta == static_cast<std::int64_t>(r.encoding->tokens_after) -
                                              static_cast<std::int64_t>(r.encoding->tokens_before));
  }

  FUZZ_CHECK(r.budget.has_value());
  FUZZ_CHECK(r.budget->achieved_tokens == r.compressed_tokens);
  FUZZ_CHECK(r.budget->target_tokens == call.policy.target_tokens);
  const auto segments = zx::protected_segments(redacted, call.format, call.policy);
  FUZZ_CHECK(r.budget->protected_floor == zx::protected_floor(segments, estimator));

  // The pruning section counts the items of the output before any TOON step;
  // an output that is no JSON has none.
  if (r.pruning && call.policy.encoding == zx::Encoding::Json) {
    auto doc = zx::json::parse(out.payload);
    FUZZ_CHECK(r.pruning->pruned_items == (doc ? zx::count_retrieval_markers(*doc) : 0));
    FUZZ_CHECK(r.pruning->candidate_items == (doc ? zx::count_array_items(*doc) : 0));
    FUZZ_CHECK(r.pruning->retained_items == zx::saved(r.pruning->candidate_items, r.pruning->pruned_items));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view data = fuzz::as_text(bytes, size);
  fuzz::Knobs knobs(data);
  auto call = choose_call(knobs);
  if (!call) return 0;
  static const zx::ByteHeuristicEstimator heuristic;
  const zx::TokenEstimator& estimator = call->heuristic ? heuristic : zx::shared_estimator();

  auto out =
      zx::compress_with_estimator(zx::CompressionInput{std::string(data), call->format}, call->policy, estimator);
  if (!out) {
    FUZZ_CHECK(!out.error().message.empty());
    // An internal error is a fault, but for the TOON read-back refusing a
    // value it cannot carry (an integral float reads back as an integer).
    FUZZ_CHECK(out.error().kind != zx::ErrorKind::Internal || call->policy.encoding == zx::Encoding::Toon);
    return 0;
  }
  FUZZ_CHECK(zx::is_valid_utf8(out->payload));
  if (zx::is_json_format(call->format) && call->policy.encoding == zx::Encoding::Json)
    FUZZ_CHECK(zx::json::parse(out->payload).has_value());

  const std::string redacted = zx::redaction::redact(data).text;
  check_report(*call, data, *out, redacted, estimator);
  if (lossless(out->report)) check_decodes_back(*call, *out, redacted);
  return 0;
}
