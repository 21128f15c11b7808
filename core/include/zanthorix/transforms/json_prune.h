// "json_prune": lossy pruning of JSON arrays. Elements of arrays with two or
// more elements are replaced by retrieval markers ({"$zx_ref": {...}}) unless
// they are worth their tokens: failure signals and numeric outliers first,
// every element shape in turn, within a token budget that is a fixed share
// (keep_ratio) of what dropping everything would save. Pruning only computes;
// the caller stores the dropped elements.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zanthorix/json.h"
#include "zanthorix/token_estimator.h"
#include "zanthorix/transforms/json_error.h"

namespace zx::json_prune {

using JsonPruneError = InvalidJsonError;

struct LossyOptions {
  std::vector<std::string> preserve_paths;  // dotted paths whose arrays stay whole
  std::string namespace_;                   // written into every marker
  double keep_ratio = 0.3;                  // share of the achievable saving spent on kept elements
};

// An array of two or more elements, found depth-first from the root.
struct EligibleArray {
  std::string path;     // dotted path ("" for the root; no array indexes)
  std::string pointer;  // JSON Pointer (RFC 6901)
  const json::Array* items = nullptr;
};

struct FieldStats {
  double median = 0.0;
  double mad = 0.0;  // median absolute deviation from the median
};

// One element of a non-preserved eligible array (its compact JSON is kept
// beside it, by array and index).
struct Candidate {
  std::string fingerprint;  // sorted keys of an object, else the kind name
  double score = 0.0;       // numeric outlier score
  bool signal = false;      // the element reports a failure
  bool edge = false;        // first or last of its array
  std::size_t array = 0;    // index into the eligible arrays
  std::size_t index = 0;    // position in that array
};

struct DroppedItem {
  std::string hash;     // SHA-256 of `bytes`, as in the element's marker
  std::string bytes;    // the element's compact JSON
  std::string pointer;  // JSON Pointer of the element in the input document
};

struct PruneOutcome {
  std::vector<DroppedItem> dropped;  // in document order
  json::Value value;                 // the rewritten document
};

// Nothing to prune (empty input, keep_ratio >= 1, no eligible array, nothing
// dropped) is an empty optional.
std::expected<std::optional<PruneOutcome>, JsonPruneError> prune(std::string_view bytes, const LossyOptions& options,
                                                                 const TokenEstimator& estimator);

// A copy of `value` in which every location a pointer of `originals` resolves
// to holds its original again; pointers that resolve to nothing are ignored.
json::Value revert_markers(const json::Value& value, const std::map<std::string, json::Value>& originals);

// {"$zx_ref":{"hash":...,"alg":"sha256","namespace":...}}; no validation.
json::Value marker_json(std::string_view hash, std::string_view ns);

// ---- Steps of prune, exposed for tests ------------------------------------------

std::vector<EligibleArray> collect_eligible_arrays(const json::Value& root);
bool is_preserved(std::string_view path, std::span<const std::string> preserve_paths);
// Per key with at least two numeric values ("$self" for number elements).
std::map<std::string, FieldStats, std::less<>> numeric_field_stats(const json::Array& items);
double exact_median(std::vector<double> values);
// The element reports a failure (an error field, a false health flag, a
// failure count above zero, ...).
bool carries_failure_signal(const json::Value& element);
// How far the element's numbers lie from their fields' medians (0 for none).
double unusual_value_score(const json::Value& element, const std::map<std::string, FieldStats, std::less<>>& stats);
std::string structural_fingerprint(const json::Value& element);
// Positions into `droppable`: groups by fingerprint, each sorted signal
// first, score descending, edge first; then one of every group per round.
std::vector<std::size_t> diversity_walk_order(std::span<const Candidate> droppable);
// The compact JSON array of items[i] when kept[i], else markers[i].
std::string assemble(std::span<const std::string> items, const std::vector<bool>& kept,
                     std::span<const std::string> markers);

// ---- Counting ------------------------------------------------------------------

// The byte pairs across which the estimator's counts add up
// (TokenEstimator::additive_between), as a table.
class CutTable {
 public:
  explicit CutTable(const TokenEstimator& estimator);
  bool is_cut(unsigned char before, unsigned char after) const {
    return may_follow_cut_[after] && pairs_[before * 256u + after];
  }
  bool any() const { return any_; }

 private:
  bool any_ = false;
  std::array<bool, 256> may_follow_cut_{};
  std::vector<std::uint8_t> pairs_;
};

// ---- Pruning one document at several keep ratios ---------------------------

// The kept flag of every element of every eligible array for one keep ratio.
struct Selection {
  std::vector<std::vector<bool>> kept;
};

// Everything of prune that does not depend on keep_ratio, done once: the
// parse, the eligible arrays, the candidates with their texts, markers and
// token counts, and the walk order. select() then runs the budgeted greedy
// selection for one ratio; prune(bytes, {.., k}, e) equals
// outcome(*select(k)) of a Pruner prepared from the same bytes and estimator.
class Pruner {
 public:
  static std::expected<Pruner, JsonPruneError> prepare(std::string_view bytes,
                                                       std::span<const std::string> preserve_paths, std::string_view ns,
                                                       const TokenEstimator& estimator);

  Pruner(Pruner&&) noexcept;
  Pruner& operator=(Pruner&&) noexcept;
  ~Pruner();

  // Empty when every element ends up kept (or nothing is eligible).
  std::optional<Selection> select(double keep_ratio) const;
  // The compact JSON of the rewritten document, without building it.
  std::string compact_text(const Selection& selection) const;
  // The rewritten document as a value, and the dropped elements.
  json::Value rewrite_tree(const Selection& selection) const;
  std::vector<DroppedItem> dropped_items(const Selection& selection) const;
  PruneOutcome outcome(const Selection& selection) const { return {dropped_items(selection), rewrite_tree(selection)}; }
  std::uint64_t count_tokens(std::string_view text) const;

 private:
  struct State;
  explicit Pruner(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace zx::json_prune
