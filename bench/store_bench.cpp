// Lookups in the filesystem store, with and without checking the payload's
// SHA-256, and SHA-256 itself with each block function.
//
//   store_bench [--benchmark_filter=...]     ZX_BENCH_STORE_DIR picks the
//                                            directory for the store
//                                            (default: the temp directory)
//
// "Unverified" does what a lookup did before reads were verified: the same
// lock, metadata and payload reads through the same StoreEnv, without the
// hash. The difference per MB is the cost of verification.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "sha256_blocks.h"
#include "zanthorix/retrieval.h"
#include "zanthorix/sha256.h"
#include "zanthorix/store_env.h"

namespace {

namespace fs = std::filesystem;

// 16u << 20 is 16,777,216 bytes.
constexpr std::size_t kPayloadBytes = 16u << 20;

std::string random_bytes(std::size_t n) {
  // The fixed seed makes the stored payload identical to the one hash_with hashes.
  std::mt19937_64 rng(5);
  std::string out(n, '\0');
  // Each byte keeps the low 8 bits of one 64-bit draw.
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

struct StoredEntry {
  fs::path root;
  std::string hash;
  zx::RetrievalStore store;

  // The root lies under ZX_BENCH_STORE_DIR or the temp directory, and the process id in its name
  // keeps concurrent runs apart.
  StoredEntry()
      : root(fs::path(std::getenv("ZX_BENCH_STORE_DIR") ? std::getenv("ZX_BENCH_STORE_DIR")
                                                        : fs::temp_directory_path().string()) /
             ("zx-store-bench-" + std::to_string(::getpid()))),
        store(zx::RetrievalStore::filesystem(root)) {
    auto marker = store.store(random_bytes(kPayloadBytes), "bench", std::nullopt);
    // If storing fails, hash stays empty, and every lookup then reports "lookup failed".
    if (marker) hash = marker->hash;
  }
  ~StoredEntry() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during destruction.
    fs::remove_all(root, ec);
  }
};

StoredEntry& entry() {
  // Built on first use, outside any timed loop, and removed when the process exits.
  static StoredEntry e;
  return e;
}

void BM_LookupVerified(benchmark::State& state) {
  StoredEntry& e = entry();
  for (auto _ : state) {
    zx::LookupResult found = e.store.retrieve(e.hash, "bench");
    if (found.status != zx::LookupStatus::Found) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(found.bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayloadBytes));
}

void BM_LookupUnverified(benchmark::State& state) {
  StoredEntry& e = entry();
  zx::StoreEnv& env = zx::StoreEnv::real();
  // Opens a file by name relative to a directory handle and reads all of it; EnvFd closes the
  // handle when it goes out of scope, and the dereferences rely on each call succeeding.
  auto read_named = [&](int dir, const std::string& name) {
    zx::EnvFd fd(&env, *env.open_file(dir, name, zx::OpenMode::Read));
    return *env.read_all(fd.get());
  };
  for (auto _ : state) {
    // Every iteration reopens the root, the lock file and the directory, so the steps a lookup
    // repeats each time stay inside the timing.
    zx::EnvFd root(&env, *env.open_root(e.root, false));
    zx::EnvFd lock(&env, *env.open_file(root.get(), zx::kStoreLockFileName, zx::OpenMode::LockReadWrite));
    (void)env.try_lock(lock.get(), true);
    zx::EnvFd dir(&env, *env.open_dir(root.get(), "bench"));
    auto meta = zx::parse_entry_meta(read_named(dir.get(), e.hash + ".meta.json"));
    std::string bytes = read_named(dir.get(), e.hash + ".bin");
    // Checking the byte count against the metadata stands in for the hash check, so the only
    // difference in work is hashing the payload.
    if (!meta || bytes.size() != meta->bytes) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayloadBytes));
}

void hash_with(benchmark::State& state, zx::sha256_blocks::BlockFunction blocks) {
  // The data is built outside the timed loop.
  const std::string data = random_bytes(kPayloadBytes);
  for (auto _ : state) {
    // A new hasher on each iteration hashes the whole payload from a fresh state.
    zx::Sha256 hasher(blocks);
    hasher.update(data);
    benchmark::DoNotOptimize(hasher.digest());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_Sha256Portable(benchmark::State& state) { hash_with(state, &zx::sha256_blocks::portable); }

void BM_Sha256Hardware(benchmark::State& state) {
  // Skipping keeps the table usable on processors without the SHA extensions, rather than aborting
  // the run.
  if (!zx::sha256_blocks::hardware_available()) {
    state.SkipWithError("no SHA extensions on this processor");
    return;
  }
  hash_with(state, &zx::sha256_blocks::hardware);
}

BENCHMARK(BM_LookupUnverified)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LookupVerified)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256Portable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256Hardware)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
