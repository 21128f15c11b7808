#include "tokenizer/bpe.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <queue>
#include <vector>

namespace zx::tokenizer {

std::size_t bpe_count_small(const Vocabulary& vocab, const unsigned char* p, std::size_t n) {
  if (n < 2) return n;
  // Part i spans [start[i], start[i + 1]); rank[i] is the rank of parts i and
  // i + 1 together.
  std::uint32_t start[kSmallPiece + 1];
  std::uint32_t rank[kSmallPiece];
  std::size_t parts = n;
  for (std::size_t i = 0; i < n; ++i) start[i] = static_cast<std::uint32_t>(i);
  start[n] = static_cast<std::uint32_t>(n);
  for (std::size_t i = 0; i + 1 < n; ++i) rank[i] = vocab.pair_rank(p[i], p[i + 1]);
  rank[n - 1] = kNoRank;

  auto joined_rank = [&](std::size_t i) {  // parts i and i + 1, when both exist
    if (i + 2 > parts) return kNoRank;
    return vocab.rank(p + start[i], start[i + 2] - start[i]);
  };
  while (parts > 1) {
    std::size_t best = 0;
    for (std::size_t i = 1; i + 1 < parts; ++i) {
      if (rank[i] < rank[best]) best = i;
    }
    if (rank[best] == kNoRank) break;
    // Merge parts best and best + 1.
    std::memmove(start + best + 1, start + best + 2, (parts - best - 1) * sizeof start[0]);
    std::memmove(rank + best + 1, rank + best + 2, (parts - best - 2) * sizeof rank[0]);
    --parts;
    rank[parts - 1] = kNoRank;
    rank[best] = joined_rank(best);
    if (best > 0) rank[best - 1] = joined_rank(best - 1);
  }
  return parts;
}

std::size_t bpe_count_queue(const Vocabulary& vocab, const unsigned char* p, std::size_t n) {
  if (n < 2) return n;
  // end[i]: end of the part starting at i (0 once merged away); prev[i]: the
  // start of the part before; pair[i]: rank of part i joined with the next.
  std::vector<std::uint32_t> end(n), prev(n), pair(n);
  // Entries rank << 32 | start; stale ones are skipped when popped.
  std::vector<std::uint64_t> heap;
  heap.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    end[i] = static_cast<std::uint32_t>(i + 1);
    prev[i] = static_cast<std::uint32_t>(i - 1);
    pair[i] = i + 1 < n ? vocab.pair_rank(p[i], p[i + 1]) : kNoRank;
    if (pair[i] != kNoRank) heap.push_back(std::uint64_t{pair[i]} << 32 | i);
  }
  std::greater<std::uint64_t> later;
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
    // A pair's span only grows, so an unchanged rank means an unchanged pair.
    if (end[i] == 0 || pair[i] != r) continue;
    const std::uint32_t j = end[i];
    const std::uint32_t k = end[j];
    end[i] = k;
    end[j] = 0;
    if (k < n) prev[k] = i;
    --parts;
    set_pair(i, k < n ? vocab.rank(p + i, end[k] - i) : kNoRank);
    if (i > 0) {
      const std::uint32_t h = prev[i];
      set_pair(h, vocab.rank(p + h, k - h));
    }
  }
  return parts;
}

std::size_t bpe_count(const Vocabulary& vocab, const unsigned char* p, std::size_t n) {
  if (n <= kSmallPiece) return bpe_count_small(vocab, p, n);
  return bpe_count_queue(vocab, p, n);
}

}  // namespace zx::tokenizer
