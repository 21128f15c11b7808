// The memo of tool-result outcomes: a transcript re-sent on every turn of an
// agent loop repeats its earlier tool results byte for byte, and each one's
// outcome is looked up instead of computed again.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zanthorix/input.h"
#include "zanthorix/request.h"

namespace zx::request {

// What became of one tool-result string.
struct ResultOutcome {
  std::optional<InputFormat> format;
  std::uint64_t tokens_before = 0;
  std::uint64_t tokens_after = 0;
  std::vector<std::string> transforms;
  std::string status;
  std::string reason;
  std::optional<std::string> replacement;  // the new JSON string literal, when the text changes
  std::optional<ResultReduction> reduction;
  std::uint64_t made_at_unix = 0;
};

// Least recently used entries go first once the bytes held pass the bound.
// Safe to use from several threads at once.
class OutcomeMemo {
 public:
  explicit OutcomeMemo(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  std::shared_ptr<const ResultOutcome> find(const std::string& key);
  void insert(const std::string& key, std::shared_ptr<const ResultOutcome> outcome);
  void clear();
  std::size_t bytes() const;

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const ResultOutcome> outcome;
    std::size_t bytes;
  };
  using Order = std::list<Entry>;

  mutable std::mutex mutex_;
  Order order_;                                                  // most recently used first
  std::unordered_map<std::string_view, Order::iterator> index_;  // keys point into order_
  std::size_t bytes_ = 0;
  std::size_t max_bytes_;
};

// The process's memo of request compression.
OutcomeMemo& shared_outcome_memo();

}  // namespace zx::request
