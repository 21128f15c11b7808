// The exact o200k_base token count of a text: special tokens first, then the
// pre-tokenizer's pieces, each one token when the vocabulary holds it whole
// and byte-pair merged otherwise.
#pragma once

#include <cstdint>
#include <string_view>

#include "tokenizer/vocabulary.h"

namespace zx::tokenizer {

// `text` must be valid UTF-8.
std::uint64_t count_tokens(const Vocabulary& vocab, std::string_view text);
// The same count, faster for text whose invalid UTF-8 was replaced by U+FFFD
// (and slower for other text).
std::uint64_t count_repaired_tokens(const Vocabulary& vocab, std::string_view text);

// Empties this thread's memos of piece counts and seam checks (they never
// change a count; benchmarks clear them to measure cold counting).
void forget_thread_memos();

}  // namespace zx::tokenizer
