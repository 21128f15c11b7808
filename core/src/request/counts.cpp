#include "request/counts.h"

#include <functional>

namespace zx::request {
namespace {

// Large enough that a count's set-up is negligible, small enough that a new
// turn re-counts little more than what it adds.
constexpr std::size_t kChunkBytes = 4096;
constexpr std::size_t kSharedMemoEntries = std::size_t{1} << 16;

// The end of the chunk starting at `start`: the first declared cut at least
// kChunkBytes on, or the end of the text.
std::size_t chunk_end(std::string_view text, std::size_t start, const TokenEstimator& estimator) {
  for (std::size_t p = start + kChunkBytes; p < text.size(); ++p) {
    if (estimator.additive_between(static_cast<unsigned char>(text[p - 1]), static_cast<unsigned char>(text[p])))
      return p;
  }
  return text.size();
}

}  // namespace

bool CountMemo::find(std::uint64_t hash, std::size_t length, std::uint64_t& count) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(Key{hash, length});
  if (it == counts_.end()) return false;
  count = it->second;
  return true;
}

void CountMemo::insert(std::uint64_t hash, std::size_t length, std::uint64_t count) {
  std::lock_guard lock(mutex_);
  if (counts_.size() >= max_entries_) counts_.clear();
  counts_.insert_or_assign(Key{hash, length}, count);
}

void CountMemo::clear() {
  std::lock_guard lock(mutex_);
  counts_.clear();
}

CountMemo& shared_count_memo() {
  static CountMemo memo(kSharedMemoEntries);
  return memo;
}

std::uint64_t count_by_chunks(std::string_view text, const TokenEstimator& estimator, CountMemo& memo) {
  std::uint64_t total = 0;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = chunk_end(text, start, estimator);
    const std::string_view chunk = text.substr(start, end - start);
    const std::uint64_t hash = std::hash<std::string_view>{}(chunk);
    std::uint64_t count = 0;
    if (!memo.find(hash, chunk.size(), count)) {
      count = estimator.count_bytes(chunk);
      memo.insert(hash, chunk.size(), count);
    }
    total += count;
    start = end;
  }
  return total;
}

}  // namespace zx::request
