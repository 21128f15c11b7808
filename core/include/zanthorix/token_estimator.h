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
  // Whether counts add up across a cut between these two bytes: for any
  // texts a and b, where a ends with `before` and b starts with `after`,
  // count_bytes(a + b) == count_bytes(a) + count_bytes(b). Lets a caller
  // re-count only the part of a text that changed. Claims nothing by default.
  virtual bool additive_between(unsigned char before, unsigned char after) const {
    (void)before, (void)after;
    return false;
  }
};

// Exact o200k_base counts, special tokens recognized.
class TiktokenEstimator final : public TokenEstimator {
 public:
  static Result<std::unique_ptr<TiktokenEstimator>> o200k_base();
  EstimatorInfo info() const override;
  std::uint64_t count_bytes(std::string_view bytes) const override;
  // An ASCII digit after a printable ASCII character that is not a digit
  // always starts a new pre-token piece (no alternative of the pattern joins
  // a digit to such a character, and none looks behind), pieces are encoded
  // independently, and no special token contains a digit.
  bool additive_between(unsigned char before, unsigned char after) const override {
    auto digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
    return digit(after) && before > ' ' && before < 0x7f && !digit(before);
  }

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
