// The exact counter against the plain algorithm: any bytes, decoded lossily,
// split at special tokens and into pieces, each piece merged whole with a
// priority queue. The counter's chunking, seam repairs, batches and memos
// must never change a count, cold or warm.
#include <cstring>
#include <string>

#include "fuzz_main.h"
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

std::vector<std::string_view> fuzz_words() {
  return {"<|endoftext|>",
          "<|endofprompt|>",
          "'s",
          "'LL",
          "'Re",
          "\r\n",
          "\r",
          "\n\n",
          "   ",
          "\t",
          "123456",
          "Hello",
          " world",
          "ſ",
          "\xC5\xBF",
          "\xEF\xBF\xBD",
          "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD",
          "\xE2\x80\x8D",
          "\xCC\x81",
          "\xE4\xB8\xAD\xE6\x96\x87",
          "\xD9\x85\xD8\xB1",
          "\xE0\xA4\xA8\xE0\xA4\xAE",
          "\xC2\xA0",
          "\xE3\x80\x80",
          "\x80",
          "\xC3",
          "\xED\xA0\x80",
          "=====",
          "abababab",
          "/**/",
          "//\n"};
}

void fuzz_one(std::string_view data) {
  static const Vocabulary& vocab = **Vocabulary::embedded();
  std::string scratch;
  const std::string_view text = zx::utf8_lossy_view(data, scratch);
  FUZZ_CHECK(zx::is_valid_utf8(text));
  const std::uint64_t expected = plain_count(vocab, text);
  zx::tokenizer::forget_thread_memos();
  FUZZ_CHECK(zx::tokenizer::count_tokens(vocab, text) == expected);
  FUZZ_CHECK(zx::tokenizer::count_tokens(vocab, text) == expected);  // warm memos
}
