#include "tokenizer/bpe.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace zx::tokenizer {

// Parts are tracked by their token's rank: a part is always a token, and the
// concatenation of two parts is a token exactly when the merge table has the
// pair of ranks.

std::size_t bpe_count_small(const Vocabulary& vocab, const unsigned char* p, std::size_t n) {
  if (n < 2) return n;
  // token[i]: rank of part i; pair[i]: rank of parts i and i + 1 merged.
  std::uint32_t token[kSmallPiece];
  std::uint32_t pair[kSmallPiece];
  for (std::size_t i = 0; i + 1 < n; ++i) {
    token[i] = vocab.byte_rank(p[i]);
    pair[i] = vocab.pair_rank(p[i], p[i + 1]);
  }
  token[n - 1] = vocab.byte_rank(p[n - 1]);
  pair[n - 1] = kNoRank;

  std::size_t parts = n;
  while (parts > 1) {
    std::size_t best = 0;
    for (std::size_t i = 1; i + 1 < parts; ++i) {
      if (pair[i] < pair[best]) best = i;
    }
    if (pair[best] == kNoRank) break;
    token[best] = pair[best];
    const std::size_t tail = (parts - best - 2) * sizeof token[0];
    std::memmove(token + best + 1, token + best + 2, tail);
    std::memmove(pair + best + 1, pair + best + 2, tail);
    --parts;
    if (best + 1 < parts) pair[best] = vocab.merged_rank(token[best], token[best + 1]);
    else pair[best] = kNoRank;
    if (best > 0) pair[best - 1] = vocab.merged_rank(token[best - 1], token[best]);
  }
  return parts;
}

std::size_t bpe_count_queue(const Vocabulary& vocab, const unsigned char* p, std::size_t n) {
  if (n < 2) return n;
  // Parts are named by their first byte. next[i]: the start of the following
  // part (n at the end; 0 once part i is merged away); prev[i]: the start of
  // the preceding part; token[i], pair[i] as in bpe_count_small.
  thread_local std::vector<std::uint32_t> next, prev, token, pair;
  thread_local std::vector<std::uint64_t> heap;  // rank << 32 | start; stale entries skipped
  next.resize(n);
  prev.resize(n);
  token.resize(n);
  pair.resize(n);
  heap.clear();
  for (std::size_t i = 0; i < n; ++i) {
    next[i] = static_cast<std::uint32_t>(i + 1);
    prev[i] = static_cast<std::uint32_t>(i - 1);
    token[i] = vocab.byte_rank(p[i]);
    pair[i] = i + 1 < n ? vocab.pair_rank(p[i], p[i + 1]) : kNoRank;
    if (pair[i] != kNoRank) heap.push_back(std::uint64_t{pair[i]} << 32 | i);
  }
  const std::greater<std::uint64_t> later;
  std::make_heap(heap.begin(), heap.end(), later);
  auto set_pair = [&](std::uint32_t i, std::uint32_t r) {
    pair[i] = r;
    if (r != kNoRank) {
      heap.push_back(std::uint64_t{r} << 32 | i);
      std::push_heap(heap.begin(), heap.end(), later);
    }
  };

  std::size_t parts = n;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    const std::uint64_t top = heap.back();
    heap.pop_back();
    const auto i = static_cast<std::uint32_t>(top);
    const auto r = static_cast<std::uint32_t>(top >> 32);
    // A pair's bytes only grow, so an unchanged rank means an unchanged pair.
    if (next[i] == 0 || pair[i] != r) continue;
    const std::uint32_t j = next[i];
    const std::uint32_t k = next[j];
    token[i] = r;
    next[i] = k;
    next[j] = 0;
    if (k < n) prev[k] = i;
    --parts;
    set_pair(i, k < n ? vocab.merged_rank(r, token[k]) : kNoRank);
    if (i > 0) set_pair(prev[i], vocab.merged_rank(token[prev[i]], r));
  }
  return parts;
}

std::size_t bpe_count(const Vocabulary& vocab, const unsigned char* p, std::size_t n) {
  if (n <= kSmallPiece) return bpe_count_small(vocab, p, n);
  return bpe_count_queue(vocab, p, n);
}

}  // namespace zx::tokenizer
