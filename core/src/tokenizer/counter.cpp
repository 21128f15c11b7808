#include "tokenizer/counter.h"

#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include <sys/mman.h>

#include "tokenizer/bpe.h"
#include "tokenizer/bpe_direct.h"
#include "tokenizer/pretokenizer.h"

namespace zx::tokenizer {
namespace {

using Ptr = const unsigned char*;

// Counts of recent short pieces, by exact bytes: texts repeat words, keys and
// log templates, and a piece that is not a whole token costs a merge.
// Direct-mapped; one per thread, so reads need no locking.
class PieceMemo {
 public:
  static constexpr std::size_t kMaxBytes = 16;

  // The piece's count when remembered, else 0 (no piece counts 0).
  std::uint32_t find(std::uint64_t hash, std::size_t n, std::uint64_t w0, std::uint64_t w1) const {
    const Entry& e = entries_[index(hash)];
    return e.length == n && e.w0 == w0 && e.w1 == w1 ? e.count : 0;
  }
  void put(std::uint64_t hash, std::size_t n, std::uint64_t w0, std::uint64_t w1, std::uint32_t count) {
    entries_[index(hash)] = {w0, w1, count, static_cast<std::uint32_t>(n)};
  }
  void clear() {
    for (Entry& e : entries_) e = {};
  }
  void prefetch(std::uint64_t hash) const { __builtin_prefetch(&entries_[index(hash)]); }

 private:
  static constexpr std::size_t kEntries = 8192;
  struct Entry {
    std::uint64_t w0, w1;  // the bytes, zero-padded
    std::uint32_t count;
    std::uint32_t length;  // 0: empty
  };
  static std::size_t index(std::uint64_t hash) { return (hash >> 40) & (kEntries - 1); }
  Entry entries_[kEntries];  // zero-filled where they are made (thread_memos)
};

// Counts of recent longer pieces, by exact bytes: words of scripts written
// with two or three bytes a letter, such as Cyrillic, Devanagari or Thai,
// are mostly longer than PieceMemo's pieces, and recur as much. One cache
// line an entry, the bytes included, so that a hit costs one line; keyed by
// the hash that the vocabulary lookup takes anyway.
class LongPieceMemo {
 public:
  static constexpr std::size_t kMinBytes = PieceMemo::kMaxBytes + 1;
  static constexpr std::size_t kMaxBytes = 56;
  static_assert(kMinBytes <= kMaxBytes);

  // The count of p[0..n), kMinBytes <= n <= kMaxBytes, when remembered, else 0.
  std::uint32_t find(std::uint64_t hash, const unsigned char* p, std::size_t n) const {
    const Entry& e = entries_[index(hash)];
    if (e.length != n) return 0;
    // Eight bytes at a time, the last eight overlapping: n >= 8.
    std::uint64_t differ = 0;
    std::size_t i = 0;
    for (; i + 8 < n; i += 8) differ |= load64(e.bytes + i) ^ load64(p + i);
    differ |= load64(e.bytes + n - 8) ^ load64(p + n - 8);
    return differ == 0 ? e.count : 0;
  }
  void put(std::uint64_t hash, const unsigned char* p, std::size_t n, std::uint32_t count) {
    Entry& e = entries_[index(hash)];
    std::memcpy(e.bytes, p, n);
    e.count = count;
    e.length = static_cast<std::uint32_t>(n);
  }
  void clear() {
    for (Entry& e : entries_) e.length = 0;
  }
  void prefetch(std::uint64_t hash) const { __builtin_prefetch(&entries_[index(hash)]); }

 private:
  static constexpr std::size_t kEntries = 4096;
  struct alignas(64) Entry {
    unsigned char bytes[kMaxBytes];
    std::uint32_t count;
    std::uint32_t length;  // 0: empty
  };
  static_assert(sizeof(Entry) == 64);
  static std::size_t index(std::uint64_t hash) { return (hash >> 40) & (kEntries - 1); }
  Entry entries_[kEntries];  // zero-filled where they are made (thread_memos)
};

// This thread's memos of piece counts.
struct PieceMemos {
  PieceMemo shorter;
  LongPieceMemo longer;
};

static_assert(std::is_trivially_default_constructible_v<PieceMemos>);

// Where a thread's memos live: pages mapped for them, which the system fills
// with zeros as they are first touched, so that a short count does not pay
// for clearing them all (half a megabyte); zero-filled from the heap where
// mapping fails.
class MemosHome {
 public:
  MemosHome() {
    void* at = ::mmap(nullptr, sizeof(PieceMemos), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    mapped_ = at != MAP_FAILED;
    memos_ = mapped_ ? new (at) PieceMemos : new PieceMemos();
  }
  ~MemosHome() {
    if (mapped_) {
      ::munmap(memos_, sizeof(PieceMemos));
    } else {
      delete memos_;
    }
  }
  MemosHome(const MemosHome&) = delete;
  MemosHome& operator=(const MemosHome&) = delete;
  PieceMemos& memos() { return *memos_; }

 private:
  PieceMemos* memos_;
  bool mapped_;
};

PieceMemos& thread_memos() {
  // Out of the thread's own storage: a large thread_local array would weigh
  // on every thread.
  thread_local MemosHome home;
  return home.memos();
}

// A piece, with what the memo and the vocabulary need to look it up when it
// is short: its bytes as two zero-padded words and its hash.
struct Piece {
  Ptr p;
  std::size_t n;
  std::uint64_t w0 = 0, w1 = 0, hash = 0;
};

// The count of four bytes that are not one token: the first merge leaves
// three parts, and any merge after it leaves two (not one). Its lookups are
// the branch-free ones: pieces of four bytes that miss the memo are mostly
// text at random (base64: 2% faster).
[[gnu::noinline]] std::uint32_t count_four(const Vocabulary& vocab, Ptr p) {
  const Part ab = vocab.pair_part(p[0], p[1]), bc = vocab.pair_part(p[1], p[2]), cd = vocab.pair_part(p[2], p[3]);
  auto byte_rank = [&](unsigned char b) { return vocab.byte_part(b).rank; };
  auto merges = [&](Part left, std::uint32_t right) { return vocab.merged_branch_free(left, right).rank != kNoRank; };
  // The lowest rank goes first, the leftmost on ties.
  if (ab.rank <= bc.rank && ab.rank <= cd.rank) {
    if (ab.rank == kNoRank) return 4;
    return cd.rank != kNoRank || merges(ab, byte_rank(p[2])) ? 2 : 3;
  }
  if (bc.rank <= cd.rank) return merges(vocab.byte_part(p[0]), bc.rank) || merges(bc, byte_rank(p[3])) ? 2 : 3;
  return ab.rank != kNoRank || merges(vocab.byte_part(p[1]), cd.rank) ? 2 : 3;
}

// Byte-pair merging of up to kMaxSmall bytes (any bytes): up to kMaxScanned
// by a plain scan for the lowest pair, cheaper for so few bytes than setting
// up the direct merge, which takes the longer ones (3% faster on text of
// random letters of several scripts). Both stay out of line so that the
// piece loop keeps its per-piece path inlined (measured: when it was not,
// every category slowed).
constexpr std::size_t kMaxSmall = 16;
constexpr std::size_t kMaxScanned = 11;

[[gnu::noinline]] std::uint32_t count_small(const Vocabulary& vocab, Ptr p, std::size_t n) {
  if (n > kMaxScanned) return static_cast<std::uint32_t>(merge_direct(vocab, p, n, nullptr));
  Part token[kMaxScanned], pair[kMaxScanned];  // pair[i]: token[i] merged with token[i + 1]
  for (std::size_t i = 0; i < n; ++i) token[i] = vocab.byte_part(p[i]);
  for (std::size_t i = 0; i + 1 < n; ++i) pair[i] = vocab.pair_part(p[i], p[i + 1]);
  for (std::size_t m = n;;) {
    std::size_t best = 0;
    std::uint32_t lowest = kNoRank;
    for (std::size_t i = 0; i + 1 < m; ++i) {
      if (pair[i].rank < lowest) {  // the leftmost on ties
        lowest = pair[i].rank;
        best = i;
      }
    }
    if (lowest == kNoRank) return static_cast<std::uint32_t>(m);
    token[best] = pair[best];
    for (std::size_t i = best + 1; i + 1 < m; ++i) {
      token[i] = token[i + 1];
      pair[i] = pair[i + 1];
    }
    --m;
    if (best + 1 < m) pair[best] = vocab.merged_branch_free(token[best], token[best + 1].rank);
    if (best > 0) pair[best - 1] = vocab.merged_branch_free(token[best - 1], token[best].rank);
  }
}

// kRepaired: the text is one whose invalid UTF-8 was replaced by U+FFFD.
// Random or binary bytes make it full of pieces that no token spans whole,
// such as runs of U+FFFD between control characters. There pieces are cut
// where no token spans two neighbouring bytes, and the parts are counted
// alone: random bytes take 28% less time. Valid text keeps the plain path:
// its pieces have few such places, and looking for them measured slower.
template <bool kRepaired>
class Counter {
 public:
  Counter(const Vocabulary& vocab, PieceMemos& memos, MergeScratch& scratch)
      : vocab_(vocab), memo_(memos.shorter), long_memo_(memos.longer), scratch_(scratch) {}

  Piece describe(Ptr p, Ptr q) const {
    Piece x{p, static_cast<std::size_t>(q - p)};
    const std::size_t n = x.n;
    // Two bytes are looked up as a pair, by their bytes alone.
    if (n >= 3 && n <= PieceMemo::kMaxBytes) {
      x.w0 = n < 8 ? load_short(p, n) : load64(p);
      x.w1 = n <= 8 ? 0 : n < 16 ? load_short(p + 8, n - 8) : load64(p + 8);
      x.hash = n <= 8 ? short_hash(x.w0, n) : byte_hash(p, n);
    }
    return x;
  }

  void prefetch(const Piece& x) const {
    if (x.n >= 3 && x.n <= PieceMemo::kMaxBytes) {
      memo_.prefetch(x.hash);
      vocab_.prefetch(x.hash);
    }
  }

  // The piece's count, or 0 when it waits in the batch (flush adds it).
  std::uint64_t count(const Piece& x) {
    if (x.n == 1) return 1;
    // Two or three bytes take fewer lookups than the memo would: two bytes
    // are one token or two, and three are one token or else count_short's
    // pair lookups decide.
    if (x.n == 2) return vocab_.is_pair(x.p[0], x.p[1]) ? 1 : 2;
    if (x.n == 3) return vocab_.rank(x.p, x.n, x.w0, x.hash) != kNoRank ? 1 : count_short(x);
    if (x.n > PieceMemo::kMaxBytes) {
      if (x.n > LongPieceMemo::kMaxBytes) return count_long(x.p, x.n, 0);
      return count_remembered_long(x.p, x.n);
    }
    if (const std::uint32_t known = memo_.find(x.hash, x.n, x.w0, x.w1)) return known;
    if (vocab_.rank(x.p, x.n, x.w0, x.hash) != kNoRank) {
      memo_.put(x.hash, x.n, x.w0, x.w1, 1);
      return 1;
    }
    static_assert(kMaxSmall >= PieceMemo::kMaxBytes);
    std::uint32_t count = 0;
    if constexpr (kRepaired) {
      // Pieces of ASCII have few places to cut.
      if ((x.w0 | x.w1) & kHighBits) count = static_cast<std::uint32_t>(count_cut(x.p, x.n));
    }
    if (count == 0) count = count_short(x);
    memo_.put(x.hash, x.n, x.w0, x.w1, count);
    return count;
  }

  // The count of p[0..n) as the sum of its parts between places where no
  // token spans the two bytes beside it; 0 when it has no such place.
  [[gnu::noinline]] std::uint64_t count_cut(Ptr p, std::size_t n) const {
    std::size_t from = 0;
    std::uint64_t total = 0;
    for (std::size_t i = 1; i < n; ++i) {
      if (!vocab_.inner_bigram(p[i - 1], p[i])) {
        total += count_part(p + from, i - from);
        from = i;
      }
    }
    return from == 0 ? 0 : total + count_part(p + from, n - from);
  }

  // The count of a part of a piece (no memo: parts are looked for only in
  // pieces the memo did not know).
  std::uint64_t count_part(Ptr p, std::size_t n) const {
    if (n == 1) return 1;
    if (n == 2) return vocab_.is_pair(p[0], p[1]) ? 1 : 2;
    if (vocab_.rank(p, n) != kNoRank) return 1;
    if (n <= kMaxSmall) return count_short(Piece{p, n});
    return bpe_count(vocab_, scratch_, p, n);
  }

  // The count of a piece that LongPieceMemo would hold. Out of line, and
  // given the piece's bytes rather than its description, so that the piece
  // loop keeps its pieces in registers (copies through memory cost a fifth
  // on short pieces); and its hash is taken here for the same reason.
  [[gnu::noinline]] std::uint64_t count_remembered_long(Ptr p, std::size_t n) {
    const std::uint64_t hash = byte_hash(p, n);
    if (const std::uint32_t known = long_memo_.find(hash, p, n)) return known;
    const std::uint64_t count = vocab_.rank(p, n, load64(p), hash) != kNoRank ? 1 : count_long(p, n, hash);
    if (count != 0) long_memo_.put(hash, p, n, static_cast<std::uint32_t>(count));
    return count;
  }

  // The count of a piece longer than PieceMemo::kMaxBytes (for one that
  // LongPieceMemo would hold, the caller has found it is not one token); 0
  // when it waits in the batch.
  // `hash`: the piece's, when LongPieceMemo would hold it.
  std::uint64_t count_long(Ptr p, std::size_t n, std::uint64_t hash) {
    if (n > LongPieceMemo::kMaxBytes && vocab_.rank(p, n) != kNoRank) return 1;
    if (n <= kMaxDirect && is_ascii(p, n)) {
      Piece x{p, n};
      x.hash = hash;
      return defer(x);
    }
    if constexpr (kRepaired) {
      // Long pieces of ASCII (letters, spaces) have few places to cut,
      // and their parts would not be merged side by side.
      if (!is_ascii(p, n)) {
        if (const std::uint64_t cut = count_cut(p, n)) return cut;
      }
    }
    return bpe_count(vocab_, scratch_, p, n);
  }

  // The count of a piece of 2 to kMaxSmall bytes that is not one token. Of
  // three bytes, any merge leaves two parts (one would be the whole piece).
  std::uint32_t count_short(const Piece& x) const {
    if (x.n == 2) return 2;
    if (x.n == 3) return vocab_.is_pair(x.p[0], x.p[1]) || vocab_.is_pair(x.p[1], x.p[2]) ? 2 : 3;
    if (x.n == 4) return count_four(vocab_, x.p);
    // Text of scripts written with two or three bytes a character
    // (Cyrillic, Greek, Arabic, Chinese, Indic) merges faster from its
    // characters, most of which are tokens.
    if (x.p[0] >= 0xC0 || x.p[1] >= 0xC0) {
      if (const std::uint32_t count = count_small_chars(vocab_, x.p, x.n)) return count;
    }
    return count_small(vocab_, x.p, x.n);
  }

  // Merges the pieces waiting in the batch.
  void flush() {
    if (waiting_ == 0) return;
    const unsigned char* bytes[kBatch];
    std::size_t sizes[kBatch], counts[kBatch];
    for (std::size_t i = 0; i < waiting_; ++i) {
      bytes[i] = batch_[i].p;
      sizes[i] = batch_[i].n;
    }
    bpe_count_ascii_batch(vocab_, bytes, sizes, waiting_, counts);
    for (std::size_t i = 0; i < waiting_; ++i) {
      const Piece& x = batch_[i];
      batched_total_ += counts[i];
      if (x.n <= PieceMemo::kMaxBytes) {
        memo_.put(x.hash, x.n, x.w0, x.w1, static_cast<std::uint32_t>(counts[i]));
      } else if (x.n <= LongPieceMemo::kMaxBytes) {
        long_memo_.put(x.hash, x.p, x.n, static_cast<std::uint32_t>(counts[i]));
      }
    }
    waiting_ = 0;
  }

  // Text without special tokens: the pattern runs on it alone, so its end is
  // the end of text for the lookahead. Each piece's lookups are started one
  // piece ahead, so that their memory latency overlaps the splitting; and
  // longer pieces of ASCII text to merge wait to be merged kBatch at a time,
  // so that the merges' lookups overlap too.
  // Kept out of line: inlined into count_text, it measured a fifth slower.
  [[gnu::noinline]] std::uint64_t ordinary(Ptr p, Ptr end) {
    if (p >= end) return 0;
    std::uint64_t total = 0;
    Piece current = describe(p, piece_end(p, end));
    for (;;) {
      const Ptr next_start = current.p + current.n;
      if (next_start == end) {
        total += count(current);
        flush();
        return total + std::exchange(batched_total_, 0);
      }
      const Piece next = describe(next_start, piece_end(next_start, end));
      prefetch(next);
      total += count(current);
      current = next;
    }
  }

 private:
  static constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

  static bool is_ascii(Ptr p, std::size_t n) {
    std::uint64_t high = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) high |= load64(p + i);
    for (; i < n; ++i) high |= p[i];
    return (high & kHighBits) == 0;
  }

  std::uint64_t defer(const Piece& x) {
    batch_[waiting_++] = x;
    if (waiting_ == kBatch) flush();
    return 0;
  }

  const Vocabulary& vocab_;
  PieceMemo& memo_;
  LongPieceMemo& long_memo_;
  MergeScratch& scratch_;
  Piece batch_[kBatch];
  std::size_t waiting_ = 0;
  std::uint64_t batched_total_ = 0;  // counts of batched pieces not yet returned
};

constexpr std::string_view kSpecialStem = "<|endof";
constexpr std::string_view kSpecialEndings[] = {"text|>", "prompt|>"};

// The length of the special token at p, or 0.
std::size_t special_token_at(Ptr p, Ptr end) {
  const std::size_t left = static_cast<std::size_t>(end - p);
  if (left < kSpecialStem.size() || std::memcmp(p, kSpecialStem.data(), kSpecialStem.size()) != 0) return 0;
  for (std::string_view ending : kSpecialEndings) {
    const std::size_t length = kSpecialStem.size() + ending.size();
    if (left >= length && std::memcmp(p + kSpecialStem.size(), ending.data(), ending.size()) == 0) return length;
  }
  return 0;
}

}  // namespace

void forget_thread_memos() {
  thread_memos().shorter.clear();
  thread_memos().longer.clear();
  forget_seam_memo();
}

template <bool kRepaired>
std::uint64_t count_text(const Vocabulary& vocab, std::string_view text) {
  // This thread's memos, fetched once for the whole text.
  Counter<kRepaired> counter(vocab, thread_memos(), thread_merge_scratch());
  const Ptr begin = reinterpret_cast<Ptr>(text.data());
  const Ptr end = begin + text.size();
  std::uint64_t total = 0;
  Ptr ordinary = begin;
  for (Ptr p = begin; p < end;) {
    const void* found = std::memchr(p, '<', static_cast<std::size_t>(end - p));
    if (!found) break;
    p = static_cast<Ptr>(found);
    if (const std::size_t length = special_token_at(p, end)) {
      total += counter.ordinary(ordinary, p) + 1;
      p += length;
      ordinary = p;
    } else {
      ++p;
    }
  }
  return total + counter.ordinary(ordinary, end);
}

std::uint64_t count_tokens(const Vocabulary& vocab, std::string_view text) { return count_text<false>(vocab, text); }

std::uint64_t count_repaired_tokens(const Vocabulary& vocab, std::string_view text) {
  return count_text<true>(vocab, text);
}

}  // namespace zx::tokenizer
