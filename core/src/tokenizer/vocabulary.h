// The o200k_base vocabulary as embedded at build time: a read-only view over a
// prebuilt hash table from token bytes to rank, usable without any start-up
// work beyond checking the blob's header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zanthorix/errors.h"

namespace zx::tokenizer {

inline constexpr std::uint32_t kNoRank = 0xFFFFFFFF;

class Vocabulary {
 public:
  // The embedded vocabulary; an error when its blob is malformed. The view is
  // built once and lives for the whole process.
  static Result<const Vocabulary*> embedded();

  // The rank of the token whose bytes are p[0..n), or kNoRank.
  std::uint32_t rank(const unsigned char* p, std::size_t n) const;

  // The rank of the two-byte token a b, or kNoRank.
  std::uint32_t pair_rank(unsigned char a, unsigned char b) const { return pairs_[a << 8 | b]; }

  std::size_t size() const { return token_count_; }
  std::string_view token(std::uint32_t rank) const;

 private:
  Vocabulary() = default;

  std::uint32_t token_count_ = 0;
  std::uint32_t slot_mask_ = 0;
  const std::uint32_t* tokens_ = nullptr;  // per rank: offset << 8 | length
  const std::uint32_t* slots_ = nullptr;   // rank | tag << 18, or empty
  const std::uint32_t* pairs_ = nullptr;   // per two-byte string: rank or kNoRank
  const unsigned char* bytes_ = nullptr;
};

}  // namespace zx::tokenizer
