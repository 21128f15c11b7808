// Token counts of whole request bodies, chunk by chunk: an agent re-sends its
// transcript on every turn, so most chunks of a body were counted before.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "zanthorix/token_estimator.h"

namespace zx::request {

// Chunk counts by a 64-bit hash and the length of the chunk. A collision could
// only misstate a count in an account, never change a body. Bounded by entries;
// when full it starts over empty.
class CountMemo {
 public:
  explicit CountMemo(std::size_t max_entries) : max_entries_(max_entries) {}
  bool find(std::uint64_t hash, std::size_t length, std::uint64_t& count) const;
  void insert(std::uint64_t hash, std::size_t length, std::uint64_t count);
  void clear();

 private:
  struct Key {
    std::uint64_t hash;
    std::size_t length;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return static_cast<std::size_t>(k.hash ^ (k.length * 0x9e3779b97f4a7c15ull));
    }
  };
  mutable std::mutex mutex_;
  std::unordered_map<Key, std::uint64_t, KeyHash> counts_;
  std::size_t max_entries_;
};

CountMemo& shared_count_memo();

// The estimator's count of `text`, as the sum of the counts of chunks cut
// where the estimator declares counts additive (chunk boundaries depend only
// on the bytes before them, so a shared prefix gives the same chunks).
std::uint64_t count_by_chunks(std::string_view text, const TokenEstimator& estimator, CountMemo& memo);

}  // namespace zx::request
