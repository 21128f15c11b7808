/*
 * Cuts one tool result down to a token ceiling and stores what it leaves out. A plan cuts the
 * source, JSON by array elements and other text by lines. The plan's parts, plus the redacted raw
 * original when a store is named, are written to a retrieval store. The kept text is then rendered
 * with the ids it got back. If the rendered literal still exceeds the ceiling, the cut is planned
 * again with a lower aim, at most three times. On success the outcome becomes "reduced"; a store
 * failure leaves it as it was, with reason "store_failed".
 */
#include "request/reduce.h"

#include <string>
#include <vector>

#include "zanthorix/json.h"
#include "zanthorix/recall.h"
#include "zanthorix/retrieval.h"
#include "zanthorix/transforms/redaction.h"
#include "zanthorix/transforms/result_cut.h"

namespace zx::request {
namespace {

constexpr int kAttempts = 3;

// The text as a quoted, escaped JSON string literal, which is the form it takes in the body, so
// counts are taken on it.
std::string literal_of(std::string_view text) {
  std::string out;
  json::write_string(text, out);
  return out;
}

// JSON is cut by its arrays' elements; a document whose arrays cannot make
// it fit is cut by the lines of its pretty form, like any text.
result_cut::Plan plan_for(const ResultOutcome& outcome, std::string_view source, std::uint64_t ceiling,
                          const result_cut::Counter& count, const TokenEstimator& estimator) {
  // When the source does not parse as JSON, or the format is not JSON, the raw text is cut by
  // lines.
  if (outcome.format && is_json_format(*outcome.format)) {
    if (auto plan = result_cut::cut_json(source, ceiling, count, estimator)) return std::move(*plan);
    if (auto parsed = json::parse(source))
      return result_cut::cut_text(json::write_pretty(*parsed), ceiling, count, estimator);
  }
  return result_cut::cut_text(source, ceiling, count, estimator);
}

// Keeps only terminal_render and secret_redaction from the earlier steps, in their order, and then
// appends the result cut's id.
std::vector<std::string> kept_steps(const std::vector<std::string>& steps) {
  std::vector<std::string> kept;
  for (const std::string& step : steps)
    if (step == "terminal_render" || step == "secret_redaction") kept.push_back(step);
  kept.emplace_back(kResultCutId);
  return kept;
}

struct StoredParts {
  std::vector<std::string> ids;
  std::string original_id;
};

// The plan's parts, and the redacted raw original when a store is named, in
// one all-or-nothing batch.
Result<StoredParts> store_parts(const result_cut::Plan& plan, std::string_view raw, std::uint64_t ceiling,
                                const RequestOptions& options) {
  std::vector<std::string> entries;
  entries.reserve(plan.parts.size() + 1);
  for (const RecallPart& part : plan.parts) entries.push_back(encode_recall_entry(part));
  // The original is added only when a store is named, and always as the last entry, so its id is
  // taken to be the last one returned.
  if (options.retrieval_store) {
    RecallPart original;
    original.kind = RecallKind::Original;
    // The original is stored redacted, and its answer_tokens is the ceiling rather than the
    // current aim.
    original.bytes = redaction::redact(raw).text;
    original.answer_tokens = ceiling;
    entries.push_back(encode_recall_entry(original));
  }
  auto store = RetrievalStore::open("filesystem", kRetrievalHashAlgorithm, options.retrieval_store);
  if (!store) return fail(std::move(store.error()));
  auto ids = store_recall_entries(*store, entries, options.retrieval_namespace, options.recall_ttl_seconds);
  if (!ids) return fail(std::move(ids.error()));
  StoredParts stored;
  if (options.retrieval_store) {
    stored.original_id = std::move(ids->back());
    ids->pop_back();
  }
  stored.ids = std::move(*ids);
  return stored;
}

void adopt(ResultOutcome& outcome, const result_cut::Plan& plan, StoredParts stored, std::string literal,
           std::uint64_t tokens) {
  ResultReduction reduction;
  // The count before the cut is the outcome's count after its earlier transforms.
  reduction.tokens_before = outcome.tokens_after;
  reduction.tokens_after = tokens;
  reduction.unit = std::string(plan.unit);
  reduction.kept = plan.kept_units;
  reduction.omitted = plan.omitted_units;
  reduction.recall_ids = std::move(stored.ids);
  reduction.original_id = std::move(stored.original_id);
  outcome.tokens_after = tokens;
  outcome.replacement = std::move(literal);
  outcome.transforms = kept_steps(outcome.transforms);
  outcome.status = "reduced";
  outcome.reason.clear();
  outcome.reduction = std::move(reduction);
}

}  // namespace

void cut_to_ceiling(ResultOutcome& outcome, std::string_view raw, std::string_view source,
                    const RequestOptions& options, const TokenEstimator& estimator) {
  // Precondition: callers pass options with max_result_tokens set, since it is dereferenced
  // unchecked.
  const std::uint64_t ceiling = *options.max_result_tokens;
  const result_cut::Counter count = [&](std::string_view text) { return estimator.count_bytes(literal_of(text)); };
  // An id lengthened against a collision costs a token or two more than the
  // plan reckoned: the next attempt aims that much lower.
  for (std::uint64_t aim = ceiling, attempt = 0; attempt < kAttempts; ++attempt) {
    const result_cut::Plan plan = plan_for(outcome, source, aim, count, estimator);
    // An empty plan cut nothing, so the outcome is left unchanged.
    if (plan.parts.empty()) return;
    auto stored = store_parts(plan, raw, ceiling, options);
    if (!stored) {
      outcome.reason = "store_failed";
      return;
    }
    std::string literal = literal_of(result_cut::render(plan, stored->ids));
    const std::uint64_t tokens = estimator.count_bytes(literal);
    // With a ceiling of 500 and a rendered literal of 503 tokens, the next aim is 497. On the last
    // attempt, or when the aim is no larger than the overshoot, the plan is adopted even though it
    // is over the ceiling.
    if (tokens > ceiling && attempt + 1 < kAttempts && aim > tokens - ceiling) {
      aim -= tokens - ceiling;
      continue;
    }
    adopt(outcome, plan, std::move(*stored), std::move(literal), tokens);
    return;
  }
}

}  // namespace zx::request
