#include "tokenizer/bpe.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "tokenizer/cpu.h"

// On x86-64 the merge loops come in an AVX2 build too, picked at load time:
// their minimum searches vectorize twice as wide.
#if defined(__x86_64__)
#define ZX_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define ZX_AVX2_CLONES
#endif

namespace zx::tokenizer {
namespace {

// Parts are tracked by their token's rank: a part is always a token, and two
// neighbouring parts merge exactly when the vocabulary has a merge for their
// pair of ranks.

constexpr std::uint32_t kNoKey = 0xFFFFFFFF;

bool is_ascii(const unsigned char* p, std::size_t n) {
  std::uint64_t high = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) high |= load64(p + i);
  for (; i < n; ++i) high |= p[i];
  return (high & 0x8080808080808080ull) == 0;
}

// Up to kMaxDirect parts being merged: part i is token[i]; key[i] = rank of
// its pair with the next part << 8 | i (kNoKey when none), so the smallest
// key is the pair to merge next, leftmost on ties. next/prev link the live
// parts (the count of parts past the last).
struct DirectParts {
  static constexpr std::size_t kBlock = 16;
  alignas(64) std::uint32_t key[kMaxDirect];
  alignas(64) std::uint32_t block_min[kMaxDirect / kBlock];  // the smallest key of each block of 16
  Part token[kMaxDirect];
  Part merged[kMaxDirect];  // part i merged with the next, when key[i] != kNoKey
  std::uint16_t next[kMaxDirect];  // kGone once merged into the part before
  std::uint16_t prev[kMaxDirect];
  static constexpr std::uint16_t kGone = 0xFFFF;

  void set_pair(std::size_t i, Part with_next) {
    merged[i] = with_next;
    key[i] = with_next.rank == kNoRank ? kNoKey : with_next.rank << 8 | static_cast<std::uint32_t>(i);
  }
};

inline std::uint32_t smallest(const std::uint32_t* keys, std::size_t n) {
  std::uint32_t best = kNoKey;
  for (std::size_t i = 0; i < n; ++i) best = keys[i] < best ? keys[i] : best;
  return best;
}

// The same over exactly N keys: no remainder to handle.
template <std::size_t N>
[[gnu::always_inline]] inline std::uint32_t smallest_of(const std::uint32_t* keys) {
  std::uint32_t best = kNoKey;
  for (std::size_t i = 0; i < N; ++i) best = keys[i] < best ? keys[i] : best;
  return best;
}

// How merge lookups are made: with Vocabulary::merged, or its branch-free
// form where the groups and outcomes are too mixed to predict (with AVX-512
// when the processor has it).
enum class Lookup { kPredictable, kBranchFree, kAvx512 };

template <Lookup kLookup>
inline Part merged_with(const Vocabulary& vocab, Part left, std::uint32_t right) {
#if defined(__x86_64__)
  if constexpr (kLookup == Lookup::kAvx512) return vocab.merged_avx512(left, right);
#endif
  if constexpr (kLookup == Lookup::kBranchFree) return vocab.merged_branch_free(left, right);
  return vocab.merged(left, right);
}

// One merge: parts i and next[i] become the token d.merged[i]. Returns the
// parts whose keys changed: i and the part before it (i when none).
template <Lookup kLookup>
inline std::size_t merge_at(const Vocabulary& vocab, DirectParts& d, std::size_t i, std::size_t m) {
  const std::size_t j = d.next[i];
  const std::size_t k = d.next[j];
  // The merged token was found when the pair's key was set.
  const Part merged = d.merged[i];
  d.token[i] = merged;
  d.key[j] = kNoKey;
  d.next[j] = DirectParts::kGone;
  d.next[i] = static_cast<std::uint16_t>(k);
  if (k < m) {
    d.prev[k] = static_cast<std::uint16_t>(i);
    d.set_pair(i, merged_with<kLookup>(vocab, merged, d.token[k].rank));
  } else {
    d.key[i] = kNoKey;
  }
  if (i == 0) return i;
  const std::size_t h = d.prev[i];
  d.set_pair(h, merged_with<kLookup>(vocab, d.token[h], merged.rank));
  return h;
}

constexpr std::size_t kBlock = DirectParts::kBlock;

// Pads the keys to whole blocks and computes the blocks' minima; returns the
// number of blocks.
[[gnu::always_inline]] inline std::size_t start_blocks(DirectParts& d, std::size_t m) {
  const std::size_t blocks = (m + kBlock - 1) / kBlock;
  for (std::size_t i = m; i < blocks * kBlock; ++i) d.key[i] = kNoKey;
  for (std::size_t b = 0; b < blocks; ++b) d.block_min[b] = smallest(d.key + b * kBlock, kBlock);
  for (std::size_t b = blocks; b < 8; ++b) d.block_min[b] = kNoKey;  // the lanes read at least eight
  return blocks;
}

// Refreshes the minima of the blocks whose keys a merge at part i changed:
// those of i, of j (merged away) and of h (before i).
[[gnu::always_inline]] inline void refresh_blocks(DirectParts& d, std::size_t i, std::size_t j, std::size_t h) {
  auto refresh = [&d](std::size_t k) { d.block_min[k / kBlock] = smallest(d.key + k / kBlock * kBlock, kBlock); };
  refresh(i);
  if (j / kBlock != i / kBlock) refresh(j);
  if (h / kBlock != i / kBlock) refresh(h);
}

// Merges the pair at part i and refreshes the blocks whose keys changed.
template <Lookup kLookup>
[[gnu::always_inline]] inline void merge_and_refresh(const Vocabulary& vocab, DirectParts& d, std::size_t i,
                                                     std::size_t m) {
  const std::size_t j = d.next[i];  // its key is cleared by the merge
  const std::size_t h = merge_at<kLookup>(vocab, d, i, m);
  refresh_blocks(d, i, j, h);
}

// The merge loop over the parts set up in d, m of them; returns the number
// left. The keys' minimum is kept per block of 16, so finding the smallest
// key reads the block minima, and a merge refreshes the few blocks whose
// keys it changed.
template <Lookup kLookup>
[[gnu::always_inline]] inline std::size_t merge_loop_with(const Vocabulary& vocab, DirectParts& d, std::size_t m) {
  const std::size_t blocks = start_blocks(d, m);
  std::size_t parts = m;
  for (;;) {
    const std::uint32_t best = smallest(d.block_min, blocks);
    if (best == kNoKey) return parts;
    merge_and_refresh<kLookup>(vocab, d, best & 0xff, m);
    --parts;
  }
}

// One cloned function per lookup: a function template cannot be cloned by
// every compiler.
ZX_AVX2_CLONES
std::size_t merge_loop_branch_free(const Vocabulary& vocab, DirectParts& d, std::size_t m) {
  return merge_loop_with<Lookup::kBranchFree>(vocab, d, m);
}

ZX_AVX2_CLONES
std::size_t merge_loop_predictable(const Vocabulary& vocab, DirectParts& d, std::size_t m) {
  return merge_loop_with<Lookup::kPredictable>(vocab, d, m);
}

// The merge loops of up to kLanes sets of parts, run side by side: each merge
// waits on a chain of dependent loads, and independent loops interleaved let
// the core overlap those waits. jobs[c] has sizes[c] parts set up by the
// caller; parts[c] receives the number left. The loops go in rounds: each
// lane's next merge is chosen first, then the merges are made, so that the
// merges' lookups of all lanes are in flight together (measured: a tenth
// faster than choosing and merging lane by lane; slower for a single lane,
// hence the merge loops above).
constexpr std::size_t kLanes = 4;

template <Lookup kLookup>
[[gnu::always_inline]] inline void merge_lanes_with(const Vocabulary& vocab, DirectParts* const* jobs,
                                                    const std::size_t* sizes, std::size_t* parts, std::size_t count) {
  std::size_t blocks[kLanes];
  bool live[kLanes];
  std::size_t running = count;
  for (std::size_t c = 0; c < count; ++c) {
    blocks[c] = start_blocks(*jobs[c], sizes[c]);
    parts[c] = sizes[c];
    live[c] = true;
  }
  while (running > 0) {
    std::size_t chosen[kLanes];
    for (std::size_t c = 0; c < count; ++c) {
      chosen[c] = kMaxDirect;
      if (!live[c]) continue;
      const std::uint32_t best =
          blocks[c] <= 8 ? smallest_of<8>(jobs[c]->block_min) : smallest(jobs[c]->block_min, blocks[c]);
      if (best == kNoKey) {
        live[c] = false;
        --running;
        continue;
      }
      chosen[c] = best & 0xff;
    }
    // All the lanes' merges, then their blocks' refreshes: a refresh reads
    // keys the merge has just stored, which takes a while to come through.
    std::size_t removed[kLanes], before[kLanes];
    for (std::size_t c = 0; c < count; ++c) {
      if (chosen[c] == kMaxDirect) continue;
      removed[c] = jobs[c]->next[chosen[c]];
      before[c] = merge_at<kLookup>(vocab, *jobs[c], chosen[c], sizes[c]);
      --parts[c];
    }
    for (std::size_t c = 0; c < count; ++c) {
      if (chosen[c] == kMaxDirect) continue;
      refresh_blocks(*jobs[c], chosen[c], removed[c], before[c]);
    }
  }
}

ZX_AVX2_CLONES
void merge_lanes_portable(const Vocabulary& vocab, DirectParts* const* jobs, const std::size_t* sizes,
                          std::size_t* parts, std::size_t count) {
  merge_lanes_with<Lookup::kBranchFree>(vocab, jobs, sizes, parts, count);
}

#if defined(__x86_64__)
// With AVX-512 lookups (8% faster on letters at random). Flattened: the
// lookups, built for AVX-512, can only be inlined into code built for it.
__attribute__((flatten)) ZX_TARGET_AVX512 void merge_lanes_avx512(const Vocabulary& vocab,
                                                                  DirectParts* const* jobs,
                                                                  const std::size_t* sizes, std::size_t* parts,
                                                                  std::size_t count) {
  merge_lanes_with<Lookup::kAvx512>(vocab, jobs, sizes, parts, count);
}
#endif

void merge_lanes(const Vocabulary& vocab, DirectParts* const* jobs, const std::size_t* sizes, std::size_t* parts,
                 std::size_t count) {
#if defined(__x86_64__)
  if (use_avx512()) return merge_lanes_avx512(vocab, jobs, sizes, parts, count);
#endif
  merge_lanes_portable(vocab, jobs, sizes, parts, count);
}

// The links of parts not merged yet: each part's neighbours are i - 1 and i + 1.
struct FirstLinks {
  std::uint16_t next[kMaxDirect], prev[kMaxDirect];
  constexpr FirstLinks() : next(), prev() {
    for (std::size_t i = 0; i < kMaxDirect; ++i) {
      next[i] = static_cast<std::uint16_t>(i + 1);
      prev[i] = static_cast<std::uint16_t>(i - 1);
    }
  }
};
constexpr FirstLinks kFirstLinks;

#if defined(__x86_64__)
// Sets up the parts of set_up_bytes eight bytes at a time, with gathers from
// the byte and pair tables, as far as eight more bytes go; returns how far
// (6% faster on letters at random).
ZX_TARGET_AVX512 std::size_t set_up_bytes_avx512(const Vocabulary& vocab, DirectParts& d, const unsigned char* p,
                                                 std::size_t n) {
  const auto* bytes = reinterpret_cast<const long long*>(vocab.byte_part_words());
  const auto* pairs = reinterpret_cast<const long long*>(vocab.pair_part_words());
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i no_key = _mm256_set1_epi32(-1);
  std::size_t i = 0;
  for (; i + 9 <= n; i += 8) {
    const __m256i first = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + i)));
    const __m256i second = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + i + 1)));
    // (The masked forms, all lanes on: the plain ones start from an
    // undefined register, which GCC 12 warns of.)
    const __m512i token = _mm512_mask_i32gather_epi64(_mm512_setzero_si512(), 0xFF, first, bytes, 8);
    const __m512i pair = _mm512_mask_i32gather_epi64(
        _mm512_setzero_si512(), 0xFF, _mm256_or_si256(_mm256_slli_epi32(first, 8), second), pairs, 8);
    _mm512_storeu_si512(d.token + i, token);
    _mm512_storeu_si512(d.merged + i, pair);
    // The keys as set_pair makes them: rank << 8 | i, or kNoKey.
    const __m256i rank = _mm512_maskz_cvtepi64_epi32(0xFF, pair);
    const __m256i key =
        _mm256_or_si256(_mm256_slli_epi32(rank, 8), _mm256_add_epi32(lanes, _mm256_set1_epi32(static_cast<int>(i))));
    const __mmask8 merges = _mm256_cmpneq_epi32_mask(rank, no_key);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d.key + i), _mm256_mask_blend_epi32(merges, no_key, key));
  }
  return i;
}
#endif

// Sets up d with the single bytes of p[0..n), 1 <= n <= kMaxDirect.
void set_up_bytes(const Vocabulary& vocab, DirectParts& d, const unsigned char* p, std::size_t n) {
  std::memcpy(d.next, kFirstLinks.next, n * sizeof d.next[0]);
  std::memcpy(d.prev, kFirstLinks.prev, n * sizeof d.prev[0]);
  std::size_t i = 0;
#if defined(__x86_64__)
  if (use_avx512()) i = set_up_bytes_avx512(vocab, d, p, n);
#endif
  for (; i + 1 < n; ++i) {
    d.token[i] = vocab.byte_part(p[i]);
    d.set_pair(i, vocab.pair_part(p[i], p[i + 1]));
  }
  d.token[n - 1] = vocab.byte_part(p[n - 1]);
  d.key[n - 1] = kNoKey;
}

#if defined(__x86_64__)
// write_starts sixteen parts at a time: the starts of the parts left,
// compressed out of their indexes by the mask of links still in use.
ZX_TARGET_AVX512 void write_starts_avx512(const DirectParts& d, std::size_t n, std::uint32_t* starts) {
  __m512i index = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  std::size_t out = 0;
  for (std::size_t i = 0; i < n; i += 16) {
    const __mmask16 present = static_cast<__mmask16>(n - i >= 16 ? 0xFFFF : (1u << (n - i)) - 1);
    const __m256i next = _mm256_maskz_loadu_epi16(present, d.next + i);
    const __mmask16 live = _mm256_mask_cmpneq_epi16_mask(present, next, _mm256_set1_epi16(-1));
    const unsigned kept = static_cast<unsigned>(std::popcount(static_cast<unsigned>(live)));
    _mm512_mask_storeu_epi32(starts + out, static_cast<__mmask16>((1u << kept) - 1),
                             _mm512_maskz_compress_epi32(live, index));
    out += kept;
    index = _mm512_add_epi32(index, _mm512_set1_epi32(16));
  }
}
#endif

// Writes the first bytes of the parts left in d (set up from n bytes) to starts.
void write_starts(const DirectParts& d, std::size_t n, std::uint32_t* starts) {
#if defined(__x86_64__)
  if (use_avx512()) return write_starts_avx512(d, n, starts);
#endif
  // A scan rather than a walk along the links: no chain of loads.
  for (std::size_t i = 0, out = 0; i < n; ++i) {
    starts[out] = static_cast<std::uint32_t>(i);
    out += d.next[i] != DirectParts::kGone;
  }
}

// Merges p[0..n), n <= kMaxDirect, from single bytes. When `starts` is given,
// writes the parts' first bytes there.
std::size_t merge_direct(const Vocabulary& vocab, const unsigned char* p, std::size_t n, std::uint32_t* starts) {
  DirectParts d;
  set_up_bytes(vocab, d, p, n);
  const std::size_t parts = merge_loop_branch_free(vocab, d, n);
  if (starts) write_starts(d, n, starts);
  return parts;
}

// Merges p[0..n) of any length with a binary heap of pairs; appends the parts'
// first bytes plus `offset` to `starts` when given.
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

// Appends the parts of p[begin..end) to `starts` (as offsets from p).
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

// Verdicts on the compatibility of pairs of tokens, by their ranks,
// remembered per thread: text repeats its neighbouring tokens.
struct SeamMemo {
  std::uint64_t entries[16384] = {};  // a << 37 | b << 19 | verdict << 18 | 1: 0 is empty
};

// Whether tokens ranked a and b are compatible; `check` decides when the memo
// does not know.
template <class Check>
bool remembered_compatible(SeamMemo& memo, std::uint32_t a, std::uint32_t b, Check check) {
  const std::uint64_t key = std::uint64_t{a} << 37 | std::uint64_t{b} << 19 | 1;
  std::uint64_t& entry = memo.entries[((std::uint64_t{a} * 0x9E3779B97F4A7C15ull) ^ b) * 0x9E3779B97F4A7C15ull >> 50];
  if ((entry & ~(std::uint64_t{1} << 18)) == key) return (entry >> 18) & 1;
  const bool verdict = check();
  entry = key | std::uint64_t{verdict} << 18;
  return verdict;
}

// The parts of recent chunks, by exact bytes: long pieces are often runs of
// one repeated unit (spaces, rules of dashes), whose chunks are all alike.
class ChunkMemo {
 public:
  // The number of parts of chunk p[0..kChunk) and their starts, or 0.
  std::size_t find(const unsigned char* p, std::uint64_t hash, std::uint32_t* starts) const {
    const Entry& e = entries_[hash % kEntries];
    if (e.parts == 0 || e.hash != hash || std::memcmp(e.bytes, p, kChunk) != 0) return 0;
    for (std::size_t i = 0; i < e.parts; ++i) starts[i] = e.starts[i];
    return e.parts;
  }
  void put(const unsigned char* p, std::uint64_t hash, const std::uint32_t* starts, std::size_t parts) {
    Entry& e = entries_[hash % kEntries];
    e.hash = hash;
    e.parts = static_cast<std::uint32_t>(parts);
    std::memcpy(e.bytes, p, kChunk);
    for (std::size_t i = 0; i < parts; ++i) e.starts[i] = static_cast<std::uint8_t>(starts[i]);
  }

 private:
  static constexpr std::size_t kEntries = 8;
  struct Entry {
    std::uint64_t hash = 0;
    std::uint32_t parts = 0;
    unsigned char bytes[kChunk];
    std::uint8_t starts[kChunk];
  };
  static_assert(kChunk <= 256);
  Entry entries_[kEntries];
};

}  // namespace

// What merging keeps between pieces. Fetched once per count and passed
// down: a thread_local read per piece is slow inside a shared library.
struct MergeScratch {
  SeamMemo seams;
  ChunkMemo chunks;
  std::vector<std::uint32_t> tokens, ranks, window, trial, trial_ranks;  // merge_from_chars' buffers
};

namespace {

// Chunked merging of a long piece. `out` holds the starts of the last
// tokens settled; each chunk's tokens join it once the seam between them is
// compatible, or after a window around the seam has been merged again. A
// chunk ends within its last kCutWindow bytes, between the two bytes whose
// pair ranks highest (the last such place on ties, so that runs of one
// unit still make whole chunks for the memo): a token rarely spans a pair
// that merges late or not at all, so fewer seams need a window (a tenth
// faster on letters at random). Only
// the last kKeptTokens or more are kept (`dropped` counts the others), which
// bounds the memory of a piece of any length: a window that would reach
// further back has never been seen, and merging the whole piece answers it.
std::size_t merge_long(const Vocabulary& vocab, MergeScratch& scratch, const unsigned char* p, std::size_t n) {
  constexpr std::size_t kCutWindow = 8;
  constexpr std::size_t kKeptTokens = 2048;
  constexpr std::size_t kRealignBack = 32;
  std::vector<std::uint32_t> out, chunk, window;
  std::size_t dropped = 0;
  out.reserve(std::min(n / 2, 2 * kKeptTokens + kChunk));
  // Seams between long tokens are remembered by the tokens' ranks.
  // The tokens' ranks are looked up unless given.
  auto compatible_at = [&](std::size_t a, std::size_t b, std::size_t end, std::uint32_t left = kNoRank,
                           std::uint32_t right = kNoRank) {
    if (left == kNoRank) left = vocab.rank(p + a, b - a);
    if (right == kNoRank) right = vocab.rank(p + b, end - b);
    if (end - a <= 24) return compatible_tokens(vocab, left, right);
    return remembered_compatible(scratch.seams, left, right, [&] { return compatible_tokens(vocab, left, right); });
  };
  ChunkMemo& memo = scratch.chunks;
  // Chunks are merged kLanes at a time, side by side.
  DirectParts lanes[kLanes];
  std::uint32_t starts[kLanes][kMaxDirect];
  std::size_t parts[kLanes];
  // The ranks of each chunk's first and last tokens, when merged here; and
  // of the last settled token, when known.
  std::uint32_t first_rank[kLanes], last_rank[kLanes], out_last_rank = kNoRank;
  for (std::size_t batch = 0; batch < n;) {
    DirectParts* jobs[kLanes];
    std::size_t sizes[kLanes], job_parts[kLanes], lane_of_job[kLanes], count = 0, jobs_count = 0;
    std::uint64_t hashes[kLanes];
    std::size_t begins[kLanes + 1];
    begins[0] = batch;
    for (std::size_t begin = batch; begin < n && count < kLanes; begin = begins[++count]) {
      std::size_t cut = std::min(n, begin + kChunk);
      if (cut < n) {
        const std::size_t last = cut;
        std::uint32_t highest = vocab.pair_part(p[cut - 1], p[cut]).rank;
        for (std::size_t q = last - 1; q > last - kCutWindow; --q) {
          const std::uint32_t rank = vocab.pair_part(p[q - 1], p[q]).rank;
          if (rank > highest) {
            highest = rank;
            cut = q;
          }
        }
      }
      begins[count + 1] = cut;
      const std::size_t size = cut - begin;
      hashes[count] = size == kChunk ? byte_hash(p + begin, size) : 0;
      first_rank[count] = last_rank[count] = kNoRank;
      if (size == kChunk && (parts[count] = memo.find(p + begin, hashes[count], starts[count])) != 0) continue;
      sizes[jobs_count] = size;
      set_up_bytes(vocab, lanes[jobs_count], p + begin, size);
      jobs[jobs_count] = &lanes[jobs_count];
      lane_of_job[jobs_count++] = count;
    }
    merge_lanes(vocab, jobs, sizes, job_parts, jobs_count);
    for (std::size_t job = 0; job < jobs_count; ++job) {
      const std::size_t c = lane_of_job[job];
      parts[c] = job_parts[job];
      write_starts(lanes[job], sizes[job], starts[c]);
      first_rank[c] = lanes[job].token[0].rank;
      last_rank[c] = lanes[job].token[starts[c][parts[c] - 1]].rank;
      if (sizes[job] == kChunk) memo.put(p + begins[c], hashes[c], starts[c], parts[c]);
    }

    bool realign = false;
    std::size_t settled_end = begins[count];
    for (std::size_t c = 0; c < count; ++c) {
      const std::size_t begin = begins[c];
      const std::size_t end = begins[c + 1];
      chunk.resize(parts[c]);
      for (std::size_t i = 0; i < parts[c]; ++i) chunk[i] = static_cast<std::uint32_t>(begin + starts[c][i]);
      auto chunk_end = [&](std::size_t i) { return i + 1 < chunk.size() ? chunk[i + 1] : end; };
      if (out.empty() || compatible_at(out.back(), begin, chunk_end(0), out_last_rank, first_rank[c])) {
        out.insert(out.end(), chunk.begin(), chunk.end());
        out_last_rank = last_rank[c];
        continue;
      }
      for (std::size_t width = 2;; width *= 2) {
        // The window: the last `width` settled tokens and the chunk's first `width`.
        const std::size_t left = out.size() > width ? out.size() - width : 0;
        if (left == 0 && dropped > 0) return merge_queue(vocab, p, n, nullptr, 0);
        const std::size_t right = std::min(width, chunk.size());
        const std::size_t from = out[left];
        const std::size_t to = right < chunk.size() ? chunk[right] : end;
        // A seam that windows smaller than a chunk do not mend is most
        // likely a chunk merged ahead at a fixed offset out of step with the
        // tokens (a run of a repeated unit after one odd byte): the rest of
        // the batch is dropped, and merging resumes from a settled token past
        // the batch's start, if there is one (see below).
        if (to - from > kChunk && out.back() > batch) {
          realign = true;
          settled_end = begin;
          break;
        }
        window.clear();
        merge_parts(vocab, p, from, to, window);
        const std::size_t window_first_end = window.size() > 1 ? window[1] : to;
        // The seam after a window that takes the whole chunk is checked with the next chunk.
        if ((left == 0 || compatible_at(out[left - 1], from, window_first_end)) &&
            (right == chunk.size() || compatible_at(window.back(), to, chunk_end(right)))) {
          out.resize(left);
          out.insert(out.end(), window.begin(), window.end());
          out.insert(out.end(), chunk.begin() + static_cast<std::ptrdiff_t>(right), chunk.end());
          out_last_rank = right < chunk.size() ? last_rank[c] : kNoRank;
          break;
        }
      }
      if (realign) break;
    }
    if (out.size() >= 2 * kKeptTokens) {
      const std::size_t drop = out.size() - kKeptTokens;
      out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(drop));
      dropped += drop;
    }
    // After a realignment the next batch starts on a settled token, merged
    // again with what follows, so that its chunks start on token
    // boundaries. Not on the last one: the tokens at a chunk's end are cut
    // short by it, so the restart goes kRealignBack bytes further back when
    // that stays past this batch's start. Its seam with the token before is
    // checked like any other.
    if (realign) {
      std::size_t k = out.size() - 1;
      while (k > 1 && out[k] + kRealignBack > settled_end && out[k - 1] > batch) --k;
      batch = out[k];
      out.resize(k);
      out_last_rank = kNoRank;
    } else {
      batch = settled_end;
    }
  }
  return dropped + out.size();
}

// The length of the UTF-8 character that starts with byte b (1 for bytes
// that start none).
inline std::size_t char_length(unsigned char b) { return b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4; }

// Whether tokens a = p[from..seam) and b = p[seam..to), made of whole
// characters, are sure to be compatible given that the bytes around their
// seam pass the partial-token test (see merge_from_chars): merging a b could
// then join them only through a suffix of a and a prefix of b that are tokens
// made of whole characters; when no such pair merges, none can. `apart`:
// a b is already known not to be a token. A lookup per pair of such tokens;
// most tokens are one or two characters.
bool whole_chars_keep_apart(const Vocabulary& vocab, const unsigned char* p, std::size_t from, std::size_t seam,
                            std::size_t to, std::uint32_t a, std::uint32_t b, bool apart) {
  // The rank of the token that is the characters p[begin..end), if any.
  auto rank = [&](std::size_t begin, std::size_t end) {
    if (end - begin == char_length(p[begin])) {
      char32_t cp = p[begin] & (0x7F >> (end - begin == 1 ? 0 : end - begin));
      for (std::size_t k = begin + 1; k < end; ++k) cp = cp << 6 | (p[k] & 0x3F);
      return end - begin == 1 ? vocab.byte_part(p[begin]).rank : vocab.char_part(cp).rank;
    }
    return vocab.rank(p + begin, end - begin);
  };
  std::uint32_t prefixes[kMaxTokenBytes];  // ranks of b's prefixes that are tokens, b last
  std::size_t count = 0;
  for (std::size_t end = seam + char_length(p[seam]); end < to; end += char_length(p[end])) {
    const std::uint32_t r = rank(seam, end);
    if (r != kNoRank) prefixes[count++] = r;
  }
  prefixes[count++] = b;
  // a's suffixes, the shortest first.
  for (std::size_t begin = seam; begin > from;) {
    do --begin;
    while (begin > from && (p[begin] & 0xC0) == 0x80);
    const std::uint32_t r = begin == from ? a : rank(begin, seam);
    if (r == kNoRank) continue;
    const Part suffix = vocab.part(r);
    const std::size_t pairs = begin == from && apart ? count - 1 : count;  // a b itself is settled
    for (std::size_t i = 0; i < pairs; ++i) {
      if (vocab.merged(suffix, prefixes[i]).rank != kNoRank) return false;
    }
  }
  return true;
}

// The count of a piece holding non-ASCII text, merged from whole characters
// rather than bytes: far fewer merges. Neighbouring tokens that are not
// compatible are then re-merged from bytes in a window around their seam, as
// for long pieces. 0 when a character is not a token, the piece is not
// UTF-8 or it has more than kMaxDirect characters.
//
// Two one-character tokens a, b are compatible as soon as a b is not a token
// (the merge loop saw to that) and the byte before their seam and the byte
// after it never meet inside a token that is not valid UTF-8: merging a's
// bytes and b's bytes could only join them across the seam through a part
// that starts or ends inside a character, and such a token would hold that
// pair of bytes. Other seams are checked by merging a b.
std::size_t merge_from_chars(const Vocabulary& vocab, MergeScratch& scratch, const unsigned char* p,
                             std::size_t n) {
  DirectParts d;
  std::uint32_t start[kMaxDirect + 1];
  std::size_t m = 0;
  for (std::size_t o = 0; o < n; ++m) {
    if (m == kMaxDirect) return 0;
    const unsigned b = p[o];
    start[m] = static_cast<std::uint32_t>(o);
    if (b < 0x80) {
      d.token[m] = vocab.byte_part(static_cast<unsigned char>(b));
      ++o;
      continue;
    }
    const std::size_t length = char_length(static_cast<unsigned char>(b));
    if (b < 0xC2 || b >= 0xF5 || o + length > n) return 0;  // not UTF-8: left to byte-level merging
    char32_t cp = b & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      if ((p[o + k] & 0xC0) != 0x80) return 0;
      cp = cp << 6 | (p[o + k] & 0x3F);
    }
    const std::size_t shortest = cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (length != shortest) return 0;  // overlong
    d.token[m] = vocab.char_part(cp);
    if (d.token[m].rank == kNoRank) {
      // A four-byte character that is no token (many emoji) starts as its
      // bytes, whose seams are checked like any other; shorter ones (marks,
      // rare letters) tend to merge with their neighbours' bytes, and their
      // piece is left to merging from bytes.
      if (length < 4 || m + length > kMaxDirect) return 0;
      for (std::size_t k = 0; k < length; ++k) {
        start[m + k] = static_cast<std::uint32_t>(o + k);
        d.token[m + k] = vocab.byte_part(p[o + k]);
      }
      m += length - 1;
    }
    o += length;
  }
  start[m] = static_cast<std::uint32_t>(n);
  for (std::size_t i = 0; i < m; ++i) {
    d.next[i] = static_cast<std::uint16_t>(i + 1);
    d.prev[i] = static_cast<std::uint16_t>(i - 1);
    if (i + 1 < m) {
      d.set_pair(i, vocab.merged(d.token[i], d.token[i + 1].rank));
    } else {
      d.key[i] = kNoKey;
    }
  }
  merge_loop_predictable(vocab, d, m);

  // The tokens as their first bytes, with the end of the piece after them.
  // Reused buffers: this runs once per piece. ranks[t]: token t's rank,
  // kNoRank until needed when it came from re-merging bytes.
  std::vector<std::uint32_t>& tokens = scratch.tokens;
  std::vector<std::uint32_t>& ranks = scratch.ranks;
  std::vector<std::uint32_t>& window = scratch.window;
  std::vector<std::uint32_t>& trial = scratch.trial;
  std::vector<std::uint32_t>& trial_ranks = scratch.trial_ranks;
  tokens.clear();
  ranks.clear();
  for (std::size_t i = 0; i < m; i = d.next[i]) {
    tokens.push_back(start[i]);
    ranks.push_back(d.token[i].rank);
  }
  tokens.push_back(static_cast<std::uint32_t>(n));
  auto rank_of = [&](std::size_t t) {
    if (ranks[t] == kNoRank) ranks[t] = vocab.rank(p + tokens[t], tokens[t + 1] - tokens[t]);
    return ranks[t];
  };
  // Tokens t - 1 and t; `apart`: they are known not to merge, as after the merge loop.
  auto compatible_at = [&](std::size_t t, bool apart) {
    const std::uint32_t from = tokens[t - 1], seam = tokens[t], to = tokens[t + 1];
    auto char_start = [&](std::size_t i) { return i == n || (p[i] & 0xC0) != 0x80; };
    // Tokens re-merged from bytes may hold parts of characters: those take the full check.
    const bool whole_chars = char_start(from) && char_start(seam) && char_start(to);
    const bool bigram_clear = !vocab.partial_bigram(p[seam - 1], p[seam]);
    if (whole_chars && bigram_clear && apart && seam - from == char_length(p[from]) &&
        to - seam == char_length(p[seam])) {
      return true;  // two one-character tokens: nothing left to check
    }
    const std::uint32_t a = rank_of(t - 1), b = rank_of(t);
    return remembered_compatible(scratch.seams, a, b, [&] {
      return (whole_chars && bigram_clear && whole_chars_keep_apart(vocab, p, from, seam, to, a, b, apart)) ||
             compatible_tokens(vocab, a, b);
    });
  };
  for (std::size_t t = 1; t + 1 < tokens.size(); ++t) {
    if (compatible_at(t, true)) continue;
    const std::size_t count = tokens.size() - 1;
    for (std::size_t width = 1;; width *= 2) {
      // Re-merge tokens [left, right) from bytes; keep the result when its
      // own edges are compatible with the tokens beside it.
      const std::size_t left = t > width ? t - width : 0;
      const std::size_t right = std::min(count, t + width);
      window.clear();
      merge_parts(vocab, p, tokens[left], tokens[right], window);
      trial.assign(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(left));
      trial_ranks.assign(ranks.begin(), ranks.begin() + static_cast<std::ptrdiff_t>(left));
      trial.insert(trial.end(), window.begin(), window.end());
      trial_ranks.resize(trial.size(), kNoRank);
      const std::size_t after = trial.size();
      trial.insert(trial.end(), tokens.begin() + static_cast<std::ptrdiff_t>(right), tokens.end());
      trial_ranks.insert(trial_ranks.end(), ranks.begin() + static_cast<std::ptrdiff_t>(right), ranks.end());
      std::swap(tokens, trial);
      std::swap(ranks, trial_ranks);
      if ((left == 0 || compatible_at(left, false)) && (right == count || compatible_at(after, false))) {
        t = after;  // the seams before it are settled
        break;
      }
      std::swap(tokens, trial);
      std::swap(ranks, trial_ranks);
    }
  }
  return tokens.size() - 1;
}

}  // namespace

bool compatible_tokens(const Vocabulary& vocab, std::uint32_t a, std::uint32_t b) {
  // right[0] is a, right[i] the right part of right[i - 1]'s last merge,
  // down to a's last byte; left the same with b's left parts.
  std::uint32_t right[kMaxTokenBytes], left[kMaxTokenBytes];
  std::size_t i = 0, j = 0;
  for (std::uint32_t t = a; t != kNoRank; t = vocab.split(t).right) right[i++] = t;
  for (std::uint32_t t = b; t != kNoRank; t = vocab.split(t).left) left[j++] = t;
  --i;
  --j;
  for (;;) {
    const std::uint32_t across = vocab.merged(vocab.part(right[i]), left[j]).rank;
    // The merges that end the parts facing each other (kNoRank: none).
    const std::uint32_t ends_right = i > 0 ? right[i - 1] : kNoRank;
    const std::uint32_t ends_left = j > 0 ? left[j - 1] : kNoRank;
    if (ends_right <= ends_left) {
      if (i == 0) return across == kNoRank;  // a and b are whole
      if (across < ends_right) return false;
      --i;
    } else {
      if (across <= ends_left) return false;
      --j;
    }
  }
}

MergeScratch& thread_merge_scratch() {
  // Heap-allocated: a large thread_local would weigh on every thread.
  thread_local std::unique_ptr<MergeScratch> scratch = std::make_unique<MergeScratch>();
  return *scratch;
}

void forget_seam_memo() {
  MergeScratch& scratch = thread_merge_scratch();
  scratch.seams = SeamMemo{};
  scratch.chunks = ChunkMemo{};
}

void bpe_count_ascii_batch(const Vocabulary& vocab, const unsigned char* const* p, const std::size_t* n,
                           std::size_t count, std::size_t* counts) {
  static_assert(kBatch <= kLanes);
  DirectParts lanes[kBatch];
  DirectParts* jobs[kBatch];
  for (std::size_t c = 0; c < count; ++c) {
    set_up_bytes(vocab, lanes[c], p[c], n[c]);
    jobs[c] = &lanes[c];
  }
  merge_lanes(vocab, jobs, n, counts, count);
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

std::size_t bpe_count(const Vocabulary& vocab, const unsigned char* p, std::size_t n) {
  return bpe_count(vocab, thread_merge_scratch(), p, n);
}

std::size_t bpe_count(const Vocabulary& vocab, MergeScratch& scratch, const unsigned char* p, std::size_t n) {
  if (n < 2) return n;
  // Up to kMaxDirect characters of non-ASCII text are merged from characters.
  if (n <= 4 * kMaxDirect && !is_ascii(p, n)) {
      if (const std::size_t parts = merge_from_chars(vocab, scratch, p, n)) return parts;
  }
  if (n <= kMaxDirect) return merge_direct(vocab, p, n, nullptr);
  return merge_long(vocab, scratch, p, n);
}

std::size_t bpe_count_whole(const Vocabulary& vocab, const unsigned char* p, std::size_t n) {
  if (n < 2) return n;
  return merge_queue(vocab, p, n, nullptr, 0);
}

}  // namespace zx::tokenizer
