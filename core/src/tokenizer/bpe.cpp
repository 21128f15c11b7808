// Merging whole pieces: the entry points, long pieces merged in chunks with
// their seams checked, non-ASCII pieces merged from their characters, and the
// memos of both (see bpe.h).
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

// Whether the place between two characters, each a token (ranked left and
// right), with bytes x before it and y after it, is clear: no token that is
// not valid UTF-8 holds x y, or each that does ranks above both characters
// (see merge_from_chars). kNoRank for a character that is no token.
inline bool boundary_clear(const Vocabulary& vocab, unsigned char x, unsigned char y, std::uint32_t left,
                           std::uint32_t right) {
  if (left == kNoRank || right == kNoRank) return false;
  return !vocab.partial_bigram(x, y) || vocab.partial_rank(x, y) > std::max(left, right);
}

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

// The count of a piece holding non-ASCII text, merged from whole characters
// rather than bytes: far fewer merges. Neighbouring tokens that are not
// compatible are then re-merged from bytes in a window around their seam, as
// for long pieces. 0 when the piece is not UTF-8 or it has more than
// kMaxDirect parts (a character that is no token counts as its bytes).
//
// Two one-character tokens a, b are compatible as soon as a b is not a token
// (the merge loop saw to that) and the byte before their seam and the byte
// after it never meet inside a token that is not valid UTF-8: merging a's
// bytes and b's bytes could only join them across the seam through a part
// that starts or ends inside a character, and such a token would hold that
// pair of bytes. Other seams are checked by merging a b.
//
// Often no seam needs a check at all: when every character of the piece is
// a token and every place between two characters is clear (see
// boundary_clear), merging the characters gives exactly the tokens that
// merging the bytes does. Merging the bytes then never makes a token that
// starts or ends inside a character while spanning a place between two:
// take the first such token t. It ends inside a character c (or starts
// inside one; the same argument holds) and spans the place before c, so it
// holds that place's two bytes and ranks at least as high as the lowest
// token that does. Its last part, before it is made, is a part of c's bytes
// alone (the first such token is t itself), so c's own merges have not all
// been made: merges are made in rising rank order and c's last one is c's
// rank, so t ranks below c. A clear place rules that out. Every other merge
// either stays within a character, making it whole in its own rank order, or
// joins two parts that are whole characters, which can only meet once both
// are whole; among those the merge of least rank goes first, leftmost on
// ties, as merging the characters does.
//
// A piece that is not clear throughout still has seams that need no check:
// those of two tokens left by the merge loop whose characters are all tokens
// and all of whose places are clear. The merge of the piece's characters
// leaves them apart, so merging their characters alone does too (a text's
// merge is that of its parts between the places its tokens leave), and
// merging their bytes gives the same tokens, by the argument above.
std::size_t merge_from_chars(const Vocabulary& vocab, MergeScratch& scratch, const unsigned char* p, std::size_t n) {
  DirectParts d;
  std::uint32_t start[kMaxDirect + 1];
  // unclear[o]: the number of places up to byte o that are not clear, or
  // that border a character that is no token.
  std::uint16_t unclear[4 * kMaxDirect];
  std::uint16_t unclear_count = 0;
  bool after_bytes = false;           // the last character was no token
  std::size_t short_bytes_chars = 0;  // characters of two or three bytes that are no token
  std::size_t m = 0;
  bool clear = true;  // every character is a token and every place between two is clear
  // Records whether the place before the character at o, of `length` bytes, is clear.
  auto place = [&](std::size_t o, std::size_t length) {
    if (m > 0 && (after_bytes || !boundary_clear(vocab, p[o - 1], p[o], d.token[m - 1].rank, d.token[m].rank))) {
      clear = false;
      ++unclear_count;
    }
    for (std::size_t k = 0; k < length; ++k) unclear[o + k] = unclear_count;
  };
  for (std::size_t o = 0; o < n; ++m) {
    if (m == kMaxDirect) return 0;
    const unsigned b = p[o];
    start[m] = static_cast<std::uint32_t>(o);
    if (b < 0x80) {
      d.token[m] = vocab.byte_part(static_cast<unsigned char>(b));
      place(o, 1);
      after_bytes = false;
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
    place(o, length);
    after_bytes = d.token[m].rank == kNoRank;
    if (after_bytes) {
      clear = false;
      // A character that is no token (many emoji, rare ideographs and
      // letters) starts as its bytes, whose seams are checked like any
      // other. Pieces with more than one such character of two or three
      // bytes (text at random) merge faster from bytes; with one, from
      // characters (Chinese and Japanese text).
      if ((length < 4 && ++short_bytes_chars > 1) || m + length > kMaxDirect) return 0;
      for (std::size_t k = 0; k < length; ++k) {
        start[m + k] = static_cast<std::uint32_t>(o + k);
        d.token[m + k] = vocab.byte_part(p[o + k]);
      }
      m += length - 1;
    }
    o += length;
  }
  if (clear) return count_clear_chars(vocab, d.token, m);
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
  merge_set_up(vocab, d, m);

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
    if (whole_chars && apart && unclear[to - 1] == unclear[from]) return true;  // every place they span is clear
    const bool bigram_clear = !vocab.partial_bigram(p[seam - 1], p[seam]);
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

// Whether tokens a = p[from..seam) and b = p[seam..to), left apart by merging
// from characters, are compatible; p[0..n) is UTF-8 text. Tokens that hold
// parts of characters take the full check.
bool chars_compatible(const Vocabulary& vocab, MergeScratch& scratch, const unsigned char* p, std::size_t n,
                      std::size_t from, std::size_t seam, std::size_t to, std::uint32_t a, std::uint32_t b) {
  auto char_start = [&](std::size_t i) { return i == n || (p[i] & 0xC0) != 0x80; };
  const bool whole_chars = char_start(from) && char_start(seam) && char_start(to);
  const bool clear = whole_chars && !vocab.partial_bigram(p[seam - 1], p[seam]);
  if (clear && seam - from == char_length(p[from]) && to - seam == char_length(p[seam])) return true;
  return remembered_compatible(scratch.seams, a, b, [&] {
    return (clear && whole_chars_keep_apart(vocab, p, from, seam, to, a, b, true)) || compatible_tokens(vocab, a, b);
  });
}

}  // namespace

std::uint32_t count_small_chars(const Vocabulary& vocab, MergeScratch& scratch, const unsigned char* p, std::size_t n) {
  Part token[kMaxSmallChars], pair[kMaxSmallChars];  // pair[i]: token[i] merged with token[i + 1]
  std::uint8_t start[kMaxSmallChars + 1];
  // As in merge_from_chars: whether the piece is clear, and how many places
  // up to each byte are not.
  std::uint8_t unclear[kMaxSmallChars];
  std::uint8_t unclear_count = 0;
  bool clear = true;
  std::size_t m = 0;
  auto place = [&](std::size_t o, std::size_t length) {
    if (m > 0 && !boundary_clear(vocab, p[o - 1], p[o], token[m - 1].rank, token[m].rank)) {
      clear = false;
      ++unclear_count;
    }
    for (std::size_t k = 0; k < length; ++k) unclear[o + k] = unclear_count;
  };
  for (std::size_t o = 0; o < n; ++m) {
    const unsigned b = p[o];
    start[m] = static_cast<std::uint8_t>(o);
    if (b < 0x80) {
      token[m] = vocab.byte_part(static_cast<unsigned char>(b));
      place(o, 1);
      ++o;
      continue;
    }
    const std::size_t length = char_length(static_cast<unsigned char>(b));
    if (b < 0xC2 || b >= 0xF5 || o + length > n) return 0;
    char32_t cp = b & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      if ((p[o + k] & 0xC0) != 0x80) return 0;
      cp = cp << 6 | (p[o + k] & 0x3F);
    }
    const std::size_t shortest = cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (length != shortest) return 0;
    token[m] = vocab.char_part(cp);
    // A character that is no token: so few bytes merge as fast from bytes.
    if (token[m].rank == kNoRank) return 0;
    place(o, length);
    o += length;
  }
  if (clear) return static_cast<std::uint32_t>(count_clear_chars(vocab, token, m));
  start[m] = static_cast<std::uint8_t>(n);
  for (std::size_t i = 0; i + 1 < m; ++i) pair[i] = vocab.merged(token[i], token[i + 1].rank);
  // The merges, lowest rank first (the leftmost on ties), as in count_small.
  for (;;) {
    std::size_t best = 0;
    std::uint32_t lowest = kNoRank;
    for (std::size_t i = 0; i + 1 < m; ++i) {
      if (pair[i].rank < lowest) {
        lowest = pair[i].rank;
        best = i;
      }
    }
    if (lowest == kNoRank) break;
    token[best] = pair[best];
    for (std::size_t i = best + 1; i + 1 < m; ++i) {
      token[i] = token[i + 1];
      pair[i] = pair[i + 1];
      start[i] = start[i + 1];
    }
    start[m - 1] = start[m];
    --m;
    if (best + 1 < m) pair[best] = vocab.merged(token[best], token[best + 1].rank);
    if (best > 0) pair[best - 1] = vocab.merged(token[best - 1], token[best].rank);
  }
  for (std::size_t i = 1; i < m; ++i) {
    const std::size_t from = start[i - 1], seam = start[i], to = start[i + 1];
    // Two tokens spanning only clear places need no check.
    if (unclear[to - 1] == unclear[from]) continue;
    if (!chars_compatible(vocab, scratch, p, n, from, seam, to, token[i - 1].rank, token[i].rank)) return 0;
  }
  return static_cast<std::uint32_t>(m);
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
    if (const std::size_t parts = merge_from_chars(vocab, scratch, p, n)) return parts;
  }
  if (n <= kMaxDirect) return merge_direct(vocab, p, n, nullptr);
  return merge_long(vocab, scratch, p, n);
}

}  // namespace zx::tokenizer
