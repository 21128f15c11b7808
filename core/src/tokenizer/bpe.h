// Byte-pair merging of one piece, counting the tokens left: repeatedly merge
// the adjacent pair whose concatenation has the lowest rank (the leftmost on
// ties) until no adjacent concatenation is a token.
//
// Long pieces are not merged whole. Two facts make that exact:
//  - if the merged tokens of a text have a boundary at p, they are the merged
//    tokens of the text before p followed by those of the text after p;
//  - hence call tokens a, b compatible when merging a's bytes followed by b's
//    keeps them apart. A split of a text into tokens is its merge result
//    exactly when every two neighbouring tokens are compatible (every token of
//    this vocabulary merges back to itself, which the tests check).
// So a long piece is merged in chunks, and each seam between chunks is checked
// for compatibility; a failing seam is repaired by merging a window around it
// whose own edges check out. And a piece of non-ASCII text is merged from its
// characters (a few merges instead of many), each starting whole or as the
// parts it has when merging could first join it with a neighbour, which
// needs no check at all (see merge_from_chars in bpe.cpp).
//
// Checking two tokens takes a few lookups, not a merge: merging any token's
// own bytes makes its merges in rising rank order (the build checks it), so
// while a and b stay apart each side makes its own merges in that order,
// and only a's last part can meet b's first. Those climb a's right spine
// (its last byte, ..., the right half of a's last merge, a) and b's left
// spine, each part giving way when the merge that makes the next one comes
// up at its rank. A pair of parts facing each other merges across the seam
// when its token ranks below the merge that would end it (the leftmost wins
// ties: a's side before the seam, the seam before b's side).
#pragma once

#include <cstddef>

#include "tokenizer/vocabulary.h"

namespace zx::tokenizer {

// Memos and buffers that merging reuses across pieces; one per thread.
struct MergeScratch;
MergeScratch& thread_merge_scratch();

// The count for p[0..n) (any bytes; UTF-8 text gets the character path).
std::size_t bpe_count(const Vocabulary& vocab, MergeScratch& scratch, const unsigned char* p, std::size_t n);
// The same with this thread's scratch.
std::size_t bpe_count(const Vocabulary& vocab, const unsigned char* p, std::size_t n);

// The count for p[0..n), 2 <= n <= kMaxSmallChars, merged from its
// characters, each whole or as the parts it has when merging could first
// join it with its neighbours (see merge_from_chars in bpe.cpp); 0 when
// p[0..n) is not UTF-8 or holds more than one character of two or three bytes
// that is no token: then merging from bytes decides.
inline constexpr std::size_t kMaxSmallChars = 16;
std::uint32_t count_small_chars(const Vocabulary& vocab, const unsigned char* p, std::size_t n);

// Up to kBatch pieces of ASCII text, each of 2 to kMaxDirect bytes, merged
// side by side (their lookups overlap): counts[i] for p[i][0..n[i]).
inline constexpr std::size_t kBatch = 4;
void bpe_count_ascii_batch(const Vocabulary& vocab, const unsigned char* const* p, const std::size_t* n,
                           std::size_t count, std::size_t* counts);

// Whether tokens a = p[0..cut) and b = p[cut..n) are compatible.
bool compatible(const Vocabulary& vocab, const unsigned char* p, std::size_t cut, std::size_t n);

// The same for tokens ranked a and b, from the last merges of the tokens on
// their spines (see above).
bool compatible_tokens(const Vocabulary& vocab, std::uint32_t a, std::uint32_t b);

// Merging the whole piece at once with a priority queue, whatever its length:
// the plain algorithm, for tests to compare against.
std::size_t bpe_count_whole(const Vocabulary& vocab, const unsigned char* p, std::size_t n);

// Empties this thread's memos of seam checks and of chunks of long pieces.
void forget_seam_memo();

// Pieces longer than this are merged in chunks of kChunk bytes (non-ASCII
// ones of up to kMaxDirect characters from their characters).
inline constexpr std::size_t kMaxDirect = 256;
inline constexpr std::size_t kChunk = 128;

}  // namespace zx::tokenizer
