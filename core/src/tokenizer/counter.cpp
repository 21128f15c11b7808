#include "tokenizer/counter.h"

#include <cstring>

#include "tokenizer/bpe.h"
#include "tokenizer/pretokenizer.h"

namespace zx::tokenizer {
namespace {

using Ptr = const unsigned char*;

std::uint64_t count_piece(const Vocabulary& vocab, Ptr p, std::size_t n) {
  if (n == 1) return 1;
  if (vocab.rank(p, n) != kNoRank) return 1;
  return bpe_count(vocab, p, n);
}

// Text without special tokens: the pattern runs on it alone, so its end is
// the end of text for the lookahead.
std::uint64_t count_ordinary(const Vocabulary& vocab, Ptr p, Ptr end) {
  std::uint64_t total = 0;
  while (p < end) {
    const Ptr q = piece_end(p, end);
    total += count_piece(vocab, p, static_cast<std::size_t>(q - p));
    p = q;
  }
  return total;
}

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

std::uint64_t count_tokens(const Vocabulary& vocab, std::string_view text) {
  const Ptr begin = reinterpret_cast<Ptr>(text.data());
  const Ptr end = begin + text.size();
  std::uint64_t total = 0;
  Ptr ordinary = begin;
  for (Ptr p = begin; p < end;) {
    const void* found = std::memchr(p, '<', static_cast<std::size_t>(end - p));
    if (!found) break;
    p = static_cast<Ptr>(found);
    if (const std::size_t length = special_token_at(p, end)) {
      total += count_ordinary(vocab, ordinary, p) + 1;
      p += length;
      ordinary = p;
    } else {
      ++p;
    }
  }
  return total + count_ordinary(vocab, ordinary, end);
}

}  // namespace zx::tokenizer
