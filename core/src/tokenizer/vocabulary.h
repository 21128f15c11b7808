// The o200k_base vocabulary as embedded at build time: read-only views over
// prebuilt hash tables, usable with no start-up work beyond checking the
// blob's header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tokenizer/byte_hash.h"
#include "zanthorix/errors.h"

namespace zx::tokenizer {

inline constexpr std::uint32_t kNoRank = 0xFFFFFFFF;
// No o200k_base token is longer.
inline constexpr std::size_t kMaxTokenBytes = 128;

class Vocabulary {
 public:
  // The embedded vocabulary; an error when its blob is malformed. The view is
  // built once and lives for the whole process.
  static Result<const Vocabulary*> embedded();

  // The rank of the token whose bytes are p[0..n), or kNoRank.
  std::uint32_t rank(const unsigned char* p, std::size_t n) const;
  // The same, given head = the first min(n, 8) bytes as a zero-padded
  // little-endian word and hash = byte_hash(p, n); 1 <= n <= kMaxTokenBytes.
  std::uint32_t rank(const unsigned char* p, std::size_t n, std::uint64_t head, std::uint64_t hash) const;

  // The rank of the token that is token `left` followed by token `right`, or kNoRank.
  std::uint32_t merged_rank(std::uint32_t left, std::uint32_t right) const {
    const std::uint64_t* group = merges_ + firsts_[left];
    const std::uint32_t size = firsts_[left + 1] - firsts_[left];
    if (size <= kLinearGroup) {
      for (std::uint32_t i = 0; i < size; ++i) {
        if ((group[i] >> 32) == right) return static_cast<std::uint32_t>(group[i]);
      }
      return kNoRank;
    }
    const std::uint32_t mask = size - 1;
    for (std::uint32_t i = static_cast<std::uint32_t>((std::uint64_t{right * kGroupHash} * size) >> 32);;
         i = (i + 1) & mask) {
      const std::uint64_t entry = group[i];
      if ((entry >> 32) == right) return static_cast<std::uint32_t>(entry);
      if (entry == kEmptyEntry) return kNoRank;
    }
  }

  // The rank of the two-byte token a b, or kNoRank.
  std::uint32_t pair_rank(unsigned char a, unsigned char b) const { return pairs_[a << 8 | b]; }
  // The rank of the one-byte token b.
  std::uint32_t byte_rank(unsigned char b) const { return singles_[b]; }
  // The rank of the token that is exactly the UTF-8 encoding of cp, or kNoRank.
  std::uint32_t char_rank(char32_t cp) const {
    if (cp >= 0x110000) return kNoRank;
    return char_blocks_[std::uint32_t{char_index_[cp >> 8]} << 8 | (cp & 0xff)];
  }
  // Whether bytes x y occur next to each other in some token that is not
  // valid UTF-8.
  bool partial_bigram(unsigned char x, unsigned char y) const {
    const unsigned bit = x << 8 | y;
    return (partial_[bit >> 3] >> (bit & 7)) & 1;
  }

  std::size_t size() const { return token_count_; }
  std::string_view token(std::uint32_t rank) const;

 private:
  struct TokenSlot {
    std::uint64_t head;    // first 8 bytes, little-endian, zero-padded
    std::uint32_t offset;  // of the bytes in bytes_
    std::uint32_t meta;    // rank << 8 | length, or kNoRank when empty
  };
  static constexpr std::uint32_t kLinearGroup = 8;
  static constexpr std::uint32_t kGroupHash = 0x9E3779B1u;
  static constexpr std::uint64_t kEmptyEntry = ~std::uint64_t{0};

  Vocabulary() = default;

  std::uint32_t token_count_ = 0;
  std::uint32_t slot_mask_ = 0;
  const std::uint32_t* tokens_ = nullptr;  // per rank: offset << 8 | length
  const TokenSlot* slots_ = nullptr;
  // The merges of each left token: a list of up to kLinearGroup entries, or a
  // hash table of a power-of-two size. Entries: right << 32 | merged rank.
  const std::uint32_t* firsts_ = nullptr;  // per rank, plus one at the end
  const std::uint64_t* merges_ = nullptr;
  const std::uint32_t* pairs_ = nullptr;
  const std::uint32_t* singles_ = nullptr;
  const std::uint16_t* char_index_ = nullptr;   // per 256 code points: a block of char_blocks_
  const std::uint32_t* char_blocks_ = nullptr;  // blocks of 256 ranks
  const unsigned char* partial_ = nullptr;      // 65536 bits
  const unsigned char* bytes_ = nullptr;
};

inline std::uint32_t Vocabulary::rank(const unsigned char* p, std::size_t n) const {
  if (n == 0 || n > kMaxTokenBytes) return kNoRank;
  const std::uint64_t head = n < 8 ? load_short(p, n) : load64(p);
  return rank(p, n, head, n <= 8 ? short_hash(head, n) : byte_hash(p, n));
}

inline std::uint32_t Vocabulary::rank(const unsigned char* p, std::size_t n, std::uint64_t head,
                                      std::uint64_t hash) const {
  for (std::uint32_t i = static_cast<std::uint32_t>(hash) & slot_mask_;; i = (i + 1) & slot_mask_) {
    const TokenSlot& slot = slots_[i];
    if (slot.meta == kNoRank) return kNoRank;
    if ((slot.meta & 0xff) == n && slot.head == head &&
        (n <= 8 || std::memcmp(bytes_ + slot.offset + 8, p + 8, n - 8) == 0)) {
      return slot.meta >> 8;
    }
  }
}

}  // namespace zx::tokenizer
