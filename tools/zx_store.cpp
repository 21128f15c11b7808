// A test-only front end to the retrieval store and SHA-256, for the Python
// tests (differential checks against hashlib, several processes on one root).
//
//   zx_store sha256                        stdin: one hex-encoded input per line;
//                                          stdout: one digest per line
//   zx_store store ROOT NS TTL             stdin: the bytes; stdout: the hash
//   zx_store batch ROOT NS TTL             stdin: one hex-encoded item per line;
//                                          stdout: one hash per line
//   zx_store retrieve ROOT NS HASH         stdout: the bytes
//   zx_store verify ROOT NS                stdin: one hex-encoded item per line;
//                                          stdout: per item "found", "missing",
//                                          "expired" or "different"
//   zx_store hammer ROOT NS SEED ROUNDS    stores and reads back overlapping
//                                          batches; exits 1 on any mismatch
//   zx_store bench ROOT SIZE THREADS N     each thread stores N distinct
//                                          entries of SIZE bytes one by one,
//                                          then looks each up; prints one
//                                          line per phase: name, operations
//                                          per second, MB/s, median and p99
//                                          latency in microseconds
//
// ROOT is a directory or a Redis URL (redis://..., unix://...).
//
// TTL is a number of seconds or "none". Exit status: 0 success, 1 mismatch or
// usage, 2 not found, 3 expired, 4 store error or a store that could not be
// asked (message on stderr).
//
// With ZX_STORE_DIE_AFTER_RENAMES=N in the environment the program kills
// itself with SIGKILL right after its N-th rename(2): a crash at a chosen
// point of publishing.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zanthorix/retrieval.h"
#include "zanthorix/sha256.h"

// Takes the place of the C library's renameat for the store linked into
// this program.
extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static const long die_after = [] {
    const char* n = std::getenv("ZX_STORE_DIE_AFTER_RENAMES");
    return n ? std::atol(n) : 0L;
  }();
  static long renames = 0;
  int rc = static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, 0));
  if (die_after > 0 && ++renames == die_after) std::raise(SIGKILL);
  return rc;
}

namespace {

std::optional<std::string> from_hex(const std::string& hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::vector<std::string> hex_lines_from_stdin() {
  std::vector<std::string> items;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto bytes = from_hex(line);
    if (!bytes) {
      std::cerr << "bad hex line\n";
      std::exit(1);
    }
    items.push_back(std::move(*bytes));
  }
  return items;
}

std::optional<std::uint64_t> parse_ttl(const std::string& text) {
  if (text == "none") return std::nullopt;
  return std::stoull(text);
}

zx::RetrievalStore open_store(const std::string& root) {
  auto store = zx::RetrievalStore::open("filesystem", zx::kRetrievalHashAlgorithm, root);
  if (!store) {
    std::cerr << store.error().message << "\n";
    std::exit(4);
  }
  return std::move(*store);
}

int store_items(const std::string& root, const std::string& ns, std::optional<std::uint64_t> ttl,
                const std::vector<std::string>& payloads) {
  zx::RetrievalStore store = open_store(root);
  std::vector<zx::StoreItem> items;
  for (const auto& p : payloads) items.push_back({p, ns, ttl});
  auto markers = store.store_batch(items);
  if (!markers) {
    std::cerr << markers.error().message << "\n";
    return 4;
  }
  for (const auto& m : *markers) std::cout << m.hash << "\n";
  return 0;
}

// Each round stores a batch drawn from a small shared pool of records (so
// concurrent processes keep replacing the same entries) and reads every one
// of them back.
int hammer(const std::string& root, const std::string& ns, std::uint64_t seed, int rounds) {
  std::mt19937_64 rng(seed);
  zx::RetrievalStore store = open_store(root);
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::string> payloads;
    std::size_t n = 1 + rng() % 12;
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t id = rng() % 40;
      payloads.push_back("{\"record\":" + std::to_string(id) + ",\"body\":\"" + std::string(50 + id * 37, 'x') + "\"}");
    }
    std::vector<zx::StoreItem> items;
    for (const auto& p : payloads) items.push_back({p, ns, std::nullopt});
    auto markers = store.store_batch(items);
    if (!markers) {
      std::cerr << "store failed: " << markers.error().message << "\n";
      return 4;
    }
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      auto found = store.retrieve((*markers)[i].hash, ns);
      if (found.status != zx::LookupStatus::Found || found.bytes != payloads[i]) {
        std::cerr << "mismatch for " << (*markers)[i].hash << "\n";
        return 1;
      }
    }
  }
  return 0;
}

// Store and lookup latency and throughput, from THREADS threads sharing one
// store object.
int bench(const std::string& root, std::size_t size, int threads, int per_thread) {
  using Clock = std::chrono::steady_clock;
  zx::RetrievalStore store = open_store(root);
  std::vector<std::vector<std::string>> payloads(threads);
  for (int t = 0; t < threads; ++t) {
    std::mt19937_64 rng(static_cast<std::uint64_t>(t) * 7919 + size);
    for (int i = 0; i < per_thread; ++i) {
      // Bytes no secret pattern can match: lower-case letters and digits.
      std::string p(size, 'a');
      for (char& c : p) c = "abcdefghijklmnopqrstuvwxyz0123456789"[rng() % 36];
      payloads[t].push_back(std::move(p));
    }
  }
  std::vector<std::vector<std::string>> hashes(threads, std::vector<std::string>(per_thread));
  auto phase = [&](const char* name, auto op) {
    std::vector<std::vector<double>> latencies(threads);
    std::vector<std::thread> workers;
    std::atomic<bool> failed{false};
    const auto start = Clock::now();
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < per_thread; ++i) {
          const auto begin = Clock::now();
          if (!op(t, i)) failed = true;
          latencies[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
        }
      });
    }
    for (auto& w : workers) w.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    const double ops = static_cast<double>(all.size());
    std::printf("%s %.1f %.2f %.1f %.1f\n", name, ops / seconds, ops * static_cast<double>(size) / seconds / 1e6,
                all[all.size() / 2], all[std::min(all.size() - 1, all.size() * 99 / 100)]);
    return !failed;
  };
  const bool stored = phase("store", [&](int t, int i) {
    auto marker = store.store(payloads[t][i], "bench", 3600);
    if (!marker) return false;
    hashes[t][i] = marker->hash;
    return true;
  });
  const bool found = phase("lookup", [&](int t, int i) {
    auto result = store.retrieve(hashes[t][i], "bench");
    return result.status == zx::LookupStatus::Found && result.bytes.size() == payloads[t][i].size();
  });
  return stored && found ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return 1;
  const std::string& command = args[0];

  if (command == "sha256" && args.size() == 1) {
    for (const auto& item : hex_lines_from_stdin()) std::cout << zx::hex_sha256(item) << "\n";
    return 0;
  }
  if (command == "store" && args.size() == 4) {
    std::string bytes(std::istreambuf_iterator<char>(std::cin), {});
    return store_items(args[1], args[2], parse_ttl(args[3]), {bytes});
  }
  if (command == "batch" && args.size() == 4) {
    return store_items(args[1], args[2], parse_ttl(args[3]), hex_lines_from_stdin());
  }
  if (command == "retrieve" && args.size() == 4) {
    auto found = open_store(args[1]).retrieve(args[3], args[2]);
    if (!found.cause.empty()) {
      std::cerr << found.cause << "\n";
      return 4;
    }
    if (found.status == zx::LookupStatus::NotFound) return 2;
    if (found.status == zx::LookupStatus::Expired) return 3;
    std::fwrite(found.bytes.data(), 1, found.bytes.size(), stdout);
    return 0;
  }
  if (command == "verify" && args.size() == 3) {
    zx::RetrievalStore store = open_store(args[1]);
    for (const auto& item : hex_lines_from_stdin()) {
      auto found = store.retrieve(zx::hex_sha256(item), args[2]);
      if (found.status == zx::LookupStatus::NotFound) std::cout << "missing\n";
      else if (found.status == zx::LookupStatus::Expired) std::cout << "expired\n";
      else std::cout << (found.bytes == item ? "found\n" : "different\n");
    }
    return 0;
  }
  if (command == "hammer" && args.size() == 5) {
    return hammer(args[1], args[2], std::stoull(args[3]), std::stoi(args[4]));
  }
  if (command == "bench" && args.size() == 5) {
    return bench(args[1], std::stoull(args[2]), std::stoi(args[3]), std::stoi(args[4]));
  }
  std::cerr << "usage: see the comment at the top of tools/zx_store.cpp\n";
  return 1;
}
