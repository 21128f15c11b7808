// The o200k_base vocabulary as embedded at build time: read-only views over
// prebuilt tables, usable with no start-up work beyond checking the blob's
// header.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "bytes.h"
#include "cpu.h"
#include "tokenizer/byte_hash.h"
#include "zanthorix/errors.h"

namespace zx::tokenizer {

inline constexpr std::uint32_t kNoRank = 0xFFFFFFFF;
// No o200k_base token is longer.
inline constexpr std::size_t kMaxTokenBytes = 128;
// The bits of a rank, and the size and hash of the table of characters that
// stand next to each other in tokens (tools/gen_vocab_blob.py: the same).
inline constexpr unsigned kRankBits = 18;
inline constexpr unsigned kCharPairBits = 20;
inline constexpr std::uint64_t kCharPairHash = 0x9E3779B97F4A7C15ull;

// A token during merging: its rank and where its merges with right-hand
// neighbours are. rank == kNoRank: no token.
struct Part {
  std::uint32_t rank;
  std::uint32_t group;  // offset << 5 | size code

  static Part from_word(std::uint64_t w) {
    return {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(w >> 32)};
  }
};

class Vocabulary {
 public:
  // The embedded vocabulary; an error when its blob is malformed. The view is
  // built once and lives for the whole process.
  static Result<const Vocabulary*> embedded();

  // The rank of the token whose bytes are p[0..n), or kNoRank.
  std::uint32_t rank(const unsigned char* p, std::size_t n) const;
  // The same, given head = the first min(n, 8) bytes as a zero-padded
  // little-endian word and hash = byte_hash(p, n); 1 <= n <= kMaxTokenBytes.
  std::uint32_t rank(const unsigned char* p, std::size_t n, std::uint64_t head, std::uint64_t hash) const;

  // Starts loading what rank(p, n, head, hash) will read first: the tag,
  // which settles most lookups of bytes that are no token. Prefetching the
  // slot too measured slower: on text whose pieces are no tokens it is
  // never read, and pieces that are tokens are mostly found in the memo.
  void prefetch(std::uint64_t hash) const {
    const std::uint32_t i = static_cast<std::uint32_t>(hash) & slot_mask_;
    __builtin_prefetch(tags_ + i);
  }

  // The token that is `left` followed by the token ranked `right`; its rank
  // is kNoRank when there is none.
  Part merged(Part left, std::uint32_t right) const;
  // The same, with no branch on the kind of group or on the outcome: for
  // merging text whose lookups go every which way (letters at random), where
  // mispredicted branches cost more than the extra work.
  Part merged_branch_free(Part left, std::uint32_t right) const;
#if defined(__x86_64__)
  // merged_branch_free with AVX-512: the window's eight entries are compared
  // in one register, straight into masks. Only where use_avx512().
  ZX_TARGET_AVX512 Part merged_avx512(Part left, std::uint32_t right) const;
#endif

  Part byte_part(unsigned char b) const { return Part::from_word(singles_[b]); }
  // The two-byte token a b, if any.
  Part pair_part(unsigned char a, unsigned char b) const { return Part::from_word(pairs_[a << 8 | b]); }
  // Whether a b is a token; the same lookup as pair_part.
  bool is_pair(unsigned char a, unsigned char b) const {
    return static_cast<std::uint32_t>(pairs_[a << 8 | b]) != kNoRank;
  }
  // The tables behind byte_part (by byte) and pair_part (by a << 8 | b), as
  // part words, for vector gathers.
  const std::uint64_t* byte_part_words() const { return singles_; }
  const std::uint64_t* pair_part_words() const { return pairs_; }
  // The token that is exactly the UTF-8 encoding of cp, if any.
  Part char_part(char32_t cp) const {
    if (cp >= 0x110000) return {kNoRank, 0};
    return Part::from_word(char_blocks_[std::uint32_t{char_index_[cp >> 8]} << 8 | (cp & 0xff)]);
  }
  Part part(std::uint32_t rank) const { return {rank, groups_[rank]}; }

  // Whether bytes x y occur next to each other in some token that is not
  // valid UTF-8.
  bool partial_bigram(unsigned char x, unsigned char y) const {
    const unsigned bit = x << 8 | y;
    return (partial_[bit >> 3] >> (bit & 7)) & 1;
  }
  // The lowest rank of the tokens that are not valid UTF-8 and hold bytes
  // x y next to each other; kNoRank when none does.
  std::uint32_t partial_rank(unsigned char x, unsigned char y) const {
    const std::uint32_t rank = partial_ranks_[x << 8 | y] & kNoPartialRank;
    return rank == kNoPartialRank ? kNoRank : rank;
  }
  // The same for the tokens that could hold the bytes x y of a text next to
  // each other there: those whose bytes around x y are the text's, `before`
  // just before x and `after` just after y (kNoByte where the text has
  // none). Only one byte each side is compared, so the rank may be lower
  // than that of any token found in the text, never higher.
  static constexpr unsigned kNoByte = 0x100;
  std::uint32_t partial_rank(unsigned before, unsigned char x, unsigned char y, unsigned after) const {
    for (const std::uint64_t* entry = partial_contexts_ + (partial_ranks_[x << 8 | y] >> kRankBits);; ++entry) {
      const std::uint64_t e = *entry;
      // Each list ends with an entry that fits any bytes.
      if (((e & kAnyBefore) || ((e >> 32) & 0xff) == before) && ((e & kAnyAfter) || ((e >> 40) & 0xff) == after)) {
        return static_cast<std::uint32_t>(e);
      }
    }
  }
  // Whether the characters whose one-character tokens are ranked a and b
  // may stand next to each other in a token. When not, no token holds them
  // both; when so, most likely one does.
  bool chars_may_join(std::uint32_t a, std::uint32_t b) const {
    const std::uint32_t bit =
        static_cast<std::uint32_t>(((std::uint64_t{a} << kRankBits | b) * kCharPairHash) >> (64 - kCharPairBits));
    return (char_pairs_[bit >> 3] >> (bit & 7)) & 1;
  }
  // Whether bytes x y occur next to each other in some token. Where they do
  // not, no token spans them, so merging keeps them apart.
  bool inner_bigram(unsigned char x, unsigned char y) const {
    const unsigned bit = x << 8 | y;
    return (inner_[bit >> 3] >> (bit & 7)) & 1;
  }

  // The two tokens whose merge ends the merging of token t's own bytes, or
  // {kNoRank, kNoRank} for a single byte. Merging any token's bytes makes
  // its merges in rising rank order (the build checks it).
  struct Split {
    std::uint32_t left, right;
  };
  Split split(std::uint32_t t) const {
    const std::uint64_t w = splits_[t];
    return {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(w >> 32)};
  }

  std::size_t size() const { return token_count_; }
  std::string_view token(std::uint32_t rank) const;

 private:
  struct TokenSlot {
    std::uint64_t head;    // first 8 bytes, little-endian, zero-padded
    std::uint32_t offset;  // of the bytes in bytes_
    std::uint32_t meta;    // rank << 8 | length, or kNoRank when empty
  };
  static constexpr std::uint32_t kLinearGroup = 8;
  static constexpr std::uint32_t kWindow = 8;  // entries read at once; tables repeat their first kWindow - 1

  static Part merge_entry(std::uint64_t entry) {
    return Part{static_cast<std::uint32_t>((entry >> 18) & kRankMask), static_cast<std::uint32_t>(entry >> 36)};
  }
  // Where the search of a hash table group for `right` starts.
  static std::uint32_t table_start(std::uint32_t code, std::uint32_t right) {
    return static_cast<std::uint32_t>((std::uint64_t{right * kGroupHash} << (code - 5)) >> 32);
  }
  // The search of a hash table group of `size` entries from place `from` on.
  static Part probe(const std::uint64_t* group, std::uint32_t size, std::uint32_t right, std::uint32_t from) {
    for (std::uint32_t i = from & (size - 1);; i = (i + 1) & (size - 1)) {
      const std::uint64_t entry = group[i];
      if ((entry & kRankMask) == right) return merge_entry(entry);
      if (entry == kEmptyEntry) return {kNoRank, 0};
    }
  }
  // Where a branch-free lookup of `right` in `left`'s group reads its
  // kWindow entries. Each lookup fills it in itself: made by a shared
  // function, the choices on `hashed` became conditional moves, which
  // measured 4% slower than branches.
  struct Window {
    const std::uint64_t* group;
    std::uint32_t code, start;
    bool hashed;
  };
  // The lookup's result, given which entries of the window hold `right` and
  // which are empty.
  [[gnu::always_inline]] static Part window_result(const Window& w, std::uint32_t right, unsigned hits,
                                                   unsigned empty) {
    // A table's entry for `right` comes before its first empty place: only a
    // window with neither needs the search to go on.
    if (hits == 0 && w.hashed && empty == 0) [[unlikely]] {
      return probe(w.group, 1u << (w.code - 5), right, w.start + kWindow);
    }
    Part result = merge_entry(w.group[w.start + std::countr_zero(hits | 1u << kWindow)]);
    result.rank = hits != 0 ? result.rank : kNoRank;
    return result;
  }
#if defined(__SSE2__)
  static unsigned window_hits(const std::uint64_t* w, std::uint32_t right, unsigned* empty);
#endif
  static constexpr std::uint32_t kGroupHash = 0x9E3779B1u;
  static constexpr std::uint64_t kEmptyEntry = ~std::uint64_t{0};
  static constexpr std::uint64_t kRankMask = (1u << 18) - 1;
  static constexpr std::uint64_t kAnyBefore = std::uint64_t{1} << 48;
  static constexpr std::uint64_t kAnyAfter = std::uint64_t{1} << 49;
  static constexpr std::uint32_t kNoPartialRank = (1u << kRankBits) - 1;

  Vocabulary() = default;

  std::uint32_t token_count_ = 0;
  std::uint32_t slot_mask_ = 0;
  const std::uint32_t* tokens_ = nullptr;  // per rank: offset << 8 | length
  const unsigned char* tags_ = nullptr;    // per slot: 0 empty, else 0x80 | hash >> 57
  const TokenSlot* slots_ = nullptr;
  const std::uint32_t* groups_ = nullptr;  // per rank
  // Merge entries: right | merged rank << 18 | merged group << 36. A group is
  // a list of up to kLinearGroup entries or a power-of-two hash table.
  const std::uint64_t* merges_ = nullptr;
  const std::uint64_t* pairs_ = nullptr;        // part words, by two bytes
  const std::uint64_t* singles_ = nullptr;      // part words, by byte
  const std::uint16_t* char_index_ = nullptr;   // per 256 code points: a block of char_blocks_
  const std::uint64_t* char_blocks_ = nullptr;  // blocks of 256 part words
  const unsigned char* partial_ = nullptr;      // 65536 bits
  // Per two bytes: lowest rank | where its list in partial_contexts_ starts
  // << kRankBits. The lists' entries: rank | before << 32 | after << 40 |
  // kAnyBefore | kAnyAfter, in rising rank order.
  const std::uint32_t* partial_ranks_ = nullptr;
  const std::uint64_t* partial_contexts_ = nullptr;
  const unsigned char* char_pairs_ = nullptr;  // 2^kCharPairBits bits
  const unsigned char* inner_ = nullptr;       // 65536 bits
  const std::uint64_t* splits_ = nullptr;      // per rank: left | right << 32
  const unsigned char* bytes_ = nullptr;
};

#if defined(__SSE2__)
// Bit i set when entry i of the kWindow from w holds `right`; into `empty`,
// the same for empty entries.
inline unsigned Vocabulary::window_hits(const std::uint64_t* w, std::uint32_t right, unsigned* empty) {
  const __m128i mask = _mm_set1_epi32(static_cast<int>(kRankMask));
  const __m128i wanted = _mm_set1_epi32(static_cast<int>(right));
  const __m128i all_ones = _mm_set1_epi32(-1);
  unsigned hits = 0, empties = 0;
  for (std::uint32_t i = 0; i < kWindow; i += 4) {
    // The low words of entries i to i + 3: their right-hand ranks, or all ones when empty.
    const __m128i low = _mm_castps_si128(_mm_shuffle_ps(_mm_loadu_ps(reinterpret_cast<const float*>(w + i)),
                                                        _mm_loadu_ps(reinterpret_cast<const float*>(w + i + 2)),
                                                        _MM_SHUFFLE(2, 0, 2, 0)));
    hits |= static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(_mm_and_si128(low, mask), wanted))))
            << i;
    if (empty) empties |= static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(low, all_ones)))) << i;
  }
  if (empty) *empty = empties;
  return hits;
}
#endif

inline Part Vocabulary::merged(Part left, std::uint32_t right) const {
  const std::uint64_t* group = merges_ + (left.group >> 5);
  const std::uint32_t code = left.group & 31;
  if (code <= kLinearGroup) {
#if defined(__SSE2__)
    // The whole list at once (the blob goes on after it): a loop's exit
    // is hard to predict.
    const unsigned hits = window_hits(group, right, nullptr) & ((1u << code) - 1);
    if (hits == 0) return {kNoRank, 0};
    return merge_entry(group[std::countr_zero(hits)]);
#else
    for (std::uint32_t i = 0; i < code; ++i) {
      if ((group[i] & kRankMask) == right) return merge_entry(group[i]);
    }
    return {kNoRank, 0};
#endif
  }
  return probe(group, 1u << (code - 5), right, table_start(code, right));
}

inline Part Vocabulary::merged_branch_free(Part left, std::uint32_t right) const {
#if defined(__SSE2__)
  // The kWindow entries from where the search starts, whatever the kind of
  // group, read at once. A short list is followed by more of the blob, and
  // a hash table by copies of its first entries, so the reads stay within
  // the blob.
  const std::uint32_t code = left.group & 31;
  const bool hashed = code > kLinearGroup;
  const Window w{merges_ + (left.group >> 5), code, hashed ? table_start(code, right) : 0, hashed};
  unsigned empty;
  const unsigned hits = window_hits(w.group + w.start, right, &empty) & (hashed ? 0xFFu : (1u << code) - 1);
  return window_result(w, right, hits, empty);
#else
  return merged(left, right);
#endif
}

#if defined(__x86_64__)
ZX_TARGET_AVX512 inline Part Vocabulary::merged_avx512(Part left, std::uint32_t right) const {
  const std::uint32_t code = left.group & 31;
  const bool hashed = code > kLinearGroup;
  const Window w{merges_ + (left.group >> 5), code, hashed ? table_start(code, right) : 0, hashed};
  const __m512i window = _mm512_loadu_si512(w.group + w.start);
  const unsigned hits =
      _mm512_mask_cmpeq_epi64_mask(static_cast<__mmask8>(hashed ? 0xFFu : (1u << code) - 1),
                                   _mm512_and_si512(window, _mm512_set1_epi64(kRankMask)), _mm512_set1_epi64(right));
  const unsigned empty = _mm512_cmpeq_epi64_mask(window, _mm512_set1_epi64(-1));
  return window_result(w, right, hits, empty);
}
#endif

inline std::uint32_t Vocabulary::rank(const unsigned char* p, std::size_t n) const {
  if (n == 0 || n > kMaxTokenBytes) return kNoRank;
  const std::uint64_t head = n < 8 ? load_short(p, n) : load64(p);
  return rank(p, n, head, n <= 8 ? short_hash(head, n) : byte_hash(p, n));
}

inline std::uint32_t Vocabulary::rank(const unsigned char* p, std::size_t n, std::uint64_t head,
                                      std::uint64_t hash) const {
  const unsigned char tag = static_cast<unsigned char>(0x80 | hash >> 57);
  auto holds = [&](std::uint32_t i) {
    const TokenSlot& slot = slots_[i];
    return (slot.meta & 0xff) == n && slot.head == head &&
           (n <= 8 || std::memcmp(bytes_ + slot.offset + 8, p + 8, n - 8) == 0);
  };
  const std::uint32_t first = static_cast<std::uint32_t>(hash) & slot_mask_;
  if constexpr (bytes::kVectorBytes16) {
    // Sixteen tags at once, short of the table's end: the token's slot comes
    // before the first empty one, so a lookup of bytes that are no token
    // mostly ends on one vector compare, with no branch on each tag.
    if (first + 16 <= slot_mask_ + 1) {
      const bytes::Bytes16 tags = bytes::Bytes16::load(tags_ + first);
      const unsigned empty = tags.eq(0).mask();
      if (empty != 0) {
        unsigned matches = tags.eq(static_cast<char>(tag)).mask();
        for (matches &= (empty & (0u - empty)) - 1; matches != 0; matches &= matches - 1) {
          const std::uint32_t i = first + static_cast<std::uint32_t>(std::countr_zero(matches));
          if (holds(i)) return slots_[i].meta >> 8;
        }
        return kNoRank;
      }
    }
  }
  for (std::uint32_t i = first;; i = (i + 1) & slot_mask_) {
    if (tags_[i] != tag) {
      if (tags_[i] == 0) return kNoRank;
      continue;
    }
    if (holds(i)) return slots_[i].meta >> 8;
  }
}

}  // namespace zx::tokenizer
