/*
 * Builds a read-only view of the vocabulary from a blob that is linked into the program. A fixed
 * header at the blob's start gives the table counts and each table's byte offset. sound() checks
 * that header against the blob's size and the expected layout. embedded() then points each field
 * of one Vocabulary at its table, once per process. token() reads a rank's offset and length from
 * tokens_ and returns a view of its bytes.
 */
#include "tokenizer/vocabulary.h"

#include <cstring>

extern "C" {
// Linked in by the generated o200k_base_blob.cpp.
extern const unsigned char zx_o200k_blob[] __attribute__((visibility("hidden")));
// The blob's length in bytes; it must equal the header's total.
extern const std::uint64_t zx_o200k_blob_size __attribute__((visibility("hidden")));
}

namespace zx::tokenizer {
namespace {

constexpr char kMagic[8] = {'Z', 'X', 'B', 'P', 'E', '\0', '\17', '\0'};
// One index entry per 256 code points: 0x110000 >> 8 = 4352 entries.
constexpr std::uint32_t kCharIndexEntries = 0x110000 >> 8;

// Copied from the blob's first bytes. Each *_at field is a byte offset from the blob's start, in
// table order, and total is the blob's length.
struct Header {
  char magic[8];
  std::uint32_t token_count, token_slot_bits, merge_count, byte_count, max_token_bytes, char_blocks;
  std::uint32_t tokens_at, tags_at, slots_at, groups_at, merges_at, pairs_at, singles_at, chars1_at, chars2_at,
      partial_at, partial_ranks_at, partial_contexts_at, char_pairs_at, inner_at, splits_at, bytes_at, total;
};

bool sound(const Header& h, std::uint64_t size) {
  // A table at `at` must start on a 64-byte boundary and end at or before the next table's offset.
  // For example, tokens_at = 64 with 200000 tokens takes 800000 bytes, so tags_at must be at least
  // 800064.
  auto fits = [](std::uint64_t at, std::uint64_t bytes, std::uint64_t next) {
    return at % 64 == 0 && at + bytes <= next;
  };
  // A token_count under 1 << 18 fits kRankBits. token_slot_bits >= 18 gives at least as many slots
  // as ranks. The final fits() keeps the bytes table within the blob.
  return std::memcmp(h.magic, kMagic, sizeof kMagic) == 0 && h.total == size && h.token_count > 256 &&
         h.token_count < (1u << 18) && h.max_token_bytes <= kMaxTokenBytes && h.token_slot_bits >= 18 &&
         h.token_slot_bits < 30 && h.char_blocks > 0 && h.char_blocks <= 0x10000 &&
         fits(h.tokens_at, 4ull * h.token_count, h.tags_at) && fits(h.tags_at, 1ull << h.token_slot_bits, h.slots_at) &&
         fits(h.slots_at, 16ull << h.token_slot_bits, h.groups_at) &&
         fits(h.groups_at, 4ull * h.token_count, h.merges_at) && fits(h.merges_at, 8ull * h.merge_count, h.pairs_at) &&
         fits(h.pairs_at, 8ull * 65536, h.singles_at) && fits(h.singles_at, 8ull * 256, h.chars1_at) &&
         fits(h.chars1_at, 2ull * kCharIndexEntries, h.chars2_at) &&
         fits(h.chars2_at, 2048ull * h.char_blocks, h.partial_at) &&
         fits(h.partial_at, 65536 / 8, h.partial_ranks_at) &&
         fits(h.partial_ranks_at, 4ull * 65536, h.partial_contexts_at) &&
         fits(h.partial_contexts_at, 8, h.char_pairs_at) &&
         fits(h.char_pairs_at, (1ull << kCharPairBits) / 8, h.inner_at) && fits(h.inner_at, 65536 / 8, h.splits_at) &&
         fits(h.splits_at, 8ull * h.token_count, h.bytes_at) && fits(h.bytes_at, h.byte_count, size);
}

Result<const Vocabulary*> malformed() {
  return fail(ZanthorixError::estimator("embedded o200k_base vocabulary is malformed"));
}

}  // namespace

Result<const Vocabulary*> Vocabulary::embedded() {
  // The lambda runs only once, and its result, value or error, is kept for every later call.
  static const Result<Vocabulary> vocabulary = []() -> Result<Vocabulary> {
    const std::uint64_t size = zx_o200k_blob_size;
    Header h;
    // Copying the header out with memcpy reads it whatever the blob's alignment.
    if (size < sizeof h) return fail(ZanthorixError::estimator("embedded o200k_base vocabulary is truncated"));
    std::memcpy(&h, zx_o200k_blob, sizeof h);
    if (!sound(h, size)) return fail(malformed().error());
    auto at = [](std::uint32_t offset) { return zx_o200k_blob + offset; };
    Vocabulary v;
    v.token_count_ = h.token_count;
    // For example, token_slot_bits = 18 gives 0x3FFFF, which wraps a hash into a slot index.
    v.slot_mask_ = (1u << h.token_slot_bits) - 1;
    v.tokens_ = reinterpret_cast<const std::uint32_t*>(at(h.tokens_at));
    v.tags_ = at(h.tags_at);
    v.slots_ = reinterpret_cast<const TokenSlot*>(at(h.slots_at));
    v.groups_ = reinterpret_cast<const std::uint32_t*>(at(h.groups_at));
    v.merges_ = reinterpret_cast<const std::uint64_t*>(at(h.merges_at));
    v.pairs_ = reinterpret_cast<const std::uint64_t*>(at(h.pairs_at));
    v.singles_ = reinterpret_cast<const std::uint64_t*>(at(h.singles_at));
    v.char_index_ = reinterpret_cast<const std::uint16_t*>(at(h.chars1_at));
    v.char_blocks_ = reinterpret_cast<const std::uint64_t*>(at(h.chars2_at));
    v.partial_ = at(h.partial_at);
    v.partial_ranks_ = reinterpret_cast<const std::uint32_t*>(at(h.partial_ranks_at));
    v.partial_contexts_ = reinterpret_cast<const std::uint64_t*>(at(h.partial_contexts_at));
    v.char_pairs_ = at(h.char_pairs_at);
    v.inner_ = at(h.inner_at);
    v.splits_ = reinterpret_cast<const std::uint64_t*>(at(h.splits_at));
    v.bytes_ = at(h.bytes_at);
    // The char index is checked here; the merge groups, which would take
    // a pass over every rank, are checked by the tests.
    for (std::uint32_t i = 0; i < kCharIndexEntries; ++i) {
      // char_part indexes char_blocks_ by these entries. With char_blocks = 3, only 0 to 2 stay
      // inside the table.
      if (v.char_index_[i] >= h.char_blocks) return fail(malformed().error());
    }
    return v;
  }();
  if (!vocabulary) return fail(vocabulary.error());
  // Points into the function-local static, so the pointer stays valid for the whole process.
  return &*vocabulary;
}

std::string_view Vocabulary::token(std::uint32_t rank) const {
  // An out-of-range rank gives an empty view.
  if (rank >= token_count_) return {};
  const std::uint32_t info = tokens_[rank];
  // For example, info = 0x123405 gives offset 0x1234 and length 5.
  return {reinterpret_cast<const char*>(bytes_ + (info >> 8)), info & 0xff};
}

}  // namespace zx::tokenizer
