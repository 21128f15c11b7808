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

std::string literal_of(std::string_view text) {
  std::string out;
  json::write_string(text, out);
  return out;
}

// JSON is cut by its arrays' elements; a document whose arrays cannot make
// it fit is cut by the lines of its pretty form, like any text.
result_cut::Plan plan_for(const ResultOutcome& outcome, std::string_view source, std::uint64_t ceiling,
                          const result_cut::Counter& count, const TokenEstimator& estimator) {
  if (outcome.format && is_json_format(*outcome.format)) {
    if (auto plan = result_cut::cut_json(source, ceiling, count, estimator)) return std::move(*plan);
    if (auto parsed = json::parse(source))
      return result_cut::cut_text(json::write_pretty(*parsed), ceiling, count, estimator);
  }
  return result_cut::cut_text(source, ceiling, count, estimator);
}

std::vector<std::string> kept_steps(const std::vector<std::string>& steps) {
  std::vector<std::string> kept;
  for (const std::string& step : steps)
    if (step == "terminal_render" || step == "secret_redaction") kept.push_back(step);
  kept.emplace_back(kResultCutId);
  return kept;
}

}  // namespace

void cut_to_ceiling(ResultOutcome& outcome, std::string_view raw, std::string_view source,
                    const RequestOptions& options, const TokenEstimator& estimator) {
  const std::uint64_t ceiling = *options.max_result_tokens;
  const result_cut::Counter count = [&](std::string_view text) { return estimator.count_bytes(literal_of(text)); };
  const result_cut::Plan plan = plan_for(outcome, source, ceiling, count, estimator);
  if (plan.parts.empty()) return;

  std::vector<std::string> entries;
  entries.reserve(plan.parts.size() + 1);
  for (const RecallPart& part : plan.parts) entries.push_back(encode_recall_entry(part));
  if (options.retrieval_store) {
    RecallPart original;
    original.kind = RecallKind::Original;
    original.bytes = redaction::redact(raw).text;
    original.answer_tokens = ceiling;
    entries.push_back(encode_recall_entry(original));
  }
  auto store = RetrievalStore::open("filesystem", kRetrievalHashAlgorithm, options.retrieval_store);
  auto ids = store ? store_recall_entries(*store, entries, options.retrieval_namespace, options.recall_ttl_seconds)
                   : fail(std::move(store.error()));
  if (!ids) {
    outcome.reason = "store_failed";
    return;
  }

  ResultReduction reduction;
  reduction.tokens_before = outcome.tokens_after;
  reduction.unit = std::string(plan.unit);
  reduction.kept = plan.kept_units;
  reduction.omitted = plan.omitted_units;
  if (options.retrieval_store) {
    reduction.original_id = std::move(ids->back());
    ids->pop_back();
  }
  std::string literal = literal_of(result_cut::render(plan, *ids));
  reduction.tokens_after = estimator.count_bytes(literal);
  reduction.recall_ids = std::move(*ids);

  outcome.tokens_after = reduction.tokens_after;
  outcome.replacement = std::move(literal);
  outcome.transforms = kept_steps(outcome.transforms);
  outcome.status = "reduced";
  outcome.reason.clear();
  outcome.reduction = std::move(reduction);
}

}  // namespace zx::request
