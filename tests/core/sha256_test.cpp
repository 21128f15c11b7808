/*
 * Tests the SHA-256 hasher on three fronts: one-shot hex digests against known vectors, digests
 * built from random-sized incremental updates against the one-shot result, and the hardware block
 * function against the portable one. A Sha256 can be built around an explicit block function
 * pointer, which lets two hashers with different block functions be fed identical pieces and
 * compared. sha256_blocks::chosen() reports which function the default hasher uses, and the last
 * test checks it against portable_run. main hands argc and argv to run_tests_with_portable_flag.
 */
#include "zanthorix/sha256.h"

#include <gtest/gtest.h>

#include "portable_main.h"
#include "sha256_blocks.h"

#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zx {
namespace {

TEST(Sha256, KnownVectors) {
  std::string all_bytes;
  // All 256 byte values in order, so the last vector covers zero bytes and bytes above 127 passed
  // through char.
  for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrst"
       "u",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // Lengths around the padding boundary: the length field fits in the
      // last block up to 55 bytes and needs an extra block from 56 on.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
      {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
      {std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
      {all_bytes, "40aff2e9d2d8922e47afd4648e6967497158785fbd1da870e7110266bf944880"},
  };
  for (const auto& [input, digest] : cases) EXPECT_EQ(hex_sha256(input), digest) << "length " << input.size();
}

TEST(Sha256, IncrementalUpdatesMatchOneShot) {
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 200; ++trial) {
    // Lengths from 0 to 299 span up to five 64-byte blocks, with random byte content.
    std::string data(rng() % 300, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    Sha256 hasher;
    for (std::size_t pos = 0; pos < data.size();) {
      // A piece may be zero bytes long, which checks that empty updates change nothing; min keeps
      // the last piece from running past the end.
      std::size_t n = std::min<std::size_t>(rng() % 80, data.size() - pos);
      hasher.update(std::string_view(data).substr(pos, n));
      pos += n;
    }
    std::string hex;
    // digest() yields raw bytes, turned here into lowercase hex by high then low nibble so it
    // compares with hex_sha256's text.
    for (std::uint8_t b : hasher.digest()) {
      static constexpr char kHex[] = "0123456789abcdef";
      hex += kHex[b >> 4];
      hex += kHex[b & 15];
    }
    EXPECT_EQ(hex, hex_sha256(data));
  }
}

// The hardware block function against the portable one, on random lengths
// (whole blocks, padding edges, several megabytes) fed in random pieces.
TEST(Sha256, HardwareAndPortableBlockFunctionsAgree) {
  if (!sha256_blocks::hardware_available()) GTEST_SKIP() << "no SHA extensions on this processor";
  std::mt19937_64 rng(11);
  // Fixed lengths sit on block and padding edges, plus one input over 3 MiB; then come 200 random
  // lengths under 300 and 100 under 70000.
  std::vector<std::size_t> lengths = {0, 1, 55, 56, 63, 64, 65, 127, 128, 4096, 3 * 1024 * 1024 + 17};
  for (int i = 0; i < 300; ++i) lengths.push_back(rng() % (i < 200 ? 300 : 70000));
  for (std::size_t length : lengths) {
    std::string data(length, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    Sha256 portable(&sha256_blocks::portable), hardware(&sha256_blocks::hardware);
    for (std::size_t pos = 0; pos < data.size();) {
      // The 1 + keeps every piece non-empty, so each pass of the loop moves forward.
      std::size_t n = std::min<std::size_t>(1 + rng() % 5000, data.size() - pos);
      portable.update(std::string_view(data).substr(pos, n));
      hardware.update(std::string_view(data).substr(pos, n));
      pos += n;
    }
    // ASSERT stops at the first mismatch rather than reporting every later length too.
    ASSERT_EQ(portable.digest(), hardware.digest()) << "length " << length;
  }
}

TEST(Sha256, DefaultHasherUsesTheHardwareWhenPresent) {
  if (!sha256_blocks::hardware_available()) GTEST_SKIP() << "no SHA extensions on this processor";
  // The default must be the hardware function exactly when portable_run is false.
  EXPECT_EQ(sha256_blocks::chosen() == &sha256_blocks::hardware, !portable_run);
}

}  // namespace
}  // namespace zx

int main(int argc, char** argv) { return zx::run_tests_with_portable_flag(argc, argv); }
