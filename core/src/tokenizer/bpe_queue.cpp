// The queue merge: a piece of any length merged with a binary heap of its
// pairs. The plain algorithm, for pieces too long to merge directly and for
// tests to compare against.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "tokenizer/bpe_direct.h"

namespace zx::tokenizer {

std::size_t merge_queue(const Vocabulary& vocab, const unsigned char* p, std::size_t n,
                        std::vector<std::uint32_t>* starts, std::uint32_t offset) {
  // next[i]: the start of the part after part i (n at the end; 0 once part i
  // is merged away); prev[i]: the start of the part before; token[i]: part
  // i; pair[i]: part i merged with the next.
  std::vector<std::uint32_t> next(n), prev(n);
  std::vector<Part> token(n), pair(n);
  std::vector<std::uint64_t> heap;  // rank << 32 | start; stale entries are skipped
  heap.reserve(n);
  const std::greater<std::uint64_t> later;
  auto set_pair = [&](std::uint32_t i, Part merged) {
    pair[i] = merged;
    if (merged.rank != kNoRank) {
      heap.push_back(std::uint64_t{merged.rank} << 32 | i);
      std::push_heap(heap.begin(), heap.end(), later);
    }
  };
  for (std::size_t i = 0; i < n; ++i) {
    next[i] = static_cast<std::uint32_t>(i + 1);
    prev[i] = static_cast<std::uint32_t>(i - 1);
    token[i] = vocab.byte_part(p[i]);
    pair[i] = i + 1 < n ? vocab.pair_part(p[i], p[i + 1]) : Part{kNoRank, 0};
    if (pair[i].rank != kNoRank) heap.push_back(std::uint64_t{pair[i].rank} << 32 | i);
  }
  std::make_heap(heap.begin(), heap.end(), later);
  std::size_t parts = n;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    const std::uint64_t top = heap.back();
    heap.pop_back();
    const auto i = static_cast<std::uint32_t>(top);
    // A pair's bytes only grow, so an unchanged rank means an unchanged pair.
    if (next[i] == 0 || pair[i].rank != static_cast<std::uint32_t>(top >> 32)) continue;
    const Part merged = pair[i];
    const std::uint32_t j = next[i];
    const std::uint32_t k = next[j];
    token[i] = merged;
    next[i] = k;
    next[j] = 0;
    if (k < n) prev[k] = i;
    --parts;
    set_pair(i, k < n ? vocab.merged(merged, token[k].rank) : Part{kNoRank, 0});
    if (i > 0) set_pair(prev[i], vocab.merged(token[prev[i]], merged.rank));
  }
  if (starts) {
    for (std::uint32_t i = 0; i < n; i = next[i]) starts->push_back(i + offset);
  }
  return parts;
}

void merge_parts(const Vocabulary& vocab, const unsigned char* p, std::size_t begin, std::size_t end,
                 std::vector<std::uint32_t>& starts) {
  const std::size_t n = end - begin;
  if (n <= kMaxDirect) {
    std::uint32_t local[kMaxDirect];
    const std::size_t parts = merge_direct(vocab, p + begin, n, local);
    for (std::size_t i = 0; i < parts; ++i) starts.push_back(static_cast<std::uint32_t>(local[i] + begin));
  } else {
    merge_queue(vocab, p + begin, n, &starts, static_cast<std::uint32_t>(begin));
  }
}

bool compatible(const Vocabulary& vocab, const unsigned char* p, std::size_t cut, std::size_t n) {
  if (n > kMaxDirect) {
    std::vector<std::uint32_t> starts;
    merge_queue(vocab, p, n, &starts, 0);
    return std::binary_search(starts.begin(), starts.end(), static_cast<std::uint32_t>(cut));
  }
  std::uint32_t starts[kMaxDirect];
  const std::size_t parts = merge_direct(vocab, p, n, starts);
  return std::binary_search(starts, starts + parts, static_cast<std::uint32_t>(cut));
}

std::size_t bpe_count_whole(const Vocabulary& vocab, const unsigned char* p, std::size_t n) {
  if (n < 2) return n;
  return merge_queue(vocab, p, n, nullptr, 0);
}

}  // namespace zx::tokenizer
