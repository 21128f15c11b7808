// The driver shared by the fuzz targets: each defines fuzz_one(), which must
// return normally for every input and abort (a failed check, a sanitizer
// report) on a fault, and fuzz_words(), its dictionary.
#pragma once

#include <unistd.h>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

void fuzz_one(std::string_view data);

// Stops with a message when a property fails: a crash the fuzzer records.
#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

// Without a coverage-guided fuzzer at hand the targets also fuzz themselves
// blindly: `TARGET --random SECONDS SEED_FILE...` mutates the seeds at random
// (byte flips, insertions of bytes and of the target's dictionary words,
// deletions, duplications, splices) for that long; a failing input is
// left in ./crash-last when the process aborts. `TARGET < FILE` runs one
// input.
namespace fuzz_detail {

inline std::string read_file(const char* path) {
  std::string data;
  if (FILE* f = std::fopen(path, "rb")) {
    char chunk[65536];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, f)) > 0;) data.append(chunk, got);
    std::fclose(f);
  }
  return data;
}

// Mutates `data` in place with a few random edits.
template <class Rng>
void mutate(std::string& data, const std::vector<std::string>& seeds, const std::vector<std::string_view>& words,
            Rng& rng) {
  auto pick = [&rng](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  for (std::size_t edits = 1 + pick(6); edits > 0; --edits) {
    const std::size_t at = pick(data.size() + 1);
    switch (pick(8)) {
      case 0:
        if (!data.empty()) data[pick(data.size())] ^= static_cast<char>(1u << pick(8));
        break;
      case 1: data.insert(at, 1, static_cast<char>(rng())); break;
      case 2:
      case 3:
        if (!words.empty()) data.insert(at, words[pick(words.size())]);
        break;
      case 4: data.erase(at, pick(16)); break;
      case 5: {
        const std::size_t from = pick(data.size() + 1), length = pick(64);
        data.insert(at, data.substr(from, length));
        break;
      }
      case 6: {  // a long run of one piece of the input, to reach chunked paths
        const std::string unit = data.substr(pick(data.size() + 1), 1 + pick(4));
        std::string run;
        for (std::size_t k = pick(400); k > 0; --k) run += unit;
        data.insert(at, run);
        break;
      }
      default: {
        const std::string& other = seeds[pick(seeds.size())];
        data = data.substr(0, at) + other.substr(pick(other.size() + 1));
        break;
      }
    }
    if (data.size() > (1u << 20)) data.resize(1u << 20);
  }
}

}  // namespace fuzz_detail

// The target's dictionary: words worth inserting whole.
std::vector<std::string_view> fuzz_words();

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--random") {
    const double seconds = std::atof(argv[2]);
    std::vector<std::string> seeds;
    for (int i = 3; i < argc; ++i) seeds.push_back(fuzz_detail::read_file(argv[i]));
    if (seeds.empty()) seeds.emplace_back();
    const std::vector<std::string_view> words = fuzz_words();
    std::mt19937_64 rng(std::random_device{}());
    const auto stop = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::size_t runs = 0;
    for (; std::chrono::steady_clock::now() < stop; ++runs) {
      std::string data = seeds[rng() % seeds.size()];
      fuzz_detail::mutate(data, seeds, words, rng);
      // Written first, so that an abort leaves the input behind.
      if (FILE* f = std::fopen("crash-last", "wb")) {
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
      }
      fuzz_one(data);
      if (runs % 64 == 0) seeds.push_back(std::move(data));  // a crude corpus
      if (seeds.size() > 4096) seeds.erase(seeds.begin() + static_cast<std::ptrdiff_t>(argc - 3));
    }
    std::remove("crash-last");
    std::printf("%zu inputs, no failure\n", runs);
    return 0;
  }
  std::string data;
  char chunk[65536];
  for (ssize_t got; (got = read(0, chunk, sizeof chunk)) > 0;) data.append(chunk, static_cast<std::size_t>(got));
  fuzz_one(data);
  return 0;
}
