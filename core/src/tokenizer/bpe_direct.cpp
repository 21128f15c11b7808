// The direct merge of pieces of up to kMaxDirect bytes (see bpe_direct.h).
#include <bit>
#include <cstdint>
#include <cstring>

#include "cpu.h"
#include "tokenizer/bpe_direct.h"

// On x86-64 the merge loops come in an AVX2 build too, picked at load time:
// their minimum searches vectorize twice as wide.
#if defined(__x86_64__)
#define ZX_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define ZX_AVX2_CLONES
#endif

namespace zx::tokenizer {
namespace {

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
[[gnu::always_inline]] inline std::size_t merge_at(const Vocabulary& vocab, DirectParts& d, std::size_t i,
                                                   std::size_t m) {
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

// The merge loop for up to kMaxRegisterKeys parts, with the keys held in
// vector registers instead of the blocks' minima: a merge changes up to
// three keys, and the next search reading them back from memory would wait
// for the stores to come through (measured: 5-10% faster merging words of
// Cyrillic, Tamil or Arabic text from their characters, 3% on letters of
// several scripts at random from their bytes). DirectParts::key is still
// written by merge_at, and read back from there one key at a time, which is
// quick.
using KeyVector = std::uint32_t __attribute__((vector_size(32)));
constexpr std::size_t kKeysPerVector = 8;
constexpr std::size_t kMaxRegisterKeys = 64;

template <std::size_t N>
[[gnu::always_inline]] inline std::uint32_t smallest_key(const KeyVector* keys) {
  KeyVector least = keys[0];
  for (std::size_t v = 1; v < N; ++v) least = keys[v] < least ? keys[v] : least;
  KeyVector other = __builtin_shufflevector(least, least, 4, 5, 6, 7, 0, 1, 2, 3);
  least = other < least ? other : least;
  other = __builtin_shufflevector(least, least, 2, 3, 0, 1, 6, 7, 4, 5);
  least = other < least ? other : least;
  other = __builtin_shufflevector(least, least, 1, 0, 3, 2, 5, 4, 7, 6);
  least = other < least ? other : least;
  return least[0];
}

template <Lookup kLookup, std::size_t N>
[[gnu::always_inline]] inline std::size_t merge_loop_in_registers(const Vocabulary& vocab, DirectParts& d,
                                                                  std::size_t m) {
  const KeyVector lane = {0, 1, 2, 3, 4, 5, 6, 7};
  const std::uint32_t parts_set_up = static_cast<std::uint32_t>(m);
  KeyVector keys[N];
  for (std::size_t v = 0; v < N; ++v) {
    KeyVector loaded;
    std::memcpy(&loaded, d.key + v * kKeysPerVector, sizeof loaded);
    const KeyVector index = lane + static_cast<std::uint32_t>(v * kKeysPerVector);
    keys[v] = index < parts_set_up ? loaded : kNoKey;
  }
  for (std::size_t parts = m;; --parts) {
    const std::uint32_t best = smallest_key<N>(keys);
    if (best == kNoKey) return parts;
    const std::size_t i = best & 0xff;
    const std::size_t j = d.next[i];
    const std::size_t h = merge_at<kLookup>(vocab, d, i, m);
    const std::uint32_t key_i = d.key[i], key_h = d.key[h];
    for (std::size_t v = 0; v < N; ++v) {
      const KeyVector index = lane + static_cast<std::uint32_t>(v * kKeysPerVector);
      KeyVector x = keys[v];
      x = index == static_cast<std::uint32_t>(i) ? key_i : x;
      x = index == static_cast<std::uint32_t>(j) ? kNoKey : x;
      x = index == static_cast<std::uint32_t>(h) ? key_h : x;
      keys[v] = x;
    }
  }
}

// The merge loop for any m <= kMaxDirect, in registers where it fits.
template <Lookup kLookup>
[[gnu::always_inline]] inline std::size_t merge_any(const Vocabulary& vocab, DirectParts& d, std::size_t m) {
  static_assert(kMaxRegisterKeys <= kMaxDirect);
  if (m <= 2 * kKeysPerVector) return merge_loop_in_registers<kLookup, 2>(vocab, d, m);
  if (m <= 4 * kKeysPerVector) return merge_loop_in_registers<kLookup, 4>(vocab, d, m);
  if (m <= kMaxRegisterKeys) return merge_loop_in_registers<kLookup, kMaxRegisterKeys / kKeysPerVector>(vocab, d, m);
  return merge_loop_with<kLookup>(vocab, d, m);
}

// One cloned function per lookup: a function template cannot be cloned by
// every compiler.
ZX_AVX2_CLONES
std::size_t merge_loop_branch_free(const Vocabulary& vocab, DirectParts& d, std::size_t m) {
  return merge_any<Lookup::kBranchFree>(vocab, d, m);
}

// The merge loops of up to kLanes sets of parts, run side by side: each merge
// waits on a chain of dependent loads, and independent loops interleaved let
// the core overlap those waits. jobs[c] has sizes[c] parts set up by the
// caller; parts[c] receives the number left. The loops go in rounds: each
// lane's next merge is chosen first, then the merges are made, so that the
// merges' lookups of all lanes are in flight together (measured: a tenth
// faster than choosing and merging lane by lane; slower for a single lane,
// hence the merge loops above).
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
__attribute__((flatten)) ZX_TARGET_AVX512 void merge_lanes_avx512(const Vocabulary& vocab, DirectParts* const* jobs,
                                                                  const std::size_t* sizes, std::size_t* parts,
                                                                  std::size_t count) {
  merge_lanes_with<Lookup::kAvx512>(vocab, jobs, sizes, parts, count);
}
#endif

}  // namespace

void merge_lanes(const Vocabulary& vocab, DirectParts* const* jobs, const std::size_t* sizes, std::size_t* parts,
                 std::size_t count) {
#if defined(__x86_64__)
  if (cpu::use_avx512()) return merge_lanes_avx512(vocab, jobs, sizes, parts, count);
#endif
  merge_lanes_portable(vocab, jobs, sizes, parts, count);
}

namespace {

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
    const __m512i pair = _mm512_mask_i32gather_epi64(_mm512_setzero_si512(), 0xFF,
                                                     _mm256_or_si256(_mm256_slli_epi32(first, 8), second), pairs, 8);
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

}  // namespace

void set_up_bytes(const Vocabulary& vocab, DirectParts& d, const unsigned char* p, std::size_t n) {
  std::memcpy(d.next, kFirstLinks.next, n * sizeof d.next[0]);
  std::memcpy(d.prev, kFirstLinks.prev, n * sizeof d.prev[0]);
  std::size_t i = 0;
#if defined(__x86_64__)
  if (cpu::use_avx512()) i = set_up_bytes_avx512(vocab, d, p, n);
#endif
  for (; i + 1 < n; ++i) {
    d.token[i] = vocab.byte_part(p[i]);
    d.set_pair(i, vocab.pair_part(p[i], p[i + 1]));
  }
  d.token[n - 1] = vocab.byte_part(p[n - 1]);
  d.key[n - 1] = kNoKey;
}

namespace {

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

}  // namespace

void write_starts(const DirectParts& d, std::size_t n, std::uint32_t* starts) {
#if defined(__x86_64__)
  if (cpu::use_avx512()) return write_starts_avx512(d, n, starts);
#endif
  // A scan rather than a walk along the links: no chain of loads.
  for (std::size_t i = 0, out = 0; i < n; ++i) {
    starts[out] = static_cast<std::uint32_t>(i);
    out += d.next[i] != DirectParts::kGone;
  }
}

std::size_t merge_direct(const Vocabulary& vocab, const unsigned char* p, std::size_t n, std::uint32_t* starts) {
  DirectParts d;
  set_up_bytes(vocab, d, p, n);
  const std::size_t parts = merge_loop_branch_free(vocab, d, n);
  if (starts) write_starts(d, n, starts);
  return parts;
}

ZX_AVX2_CLONES
std::size_t merge_set_up(const Vocabulary& vocab, DirectParts& d, std::size_t m) {
  return merge_any<Lookup::kPredictable>(vocab, d, m);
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

}  // namespace zx::tokenizer
