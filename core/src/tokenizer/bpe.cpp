// Merging whole pieces: the entry points, long pieces merged in chunks with
// their seams checked and the memos of those, and non-ASCII pieces merged
// from their characters (see bpe.h).
#include "tokenizer/bpe.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "bytes.h"
#include "tokenizer/bpe_direct.h"
#include "utf8.h"

namespace zx::tokenizer {
namespace {

using utf8::char_length;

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

// The count of m parts, m <= kMaxDirect, merged with one another: m > 16 of
// them with the direct merge.
[[gnu::noinline]] std::size_t merge_many_parts(const Vocabulary& vocab, const Part* token, std::size_t m) {
  DirectParts d;
  for (std::size_t i = 0; i < m; ++i) {
    d.token[i] = token[i];
    d.next[i] = static_cast<std::uint16_t>(i + 1);
    d.prev[i] = static_cast<std::uint16_t>(i - 1);
  }
  for (std::size_t i = 0; i + 1 < m; ++i) d.set_pair(i, vocab.merged(d.token[i], d.token[i + 1].rank));
  d.key[m - 1] = kNoKey;
  return merge_set_up(vocab, d, m);
}

// The same for any m: few parts by a plain scan for the lowest pair.
std::size_t merge_parts_of(const Vocabulary& vocab, const Part* token, std::size_t m) {
  if (m == 1) return 1;
  if (m == 2) return vocab.merged(token[0], token[1].rank).rank != kNoRank ? 1 : 2;
  if (m > 8) return merge_many_parts(vocab, token, m);
  Part part[kMaxSmallChars], pair[kMaxSmallChars];  // pair[i]: part[i] merged with part[i + 1]
  for (std::size_t i = 0; i < m; ++i) part[i] = token[i];
  for (std::size_t i = 0; i + 1 < m; ++i) pair[i] = vocab.merged(part[i], part[i + 1].rank);
  for (;;) {
    std::size_t best = 0;
    std::uint32_t lowest = kNoRank;
    for (std::size_t i = 0; i + 1 < m; ++i) {
      if (pair[i].rank < lowest) {  // the leftmost on ties
        lowest = pair[i].rank;
        best = i;
      }
    }
    if (lowest == kNoRank) return m;
    part[best] = pair[best];
    for (std::size_t i = best + 1; i + 1 < m; ++i) {
      part[i] = part[i + 1];
      pair[i] = pair[i + 1];
    }
    --m;
    if (best + 1 < m) pair[best] = vocab.merged(part[best], part[best + 1].rank);
    if (best > 0) pair[best - 1] = vocab.merged(part[best - 1], part[best].rank);
  }
}

// The count of a clear piece (see merge_from_chars) from its m characters'
// tokens. No merge ever crosses the place between two characters that no
// token holds side by side, so the runs between such places are merged
// apart: a character alone is one token, with no lookup at all (most places
// in Chinese and Japanese text).
std::size_t count_clear_chars(const Vocabulary& vocab, const Part* token, std::size_t m) {
  std::size_t total = 0, from = 0;
  for (std::size_t i = 1; i < m; ++i) {
    if (!vocab.chars_may_join(token[i - 1].rank, token[i].rank)) {
      total += merge_parts_of(vocab, token + from, i - from);
      from = i;
    }
  }
  return total + merge_parts_of(vocab, token + from, m - from);
}

// Appends to `out` the parts that the character whose token is ranked t
// starts as when no token ranked below `limit` can join its bytes with bytes
// outside it: the parts its own merging has made by then (see
// merge_from_chars). Merging a token's bytes makes its merges in rising rank
// order, so those are the highest parts of its merge tree ranked below
// `limit`, found down the tree of splits.
void append_char_parts(const Vocabulary& vocab, std::uint32_t t, std::uint32_t limit, Part* out, std::size_t& m) {
  const Vocabulary::Split split = vocab.split(t);
  if (t < limit || split.left == kNoRank) {
    out[m++] = vocab.part(t);
    return;
  }
  append_char_parts(vocab, split.left, limit, out, m);
  append_char_parts(vocab, split.right, limit, out, m);
}

// The count of a piece holding non-ASCII text, merged from its characters
// rather than its bytes: far fewer merges, and no seam to check afterwards.
// 0 when the piece is not UTF-8, or it has more than `max_parts` characters
// or parts, or more than one character of two or three bytes that is no
// token (text at random, which merges faster from bytes), or any character
// that is no token when it is short (up to kMaxSmallChars parts).
//
// Merging the bytes could join part of a character c with bytes outside it
// only through a token that is not valid UTF-8 (it would start or end inside
// c) and holds the two bytes of the place before c or after it, with the
// piece's bytes around them. Call a lower bound of the ranks of such tokens,
// over both places, c's limit: the lowest rank of the tokens that are not
// valid UTF-8, hold the place's two bytes and agree with the piece on the
// byte on either side of them (Vocabulary::partial_rank). Comparing those
// bytes matters: the bytes that end one Thai letter and start the next, say,
// are held by tokens of Bengali that could never form in Thai text. The
// first merge joining part of c with bytes outside c makes such a token, so
// it comes at the limit or later; merges are made in rising rank order, so
// until then c's bytes merge among themselves exactly as c's own bytes do
// alone, and every such merge ranked below the limit is made first. Hence c
// can start as the parts its own merging has made below the limit
// (append_char_parts): c whole when c ranks below its limit, else the parts
// of its merge tree below it, down to single bytes. Every merge of the piece
// that is not one of those then comes in the same order as when merging the
// bytes: each pair of parts that holds part of an unfinished starting part
// ranks above that part, so above the merge that is due. A character that is
// no token starts as its bytes.
//
// No token then spans the place between two characters that start whole and
// that no token holds side by side (chars_may_join): it would hold both
// whole, and a token that is not valid UTF-8 holds two whole characters side
// by side only where a valid one does too (the tests check it of the
// vocabulary). So the runs between such places are merged apart. Often every
// character starts whole: the piece is clear, and a character alone is one
// token with no lookup at all (most places in Chinese and Japanese text).
std::size_t merge_from_chars(const Vocabulary& vocab, const unsigned char* p, std::size_t n, std::size_t max_parts) {
  Part token[kMaxDirect];           // each character's token; rank kNoRank when none
  std::uint32_t limit[kMaxDirect];  // each character's limit, as far as known
  std::uint8_t length[kMaxDirect];
  std::size_t short_bytes_chars = 0;  // characters of two or three bytes that are no token
  std::size_t m = 0;
  bool clear = true;  // every character ranks below its limit
  for (std::size_t o = 0; o < n; ++m) {
    if (m == max_parts) return 0;
    const unsigned b = p[o];
    std::size_t bytes = 1;
    if (b < 0x80) {
      token[m] = vocab.byte_part(static_cast<unsigned char>(b));
    } else {
      bytes = char_length(static_cast<unsigned char>(b));
      if (b < 0xC2 || b >= 0xF5 || o + bytes > n) return 0;  // not UTF-8: left to byte-level merging
      char32_t cp = b & (0x7F >> bytes);
      for (std::size_t k = 1; k < bytes; ++k) {
        if ((p[o + k] & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (p[o + k] & 0x3F);
      }
      const std::size_t shortest = cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
      if (bytes != shortest) return 0;  // overlong
      token[m] = vocab.char_part(cp);
      if (token[m].rank == kNoRank) {
        // Few bytes merge as fast from bytes.
        if (max_parts <= kMaxSmallChars || (bytes < 4 && ++short_bytes_chars > 1)) return 0;
        clear = false;
      }
    }
    length[m] = static_cast<std::uint8_t>(bytes);
    limit[m] = kNoRank;
    if (m > 0) {
      // The tokens that are not valid UTF-8 and hold this place's two bytes;
      // where one ranks low enough to matter, those that could hold them
      // with the bytes around them.
      const std::uint32_t higher = std::max(token[m - 1].rank, token[m].rank);
      std::uint32_t across = vocab.partial_rank(p[o - 1], p[o]);
      if (across <= higher) {
        across = vocab.partial_rank(o >= 2 ? p[o - 2] : Vocabulary::kNoByte, p[o - 1], p[o],
                                    o + 1 < n ? p[o + 1] : Vocabulary::kNoByte);
      }
      limit[m - 1] = std::min(limit[m - 1], across);
      limit[m] = across;
      if (across <= higher) clear = false;
    }
    o += bytes;
  }
  if (clear) return count_clear_chars(vocab, token, m);
  Part parts[kMaxDirect];
  std::size_t count = 0, from = 0, total = 0;
  bool whole_before = false;  // the character before starts whole
  for (std::size_t i = 0, o = 0; i < m; o += length[i++]) {
    if (count + length[i] > max_parts) return 0;
    const bool whole = token[i].rank < limit[i];
    if (whole) {
      // Nothing crosses the place between two characters that start whole
      // and that no token holds side by side: the parts before it are
      // merged apart.
      if (whole_before && !vocab.chars_may_join(parts[count - 1].rank, token[i].rank)) {
        total += merge_parts_of(vocab, parts + from, count - from);
        from = count;
      }
      parts[count++] = token[i];
    } else if (token[i].rank == kNoRank) {
      for (std::size_t k = 0; k < length[i]; ++k) parts[count++] = vocab.byte_part(p[o + k]);
    } else {
      append_char_parts(vocab, token[i].rank, limit[i], parts, count);
    }
    whole_before = whole;
  }
  return total + merge_parts_of(vocab, parts + from, count - from);
}

}  // namespace

std::uint32_t count_small_chars(const Vocabulary& vocab, const unsigned char* p, std::size_t n) {
  return static_cast<std::uint32_t>(merge_from_chars(vocab, p, n, kMaxSmallChars));
}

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

std::size_t bpe_count(const Vocabulary& vocab, const unsigned char* p, std::size_t n) {
  return bpe_count(vocab, thread_merge_scratch(), p, n);
}

std::size_t bpe_count(const Vocabulary& vocab, MergeScratch& scratch, const unsigned char* p, std::size_t n) {
  if (n < 2) return n;
  // Up to kMaxDirect characters of non-ASCII text are merged from characters.
  if (n <= 4 * kMaxDirect && !bytes::is_ascii(p, n)) {
    if (const std::size_t parts = merge_from_chars(vocab, p, n, kMaxDirect)) return parts;
  }
  if (n <= kMaxDirect) return merge_direct(vocab, p, n, nullptr);
  return merge_long(vocab, scratch, p, n);
}

}  // namespace zx::tokenizer
