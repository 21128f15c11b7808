#include "tokenizer/vocabulary.h"

#include <cstring>

#include "tokenizer/byte_hash.h"

extern "C" {
// Linked in by the generated o200k_base_blob.cpp.
extern const unsigned char zx_o200k_blob[] __attribute__((visibility("hidden")));
extern const std::uint64_t zx_o200k_blob_size __attribute__((visibility("hidden")));
}

namespace zx::tokenizer {
namespace {

constexpr char kMagic[8] = {'Z', 'X', 'B', 'P', 'E', '\0', '\1', '\0'};
constexpr std::uint32_t kEmptySlot = 0xFFFFFFFF;
constexpr unsigned kRankBits = 18;
constexpr unsigned kTagShift = 50;

struct Header {
  char magic[8];
  std::uint32_t token_count, slot_bits, byte_count;
  std::uint32_t tokens_at, slots_at, pairs_at, bytes_at, total;
};

}  // namespace

Result<const Vocabulary*> Vocabulary::embedded() {
  static const Result<Vocabulary> vocabulary = []() -> Result<Vocabulary> {
    const std::uint64_t size = zx_o200k_blob_size;
    Header h;
    if (size < sizeof h) return fail(ZanthorixError::estimator("embedded o200k_base vocabulary is truncated"));
    std::memcpy(&h, zx_o200k_blob, sizeof h);
    const bool sound = std::memcmp(h.magic, kMagic, sizeof kMagic) == 0 && h.total == size &&
                       h.token_count > 256 && h.token_count < (1u << kRankBits) && h.slot_bits < 32 &&
                       h.tokens_at + 4ull * h.token_count <= h.slots_at &&
                       h.slots_at + (4ull << h.slot_bits) <= h.pairs_at && h.pairs_at + 4ull * 65536 <= h.bytes_at &&
                       h.bytes_at + std::uint64_t{h.byte_count} <= size;
    if (!sound) return fail(ZanthorixError::estimator("embedded o200k_base vocabulary is malformed"));
    Vocabulary v;
    v.token_count_ = h.token_count;
    v.slot_mask_ = (1u << h.slot_bits) - 1;
    v.tokens_ = reinterpret_cast<const std::uint32_t*>(zx_o200k_blob + h.tokens_at);
    v.slots_ = reinterpret_cast<const std::uint32_t*>(zx_o200k_blob + h.slots_at);
    v.pairs_ = reinterpret_cast<const std::uint32_t*>(zx_o200k_blob + h.pairs_at);
    v.bytes_ = zx_o200k_blob + h.bytes_at;
    return v;
  }();
  if (!vocabulary) return fail(vocabulary.error());
  return &*vocabulary;
}

std::uint32_t Vocabulary::rank(const unsigned char* p, std::size_t n) const {
  if (n == 0 || n > 255) return kNoRank;
  const std::uint64_t h = byte_hash(p, n);
  const std::uint32_t tag = static_cast<std::uint32_t>(h >> kTagShift);
  for (std::uint32_t i = static_cast<std::uint32_t>(h) & slot_mask_;; i = (i + 1) & slot_mask_) {
    const std::uint32_t slot = slots_[i];
    if (slot == kEmptySlot) return kNoRank;
    if (slot >> kRankBits != tag) continue;
    const std::uint32_t r = slot & ((1u << kRankBits) - 1);
    const std::uint32_t info = tokens_[r];
    if ((info & 0xff) == n && std::memcmp(bytes_ + (info >> 8), p, n) == 0) return r;
  }
}

std::string_view Vocabulary::token(std::uint32_t rank) const {
  if (rank >= token_count_) return {};
  const std::uint32_t info = tokens_[rank];
  return {reinterpret_cast<const char*>(bytes_ + (info >> 8)), info & 0xff};
}

}  // namespace zx::tokenizer
