// The exact counter against the plain algorithm: any bytes, decoded lossily,
// split at special tokens and into pieces (where the pre-tokenizer's general
// path ends them too), each piece merged whole with a priority queue. The
// counter's chunking, character paths, batches and memos must never change a
// count, cold or warm.
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "tokenizer/bpe.h"
#include "tokenizer/counter.h"
#include "tokenizer/pretokenizer.h"
#include "zanthorix/text.h"

namespace {

using zx::tokenizer::Vocabulary;

std::uint64_t plain_count(const Vocabulary& vocab, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  std::uint64_t total = 0;
  auto ordinary = [&](const unsigned char* from, const unsigned char* to) {
    while (from < to) {
      const unsigned char* q = zx::tokenizer::piece_end(from, to);
      // The pre-tokenizer's shortcuts end each piece where its general path does.
      FUZZ_CHECK(q == zx::tokenizer::detail::general_piece_end(from, to));
      total += zx::tokenizer::bpe_count_whole(vocab, from, static_cast<std::size_t>(q - from));
      from = q;
    }
  };
  // The length of the special token at `at`, or 0.
  auto special_at = [&](const unsigned char* at) -> std::size_t {
    for (std::string_view special : {std::string_view("<|endoftext|>"), std::string_view("<|endofprompt|>")}) {
      if (static_cast<std::size_t>(end - at) >= special.size() &&
          std::memcmp(at, special.data(), special.size()) == 0) {
        return special.size();
      }
    }
    return 0;
  };
  const unsigned char* start = p;
  for (const unsigned char* at = p; at < end;) {
    if (const std::size_t length = special_at(at)) {
      ordinary(start, at);
      total += 1;
      at += length;
      start = at;
    } else {
      ++at;
    }
  }
  ordinary(start, end);
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view data = fuzz::as_text(bytes, size);
  static const Vocabulary& vocab = **Vocabulary::embedded();
  std::string scratch;
  const std::string_view text = zx::utf8_lossy_view(data, scratch);
  FUZZ_CHECK(zx::is_valid_utf8(text));
  const std::uint64_t expected = plain_count(vocab, text);
  zx::tokenizer::forget_thread_memos();
  FUZZ_CHECK(zx::tokenizer::count_tokens(vocab, text) == expected);
  FUZZ_CHECK(zx::tokenizer::count_tokens(vocab, text) == expected);  // warm memos
  return 0;
}
