#include "tokenizer/vocabulary.h"

#include <cstring>

extern "C" {
// Linked in by the generated o200k_base_blob.cpp.
extern const unsigned char zx_o200k_blob[] __attribute__((visibility("hidden")));
extern const std::uint64_t zx_o200k_blob_size __attribute__((visibility("hidden")));
}

namespace zx::tokenizer {
namespace {

constexpr char kMagic[8] = {'Z', 'X', 'B', 'P', 'E', '\0', '\6', '\0'};
constexpr std::uint32_t kCharIndexEntries = 0x110000 >> 8;

struct Header {
  char magic[8];
  std::uint32_t token_count, token_slot_bits, merge_count, byte_count, max_token_bytes, char_blocks;
  std::uint32_t tokens_at, slots_at, firsts_at, merges_at, pairs_at, singles_at, chars1_at, chars2_at, partial_at,
      bytes_at, total;
};

bool sound(const Header& h, std::uint64_t size) {
  auto fits = [](std::uint64_t at, std::uint64_t bytes, std::uint64_t next) { return at % 64 == 0 && at + bytes <= next; };
  return std::memcmp(h.magic, kMagic, sizeof kMagic) == 0 && h.total == size && h.token_count > 256 &&
         h.token_count < (1u << 18) && h.max_token_bytes <= kMaxTokenBytes && h.token_slot_bits >= 18 &&
         h.token_slot_bits < 30 && h.char_blocks > 0 && h.char_blocks <= 0x10000 &&
         fits(h.tokens_at, 4ull * h.token_count, h.slots_at) &&
         fits(h.slots_at, 16ull << h.token_slot_bits, h.firsts_at) &&
         fits(h.firsts_at, 4ull * (h.token_count + 1), h.merges_at) &&
         fits(h.merges_at, 8ull * h.merge_count, h.pairs_at) && fits(h.pairs_at, 4ull * 65536, h.singles_at) &&
         fits(h.singles_at, 4ull * 256, h.chars1_at) && fits(h.chars1_at, 2ull * kCharIndexEntries, h.chars2_at) &&
         fits(h.chars2_at, 1024ull * h.char_blocks, h.partial_at) && fits(h.partial_at, 65536 / 8, h.bytes_at) &&
         fits(h.bytes_at, h.byte_count, size);
}

}  // namespace

Result<const Vocabulary*> Vocabulary::embedded() {
  static const Result<Vocabulary> vocabulary = []() -> Result<Vocabulary> {
    const std::uint64_t size = zx_o200k_blob_size;
    Header h;
    if (size < sizeof h) return fail(ZanthorixError::estimator("embedded o200k_base vocabulary is truncated"));
    std::memcpy(&h, zx_o200k_blob, sizeof h);
    if (!sound(h, size)) return fail(ZanthorixError::estimator("embedded o200k_base vocabulary is malformed"));
    Vocabulary v;
    v.token_count_ = h.token_count;
    v.slot_mask_ = (1u << h.token_slot_bits) - 1;
    v.tokens_ = reinterpret_cast<const std::uint32_t*>(zx_o200k_blob + h.tokens_at);
    v.slots_ = reinterpret_cast<const TokenSlot*>(zx_o200k_blob + h.slots_at);
    v.firsts_ = reinterpret_cast<const std::uint32_t*>(zx_o200k_blob + h.firsts_at);
    v.merges_ = reinterpret_cast<const std::uint64_t*>(zx_o200k_blob + h.merges_at);
    v.pairs_ = reinterpret_cast<const std::uint32_t*>(zx_o200k_blob + h.pairs_at);
    v.singles_ = reinterpret_cast<const std::uint32_t*>(zx_o200k_blob + h.singles_at);
    v.char_index_ = reinterpret_cast<const std::uint16_t*>(zx_o200k_blob + h.chars1_at);
    v.char_blocks_ = reinterpret_cast<const std::uint32_t*>(zx_o200k_blob + h.chars2_at);
    v.partial_ = zx_o200k_blob + h.partial_at;
    v.bytes_ = zx_o200k_blob + h.bytes_at;
    if (v.firsts_[h.token_count] != h.merge_count) {
      return fail(ZanthorixError::estimator("embedded o200k_base vocabulary is malformed"));
    }
    for (std::uint32_t i = 0; i < kCharIndexEntries; ++i) {
      if (v.char_index_[i] >= h.char_blocks) {
        return fail(ZanthorixError::estimator("embedded o200k_base vocabulary is malformed"));
      }
    }
    return v;
  }();
  if (!vocabulary) return fail(vocabulary.error());
  return &*vocabulary;
}

std::string_view Vocabulary::token(std::uint32_t rank) const {
  if (rank >= token_count_) return {};
  const std::uint32_t info = tokens_[rank];
  return {reinterpret_cast<const char*>(bytes_ + (info >> 8)), info & 0xff};
}

}  // namespace zx::tokenizer
