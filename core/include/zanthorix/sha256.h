// SHA-256 (FIPS 180-4): the digest that names every stored original.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zx {

namespace sha256_blocks {
// Mixes `blocks` consecutive 64-byte blocks into the eight state words.
using BlockFunction = void (*)(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks);
}  // namespace sha256_blocks

// Incremental hashing: update() any number of times, then digest() once.
class Sha256 {
 public:
  Sha256();  // the fastest block function the processor supports
  // With a given block function; tests and benchmarks compare them.
  explicit Sha256(sha256_blocks::BlockFunction blocks);
  void update(std::string_view bytes);
  std::array<std::uint8_t, 32> digest();

 private:
  std::array<std::uint32_t, 8> state_;
  sha256_blocks::BlockFunction blocks_;
  std::array<std::uint8_t, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t total_bytes_ = 0;
};

// The lower-case hexadecimal form of a digest: 64 characters.
std::string hex_digest(const std::array<std::uint8_t, 32>& digest);

// The lower-case hexadecimal SHA-256 of `bytes`: hex_digest of its digest.
std::string hex_sha256(std::string_view bytes);

// Whether `text` is lower-case hexadecimal alone, as hex_sha256 writes it
// (the empty text included): a digest, or a prefix of one.
bool is_lower_hex(std::string_view text);

}  // namespace zx
