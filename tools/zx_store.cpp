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
//
// TTL is a number of seconds or "none". Exit status: 0 success, 1 mismatch or
// usage, 2 not found, 3 expired, 4 store error (message on stderr).
//
// With ZX_STORE_DIE_AFTER_RENAMES=N in the environment the program kills
// itself with SIGKILL right after its N-th rename(2): a crash at a chosen
// point of publishing.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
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

int store_items(const std::string& root, const std::string& ns, std::optional<std::uint64_t> ttl,
                const std::vector<std::string>& payloads) {
  zx::RetrievalStore store = zx::RetrievalStore::filesystem(root);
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
  zx::RetrievalStore store = zx::RetrievalStore::filesystem(root);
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
    auto found = zx::RetrievalStore::filesystem(args[1]).retrieve(args[3], args[2]);
    if (found.status == zx::LookupStatus::NotFound) return 2;
    if (found.status == zx::LookupStatus::Expired) return 3;
    std::fwrite(found.bytes.data(), 1, found.bytes.size(), stdout);
    return 0;
  }
  if (command == "verify" && args.size() == 3) {
    zx::RetrievalStore store = zx::RetrievalStore::filesystem(args[1]);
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
  std::cerr << "usage: see the comment at the top of tools/zx_store.cpp\n";
  return 1;
}
