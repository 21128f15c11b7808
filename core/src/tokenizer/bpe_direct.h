// The direct merge: a piece of up to kMaxDirect parts merged in place, each
// step merging the pair of least rank, found from the minima of blocks of 16
// keys. Its set-up from bytes has AVX-512 forms, and up to kBatch pieces can
// be merged side by side. The seam and character paths of bpe.cpp set up
// parts of their own and run the same loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tokenizer/bpe.h"

namespace zx::tokenizer {

// Parts are tracked by their token's rank: a part is always a token, and two
// neighbouring parts merge exactly when the vocabulary has a merge for their
// pair of ranks.

inline constexpr std::uint32_t kNoKey = 0xFFFFFFFF;

// Up to kMaxDirect parts being merged: part i is token[i]; key[i] = rank of
// its pair with the next part << 8 | i (kNoKey when none), so the smallest
// key is the pair to merge next, leftmost on ties. next/prev link the live
// parts (the count of parts past the last).
struct DirectParts {
  static constexpr std::size_t kBlock = 16;
  alignas(64) std::uint32_t key[kMaxDirect];
  alignas(64) std::uint32_t block_min[kMaxDirect / kBlock];  // the smallest key of each block of 16
  Part token[kMaxDirect];
  Part merged[kMaxDirect];         // part i merged with the next, when key[i] != kNoKey
  std::uint16_t next[kMaxDirect];  // kGone once merged into the part before
  std::uint16_t prev[kMaxDirect];
  static constexpr std::uint16_t kGone = 0xFFFF;

  void set_pair(std::size_t i, Part with_next) {
    merged[i] = with_next;
    key[i] = with_next.rank == kNoRank ? kNoKey : with_next.rank << 8 | static_cast<std::uint32_t>(i);
  }
};

// Sets up d with the single bytes of p[0..n), 1 <= n <= kMaxDirect.
void set_up_bytes(const Vocabulary& vocab, DirectParts& d, const unsigned char* p, std::size_t n);

// The merge loops of up to kLanes sets of parts, run side by side: each merge
// waits on a chain of dependent loads, and independent loops interleaved let
// the core overlap those waits. jobs[c] has sizes[c] parts set up by the
// caller; parts[c] receives the number left.
inline constexpr std::size_t kLanes = 4;
void merge_lanes(const Vocabulary& vocab, DirectParts* const* jobs, const std::size_t* sizes, std::size_t* parts,
                 std::size_t count);

// Writes the first bytes of the parts left in d (set up from n bytes) to starts.
void write_starts(const DirectParts& d, std::size_t n, std::uint32_t* starts);

// Merges the parts set up in d, m of them (token, links and pair keys), with
// the lookups that suit text from characters; returns the number left.
std::size_t merge_set_up(const Vocabulary& vocab, DirectParts& d, std::size_t m);

// Merges p[0..n), n <= kMaxDirect, from single bytes. When `starts` is given,
// writes the parts' first bytes there.
std::size_t merge_direct(const Vocabulary& vocab, const unsigned char* p, std::size_t n, std::uint32_t* starts);

// Merges p[0..n) of any length with a binary heap of pairs; appends the parts'
// first bytes plus `offset` to `starts` when given.
std::size_t merge_queue(const Vocabulary& vocab, const unsigned char* p, std::size_t n,
                        std::vector<std::uint32_t>* starts, std::uint32_t offset);

// Appends the parts of p[begin..end) to `starts` (as offsets from p), merged
// directly or with the queue as the length allows.
void merge_parts(const Vocabulary& vocab, const unsigned char* p, std::size_t begin, std::size_t end,
                 std::vector<std::uint32_t>& starts);

}  // namespace zx::tokenizer
