// The lossy reduction step and the capture of the original payload.
//
// The step prunes the payload, searches for the largest share of kept
// elements that still meets the token target, stores the dropped originals,
// puts back any original that could not be stored, and adopts the result only
// when it beats the lossless alternative and keeps every protected segment.
// Storage problems never fail the call: they only turn markers back into the
// original elements and show up as skipped bytes in the retrieval section.
#include "zanthorix/lossy.h"

#include <map>
#include <utility>

#include "zanthorix/json.h"
#include "zanthorix/retrieval.h"
#include "zanthorix/transforms/json_prune.h"

namespace zx {
namespace {

constexpr std::string_view kPruneId = "json_prune";
constexpr std::string_view kPruneVersion = "1.0.0";
constexpr int kSearchRounds = 12;

TransformReport prune_record(TransformStatus status, std::uint64_t before, std::uint64_t after,
                             std::optional<SkippedReason> reason = std::nullopt) {
  TransformReport r;
  r.id = kPruneId;
  r.version = kPruneVersion;
  r.tokens_before = before;
  r.tokens_after = after;
  r.saved_tokens = saved(before, after);
  r.savings_ratio = savings_ratio(before, after);
  r.status = status;
  r.skipped_reason = reason;
  return r;
}

LossyStepOutcome not_adopted(TransformReport record) { return {std::move(record), false, {}, 0}; }

bool protected_segments_present(const std::vector<std::string>& segments, std::string_view text) {
  for (const std::string& segment : segments) {
    if (!segment.empty() && text.find(segment) == std::string_view::npos) return false;
  }
  return true;
}

// One probed share of kept elements with its compact text and count.
struct Probe {
  json_prune::Selection selection;
  std::string text;
  std::uint64_t tokens = 0;
};

std::optional<Probe> probe(json_prune::Pruner& pruner, double keep_ratio) {
  auto selection = pruner.select(keep_ratio);
  if (!selection) return std::nullopt;
  std::string text = pruner.compact_text(*selection);
  std::uint64_t tokens = pruner.count_tokens(text);
  return Probe{std::move(*selection), std::move(text), tokens};
}

// Raises the share of kept elements from `floor_ratio` towards 1 by
// bisection, as long as the pruned document still meets the target.
void search_keep_ratio(json_prune::Pruner& pruner, double floor_ratio, std::uint64_t target, Probe& best) {
  if (best.tokens > target) return;  // even the first attempt misses: keep it as it is
  double lo = floor_ratio, hi = 1.0;
  for (int round = 0; round < kSearchRounds; ++round) {
    double mid = (lo + hi) * 0.5;
    auto candidate = probe(pruner, mid);
    if (candidate && candidate->tokens <= target) {
      best = std::move(*candidate);
      lo = mid;
    } else {
      hi = mid;
    }
  }
}

struct Storing {
  std::map<std::string, json::Value> put_back;  // pointer -> original element
  std::uint64_t marker_count = 0;
  std::uint64_t persisted_original_bytes = 0;
  std::uint64_t skipped_original_bytes = 0;
};

Result<void> put_back(const json_prune::DroppedItem& item, Storing& storing) {
  auto original = json::parse(item.bytes);
  if (!original) {
    return fail(ZanthorixError::internal("json_prune produced a dropped item that isn't valid JSON: " +
                                         original.error().to_string()));
  }
  storing.put_back.insert_or_assign(item.pointer, std::move(*original));
  return {};
}

// Stores the dropped originals: one by one into a throw-away memory store in
// preview, as one all-or-nothing batch otherwise. Whatever is not stored is
// put back.
Result<Storing> store_dropped(const std::vector<json_prune::DroppedItem>& dropped, const CompressionPolicy& policy,
                              std::uint64_t ttl) {
  Storing storing;
  const std::string& ns = policy.retrieval_namespace;

  if (policy.preview) {
    RetrievalStore store = RetrievalStore::memory();
    for (const auto& item : dropped) {
      if (store.store(item.bytes, ns, ttl)) continue;
      if (auto r = put_back(item, storing); !r) return fail(r.error());
    }
    return storing;
  }

  auto store = RetrievalStore::open(policy.retrieval_backend, kRetrievalHashAlgorithm, policy.retrieval_store);
  if (store) {
    std::vector<StoreItem> items;
    items.reserve(dropped.size());
    for (const auto& item : dropped) items.push_back({item.bytes, ns, ttl});
    auto stored = store->store_batch(items);
    if (stored) {
      storing.marker_count = dropped.size();
      for (const auto& item : dropped) storing.persisted_original_bytes += item.bytes.size();
      return storing;
    }
    // The caller gave up waiting for the store: that ends the call.
    if (is_interrupted(stored.error())) return fail(std::move(stored.error()));
  }
  for (const auto& item : dropped) {
    if (auto r = put_back(item, storing); !r) return fail(r.error());
    storing.skipped_original_bytes += item.bytes.size();
  }
  return storing;
}

void account_retrieval(const Storing& storing, const CompressionPolicy& policy, std::uint64_t ttl,
                       std::optional<RetrievalReport>& slot) {
  if (!slot) {
    if (storing.marker_count == 0 && storing.skipped_original_bytes == 0) return;
    slot = RetrievalReport{
        policy.retrieval_namespace,       std::string(kRetrievalHashAlgorithm), storing.marker_count, ttl,
        storing.persisted_original_bytes, storing.skipped_original_bytes};
    return;
  }
  slot->marker_count += storing.marker_count;
  slot->persisted_original_bytes += storing.persisted_original_bytes;
  slot->skipped_original_bytes += storing.skipped_original_bytes;
  if (storing.marker_count != 0) slot->ttl_seconds = ttl;
}

Warning prune_safety_downgrade() {
  return Warning{WarningCode::SafetyDowngrade, Severity::Warn, std::string(kPruneId),
                 "json_prune was rolled back: a safety invariant would have been violated"};
}

}  // namespace

Result<LossyStepOutcome> run_lossy_step(std::string_view current, std::uint64_t t0, std::uint64_t tl,
                                        InputFormat format, std::optional<std::uint64_t> target_tokens,
                                        const CompressionPolicy& policy, const TokenEstimator& estimator,
                                        const std::vector<std::string>& protected_segments,
                                        std::optional<RetrievalReport>& retrieval_slot) {
  if (target_tokens && tl <= *target_tokens) {
    return not_adopted(prune_record(TransformStatus::Skipped, t0, t0, SkippedReason::TargetAlreadyMet));
  }
  if (format != InputFormat::Json) {
    return not_adopted(prune_record(TransformStatus::Skipped, t0, t0, SkippedReason::NotApplicableToFormat));
  }

  // First attempt at the policy's ratio (nothing to do for an empty payload
  // or a ratio of 1, and no parse either), then the search above it.
  std::optional<json_prune::Pruner> pruner;
  std::optional<Probe> best;
  if (!current.empty() && policy.lossy_ratio < 1.0) {
    auto prepared = json_prune::Pruner::prepare(current, policy.preserve_paths, policy.retrieval_namespace, estimator);
    if (!prepared) {
      return not_adopted(prune_record(TransformStatus::Skipped, t0, t0, SkippedReason::NotApplicableToFormat));
    }
    pruner.emplace(std::move(*prepared));
    best = probe(*pruner, policy.lossy_ratio);
    if (best && target_tokens) search_keep_ratio(*pruner, policy.lossy_ratio, *target_tokens, *best);
  }
  if (!best) return not_adopted(prune_record(TransformStatus::NoOp, t0, t0));
  if (best->tokens >= tl) return not_adopted(prune_record(TransformStatus::RolledBack, t0, t0));

  const std::uint64_t ttl = policy.effective_ttl_seconds();
  const std::vector<json_prune::DroppedItem> dropped = pruner->dropped_items(best->selection);
  auto storing = store_dropped(dropped, policy, ttl);
  if (!storing) return fail(storing.error());

  std::string text;
  std::uint64_t tokens = 0;
  if (storing->put_back.empty()) {
    text = std::move(best->text);
    tokens = best->tokens;
  } else {
    json::Value document = json_prune::revert_markers(pruner->rewrite_tree(best->selection), storing->put_back);
    text = json::write_compact(document);
    tokens = pruner->count_tokens(text);
  }

  const bool segments_kept = protected_segments_present(protected_segments, text);
  if (text == current) {
    account_retrieval(*storing, policy, ttl, retrieval_slot);
    return not_adopted(prune_record(TransformStatus::NoOp, t0, tokens));
  }
  if (tokens < tl && segments_kept) {
    account_retrieval(*storing, policy, ttl, retrieval_slot);
    return LossyStepOutcome{prune_record(TransformStatus::Applied, t0, tokens), true, std::move(text), tokens};
  }
  TransformReport rolled_back = prune_record(TransformStatus::RolledBack, t0, t0);
  if (!segments_kept) rolled_back.warnings.push_back(prune_safety_downgrade());
  return not_adopted(std::move(rolled_back));
}

Result<std::optional<RetrievalReport>> capture_original(std::string_view payload, InputFormat format,
                                                        const CompressionPolicy& policy) {
  if (policy.preview) return std::nullopt;
  if (!policy.store_original && !(policy.lossy && format == InputFormat::Json)) return std::nullopt;

  const std::uint64_t ttl = policy.effective_ttl_seconds();
  RetrievalReport report{policy.retrieval_namespace, std::string(kRetrievalHashAlgorithm), 0, std::nullopt, 0, 0};
  auto store = RetrievalStore::open(policy.retrieval_backend, kRetrievalHashAlgorithm, policy.retrieval_store);
  auto stored = store ? store->store(payload, policy.retrieval_namespace, ttl) : fail(store.error());
  if (stored) {
    report.marker_count = 1;
    report.ttl_seconds = ttl;
    report.persisted_original_bytes = payload.size();
  } else if (is_interrupted(stored.error())) {
    return fail(std::move(stored.error()));
  } else {
    report.skipped_original_bytes = payload.size();
  }
  return report;
}

}  // namespace zx
