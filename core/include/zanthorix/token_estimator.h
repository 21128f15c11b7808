// Token counting: the estimator interface, the exact o200k_base counter and
// the bytes/4 heuristic, and the process-wide shared estimator.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "zanthorix/errors.h"
#include "zanthorix/report.h"

namespace zx {

class TokenEstimator {
 public:
  virtual ~TokenEstimator() = default;
  virtual EstimatorInfo info() const = 0;
  // Any bytes; invalid UTF-8 counts as if each invalid sequence were U+FFFD.
  virtual std::uint64_t count_bytes(std::string_view bytes) const = 0;
};

// Exact o200k_base counts, special tokens recognized.
class TiktokenEstimator final : public TokenEstimator {
 public:
  static Result<std::unique_ptr<TiktokenEstimator>> o200k_base();
  EstimatorInfo info() const override;
  std::uint64_t count_bytes(std::string_view bytes) const override;

 private:
  TiktokenEstimator() = default;
};

// ceil(len / 4).
class ByteHeuristicEstimator final : public TokenEstimator {
 public:
  EstimatorInfo info() const override;
  std::uint64_t count_bytes(std::string_view bytes) const override { return (bytes.size() + 3) / 4; }
};

// The estimator `compress` uses: the exact one, built once on first use, or
// the heuristic when it could not be built (never retried).
const TokenEstimator& shared_estimator();

}  // namespace zx
