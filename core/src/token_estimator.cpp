#include "zanthorix/token_estimator.h"

#include <string>

#include "tokenizer/counter.h"
#include "tokenizer/vocabulary.h"
#include "utf8.h"
#include "zanthorix/text.h"

namespace zx {

Result<std::unique_ptr<TiktokenEstimator>> TiktokenEstimator::o200k_base() {
  auto vocab = tokenizer::Vocabulary::embedded();
  if (!vocab) return fail(vocab.error());
  return std::unique_ptr<TiktokenEstimator>(new TiktokenEstimator());
}

EstimatorInfo TiktokenEstimator::info() const { return {"tiktoken", "o200k_base", true}; }

std::uint64_t TiktokenEstimator::count_bytes(std::string_view bytes) const {
  // Only constructed once the embedded vocabulary has proved sound.
  static const tokenizer::Vocabulary& vocab = **tokenizer::Vocabulary::embedded();
  if (utf8::is_valid(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())) {
    return tokenizer::count_tokens(vocab, bytes);
  }
  // Each invalid sequence becomes U+FFFD; only this path allocates.
  std::string scratch;
  return tokenizer::count_repaired_tokens(vocab, utf8_lossy_view(bytes, scratch));
}

EstimatorInfo ByteHeuristicEstimator::info() const { return {"heuristic", std::nullopt, false}; }

const TokenEstimator& shared_estimator() {
  // Built once, on first use; a failed construction is never retried.
  static const std::unique_ptr<TokenEstimator> exact = []() -> std::unique_ptr<TokenEstimator> {
    auto built = TiktokenEstimator::o200k_base();
    if (!built) return nullptr;
    return std::move(*built);
  }();
  static const ByteHeuristicEstimator heuristic;
  return exact ? static_cast<const TokenEstimator&>(*exact) : heuristic;
}

}  // namespace zx
