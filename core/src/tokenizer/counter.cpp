#include "tokenizer/counter.h"

#include <cstring>
#include <memory>

#include "tokenizer/bpe.h"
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
  Entry entries_[kEntries] = {};
};

PieceMemo& thread_memo() {
  // Heap-allocated: a large thread_local array would weigh on every thread.
  thread_local std::unique_ptr<PieceMemo> memo = std::make_unique<PieceMemo>();
  return *memo;
}

// A piece, with what the memo and the vocabulary need to look it up when it
// is short: its bytes as two zero-padded words and its hash.
struct Piece {
  Ptr p;
  std::size_t n;
  std::uint64_t w0 = 0, w1 = 0, hash = 0;
};

class Counter {
 public:
  Counter(const Vocabulary& vocab, PieceMemo& memo, MergeScratch& scratch)
      : vocab_(vocab), memo_(memo), scratch_(scratch) {}

  Piece describe(Ptr p, Ptr q) const {
    Piece x{p, static_cast<std::size_t>(q - p)};
    const std::size_t n = x.n;
    if (n >= 2 && n <= PieceMemo::kMaxBytes) {
      x.w0 = n < 8 ? load_short(p, n) : load64(p);
      x.w1 = n <= 8 ? 0 : n < 16 ? load_short(p + 8, n - 8) : load64(p + 8);
      x.hash = n <= 8 ? short_hash(x.w0, n) : byte_hash(p, n);
    }
    return x;
  }

  void prefetch(const Piece& x) const {
    if (x.n >= 2 && x.n <= PieceMemo::kMaxBytes) {
      memo_.prefetch(x.hash);
      vocab_.prefetch(x.hash);
    }
  }

  std::uint64_t count(const Piece& x) {
    if (x.n == 1) return 1;
    if (x.n > PieceMemo::kMaxBytes) {
      if (vocab_.rank(x.p, x.n) != kNoRank) return 1;
      return bpe_count(vocab_, scratch_, x.p, x.n);
    }
    if (const std::uint32_t known = memo_.find(x.hash, x.n, x.w0, x.w1)) return known;
    const std::uint32_t count = vocab_.rank(x.p, x.n, x.w0, x.hash) != kNoRank
                                    ? 1
                                    : static_cast<std::uint32_t>(bpe_count(vocab_, scratch_, x.p, x.n));
    memo_.put(x.hash, x.n, x.w0, x.w1, count);
    return count;
  }

  // Text without special tokens: the pattern runs on it alone, so its end is
  // the end of text for the lookahead. Each piece's lookups are started one
  // piece ahead, so that their memory latency overlaps the splitting.
  std::uint64_t ordinary(Ptr p, Ptr end) {
    if (p >= end) return 0;
    std::uint64_t total = 0;
    Piece current = describe(p, piece_end(p, end));
    for (;;) {
      const Ptr next_start = current.p + current.n;
      if (next_start == end) return total + count(current);
      const Piece next = describe(next_start, piece_end(next_start, end));
      prefetch(next);
      total += count(current);
      current = next;
    }
  }

 private:
  const Vocabulary& vocab_;
  PieceMemo& memo_;
  MergeScratch& scratch_;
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
  thread_memo().clear();
  forget_seam_memo();
}

std::uint64_t count_tokens(const Vocabulary& vocab, std::string_view text) {
  // This thread's memos, fetched once for the whole text.
  Counter counter(vocab, thread_memo(), thread_merge_scratch());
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

}  // namespace zx::tokenizer
