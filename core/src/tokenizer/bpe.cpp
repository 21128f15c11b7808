#include "tokenizer/bpe.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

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

// The merge loop over at most kMaxDirect parts, set up by the caller: part i
// is token[i]; key[i] = rank of its pair with the next part << 8 | i
// (kNoKey when none), so the smallest key is the pair to merge next, leftmost
// on ties; a vectorized minimum over all keys finds it. next/prev link the
// live parts (m past the last). Returns the number of parts left.
struct DirectParts {
  static constexpr std::size_t kBlock = 16;
  alignas(64) std::uint32_t key[kMaxDirect];
  alignas(64) std::uint32_t block_min[kMaxDirect / kBlock];  // the smallest key of each block of 16
  Part token[kMaxDirect];
  Part merged[kMaxDirect];  // part i merged with the next, when key[i] != kNoKey
  std::uint16_t next[kMaxDirect];
  std::uint16_t prev[kMaxDirect];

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

// One merge: parts i and next[i] become the token d.merged[i]. Returns the
// parts whose keys changed: i and the part before it (i when none).
inline std::size_t merge_at(const Vocabulary& vocab, DirectParts& d, std::size_t i, std::size_t m) {
  const std::size_t j = d.next[i];
  const std::size_t k = d.next[j];
  // The merged token was found when the pair's key was set.
  const Part merged = d.merged[i];
  d.token[i] = merged;
  d.key[j] = kNoKey;
  d.next[i] = static_cast<std::uint16_t>(k);
  if (k < m) {
    d.prev[k] = static_cast<std::uint16_t>(i);
    d.set_pair(i, vocab.merged(merged, d.token[k].rank));
  } else {
    d.key[i] = kNoKey;
  }
  if (i == 0) return i;
  const std::size_t h = d.prev[i];
  d.set_pair(h, vocab.merged(d.token[h], merged.rank));
  return h;
}

// The merge loops of up to kLanes sets of parts, run side by side: each merge
// waits on a chain of dependent loads, and independent loops interleaved let
// the core overlap those waits. jobs[c] has sizes[c] parts set up by the
// caller; parts[c] receives the number left. The keys' minimum is kept per
// block of 16, so finding the smallest key reads the block minima, and a
// merge refreshes the few blocks whose keys it changed.
constexpr std::size_t kLanes = 4;

__attribute__((target_clones("avx2", "default")))
void merge_loops(const Vocabulary& vocab, DirectParts* const* jobs, const std::size_t* sizes, std::size_t* parts,
                 std::size_t count) {
  constexpr std::size_t kBlock = DirectParts::kBlock;
  std::size_t blocks[kLanes];
  bool live[kLanes];
  std::size_t running = count;
  for (std::size_t c = 0; c < count; ++c) {
    DirectParts& d = *jobs[c];
    blocks[c] = (sizes[c] + kBlock - 1) / kBlock;
    for (std::size_t i = sizes[c]; i < blocks[c] * kBlock; ++i) d.key[i] = kNoKey;
    for (std::size_t b = 0; b < blocks[c]; ++b) d.block_min[b] = smallest(d.key + b * kBlock, kBlock);
    parts[c] = sizes[c];
    live[c] = true;
  }
  auto refresh = [](DirectParts& d, std::size_t i) {
    d.block_min[i / kBlock] = smallest(d.key + i / kBlock * kBlock, kBlock);
  };
  while (running > 0) {
    for (std::size_t c = 0; c < count; ++c) {
      if (!live[c]) continue;
      DirectParts& d = *jobs[c];
      const std::uint32_t best = smallest(d.block_min, blocks[c]);
      if (best == kNoKey) {
        live[c] = false;
        --running;
        continue;
      }
      const std::size_t i = best & 0xff;
      const std::size_t j = d.next[i];  // its key is cleared by the merge
      const std::size_t h = merge_at(vocab, d, i, sizes[c]);
      refresh(d, i);
      if (j / kBlock != i / kBlock) refresh(d, j);
      if (h / kBlock != i / kBlock) refresh(d, h);
      --parts[c];
    }
  }
}

std::size_t merge_loop(const Vocabulary& vocab, DirectParts& d, std::size_t m) {
  DirectParts* job = &d;
  std::size_t parts;
  merge_loops(vocab, &job, &m, &parts, 1);
  return parts;
}

// Sets up d with the single bytes of p[0..n), n <= kMaxDirect.
void set_up_bytes(const Vocabulary& vocab, DirectParts& d, const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    d.token[i] = vocab.byte_part(p[i]);
    d.next[i] = static_cast<std::uint16_t>(i + 1);
    d.prev[i] = static_cast<std::uint16_t>(i - 1);
    if (i + 1 < n) {
      d.set_pair(i, vocab.pair_part(p[i], p[i + 1]));
    } else {
      d.key[i] = kNoKey;
    }
  }
}

// Writes the first bytes of the parts left in d (set up from n bytes) to starts.
void write_starts(const DirectParts& d, std::size_t n, std::uint32_t* starts) {
  for (std::size_t i = 0, out = 0; i < n; i = d.next[i]) starts[out++] = static_cast<std::uint32_t>(i);
}

// Merges p[0..n), n <= kMaxDirect, from single bytes. When `starts` is given,
// writes the parts' first bytes there.
std::size_t merge_direct(const Vocabulary& vocab, const unsigned char* p, std::size_t n, std::uint32_t* starts) {
  DirectParts d;
  set_up_bytes(vocab, d, p, n);
  const std::size_t parts = merge_loop(vocab, d, n);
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

// Chunked merging of a long piece. `out` holds the starts of the tokens
// settled so far; each chunk's tokens join it once the seam between them is
// compatible, or after a window around the seam has been merged again.
std::size_t merge_long(const Vocabulary& vocab, const unsigned char* p, std::size_t n) {
  std::vector<std::uint32_t> out, chunk, window;
  out.reserve(n / 2);
  auto compatible_at = [&](std::size_t a, std::size_t b, std::size_t end) {
    return compatible(vocab, p + a, b - a, end - a);
  };
  // Chunks are merged kLanes at a time, side by side.
  DirectParts lanes[kLanes];
  std::uint32_t starts[kLanes][kMaxDirect];
  for (std::size_t batch = 0; batch < n; batch += kLanes * kChunk) {
    DirectParts* jobs[kLanes];
    std::size_t sizes[kLanes], parts[kLanes], count = 0;
    for (std::size_t begin = batch; begin < n && count < kLanes; begin += kChunk, ++count) {
      sizes[count] = std::min(n, begin + kChunk) - begin;
      set_up_bytes(vocab, lanes[count], p + begin, sizes[count]);
      jobs[count] = &lanes[count];
    }
    merge_loops(vocab, jobs, sizes, parts, count);
    for (std::size_t c = 0; c < count; ++c) write_starts(lanes[c], sizes[c], starts[c]);

    for (std::size_t c = 0; c < count; ++c) {
      const std::size_t begin = batch + c * kChunk;
      const std::size_t end = begin + sizes[c];
      chunk.clear();
      for (std::size_t i = 0; i < parts[c]; ++i) chunk.push_back(static_cast<std::uint32_t>(begin + starts[c][i]));
      auto chunk_end = [&](std::size_t i) { return i + 1 < chunk.size() ? chunk[i + 1] : end; };
      if (out.empty() || compatible_at(out.back(), begin, chunk_end(0))) {
        out.insert(out.end(), chunk.begin(), chunk.end());
        continue;
      }
      for (std::size_t width = 2;; width *= 2) {
        // The window: the last `width` settled tokens and the chunk's first `width`.
        const std::size_t left = out.size() > width ? out.size() - width : 0;
        const std::size_t right = std::min(width, chunk.size());
        const std::size_t from = out[left];
        const std::size_t to = right < chunk.size() ? chunk[right] : end;
        window.clear();
        merge_parts(vocab, p, from, to, window);
        const std::size_t window_first_end = window.size() > 1 ? window[1] : to;
        // The seam after a window that takes the whole chunk is checked with the next chunk.
        if ((left == 0 || compatible_at(out[left - 1], from, window_first_end)) &&
            (right == chunk.size() || compatible_at(window.back(), to, chunk_end(right)))) {
          out.resize(left);
          out.insert(out.end(), window.begin(), window.end());
          out.insert(out.end(), chunk.begin() + static_cast<std::ptrdiff_t>(right), chunk.end());
          break;
        }
      }
    }
  }
  return out.size();
}

// Whether the tokens with ranks a = p[0..cut) and b = p[cut..n) are
// compatible, remembered per thread: text repeats its neighbouring tokens.
struct SeamMemo {
  std::uint64_t entries[4096] = {};  // a << 37 | b << 19 | verdict << 18 | 1: 0 is empty
};

SeamMemo& seam_memo() {
  thread_local std::unique_ptr<SeamMemo> memo = std::make_unique<SeamMemo>();
  return *memo;
}

bool compatible_tokens(const Vocabulary& vocab, std::uint32_t a, std::uint32_t b, const unsigned char* p,
                       std::size_t cut, std::size_t n) {
  SeamMemo* memo = &seam_memo();
  const std::uint64_t key = std::uint64_t{a} << 37 | std::uint64_t{b} << 19 | 1;
  std::uint64_t& entry = memo->entries[((std::uint64_t{a} * 0x9E3779B97F4A7C15ull) ^ b) * 0x9E3779B97F4A7C15ull >> 52];
  if ((entry & ~(std::uint64_t{1} << 18)) == key) return (entry >> 18) & 1;
  const bool verdict = compatible(vocab, p, cut, n);
  entry = key | std::uint64_t{verdict} << 18;
  return verdict;
}

// The count of a piece holding non-ASCII text, merged from whole characters
// rather than bytes: far fewer merges. The result is the byte-level one when
// every two neighbouring tokens left are compatible; 0 when that fails or a
// character is not a token.
//
// Two one-character tokens a, b are compatible as soon as a b is not a token
// (the merge loop saw to that) and the byte before their seam and the byte
// after it never meet inside a token that is not valid UTF-8: merging a's
// bytes and b's bytes could only join them across the seam through a part
// that starts or ends inside a character, and such a token would hold that
// pair of bytes. Other seams are checked by merging a b.
std::size_t merge_from_chars(const Vocabulary& vocab, const unsigned char* p, std::size_t n) {
  DirectParts d;
  std::uint32_t start[kMaxDirect + 1];
  std::size_t m = 0;
  for (std::size_t o = 0; o < n; ++m) {
    const unsigned b = p[o];
    std::size_t length;
    char32_t cp;
    if (b < 0x80) {
      d.token[m] = vocab.byte_part(static_cast<unsigned char>(b));
      start[m] = static_cast<std::uint32_t>(o);
      ++o;
      continue;
    } else if (b >= 0xC2 && b < 0xE0) {
      length = 2;
    } else if (b >= 0xE0 && b < 0xF0) {
      length = 3;
    } else if (b >= 0xF0 && b < 0xF5) {
      length = 4;
    } else {
      return 0;  // not UTF-8: leave it to byte-level merging
    }
    if (o + length > n) return 0;
    cp = b & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      if ((p[o + k] & 0xC0) != 0x80) return 0;
      cp = cp << 6 | (p[o + k] & 0x3F);
    }
    const std::size_t shortest = cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (length != shortest) return 0;  // overlong
    d.token[m] = vocab.char_part(cp);
    if (d.token[m].rank == kNoRank) return 0;
    start[m] = static_cast<std::uint32_t>(o);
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
  const std::size_t parts = merge_loop(vocab, d, m);
  for (std::size_t i = 0; d.next[i] < m; i = d.next[i]) {
    const std::size_t j = d.next[i];
    const std::size_t k = d.next[j];
    const std::uint32_t seam = start[j];
    if (j == i + 1 && k == j + 1 && !vocab.partial_bigram(p[seam - 1], p[seam])) continue;
    if (!compatible_tokens(vocab, d.token[i].rank, d.token[j].rank, p + start[i], seam - start[i],
                           start[k] - start[i])) {
      return 0;
    }
  }
  return parts;
}

}  // namespace

void forget_seam_memo() { seam_memo() = SeamMemo{}; }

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
  if (n < 2) return n;
  if (n <= kMaxDirect) {
    if (!is_ascii(p, n)) {
      if (const std::size_t parts = merge_from_chars(vocab, p, n)) return parts;
    }
    return merge_direct(vocab, p, n, nullptr);
  }
  return merge_long(vocab, p, n);
}

std::size_t bpe_count_whole(const Vocabulary& vocab, const unsigned char* p, std::size_t n) {
  if (n < 2) return n;
  return merge_queue(vocab, p, n, nullptr, 0);
}

}  // namespace zx::tokenizer
