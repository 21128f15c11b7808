// Byte-pair merging of one piece, counting the tokens left: repeatedly merge
// the adjacent pair whose concatenation has the lowest rank (the leftmost on
// ties) until no adjacent concatenation is a token.
#pragma once

#include <cstddef>

#include "tokenizer/vocabulary.h"

namespace zx::tokenizer {

// The count for p[0..n). Picks the strategy by length; all give equal counts.
std::size_t bpe_count(const Vocabulary& vocab, const unsigned char* p, std::size_t n);

// The strategies, exposed so tests can check them against each other.
// Short pieces: arrays, a linear scan for the minimum (n <= kSmallPiece).
inline constexpr std::size_t kSmallPiece = 64;
std::size_t bpe_count_small(const Vocabulary& vocab, const unsigned char* p, std::size_t n);
// Any length: a linked list of parts and a priority queue of pairs.
std::size_t bpe_count_queue(const Vocabulary& vocab, const unsigned char* p, std::size_t n);

}  // namespace zx::tokenizer
