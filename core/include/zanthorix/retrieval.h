// Retrieval: the references a caller hands back to fetch a dropped original,
// and the content-addressed store that keeps those originals, in memory or in
// a directory tree shared by every process that uses the same root.
//
// On disk, a store with root R holds
//   R/.zanthorix.lock                 empty; carries the exclusive advisory lock
//   R/{namespace}/{hash}.bin          the original, byte for byte
//   R/{namespace}/{hash}.meta.json    its EntryMeta, pretty JSON of five lines
// and, while a store is in progress, sidecars R/{namespace}/.{name}.{pid}.{n}.tmp
// (staging) and .bak (backup of a replaced file).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zanthorix/errors.h"

namespace zx {

inline constexpr std::string_view kRetrievalHashAlgorithm = "sha256";
inline constexpr std::string_view kStoreLockFileName = ".zanthorix.lock";

// ---- Markers and references -------------------------------------------------

// The receipt for one stored original.
struct RetrievalMarker {
  std::string hash;  // 64 lower-case hex characters: SHA-256 of the stored bytes
  std::string_view alg = kRetrievalHashAlgorithm;
  std::string namespace_;
  std::optional<std::uint64_t> ttl_seconds;  // absent: never expires
  std::uint64_t bytes = 0;                   // length of the stored original
};

// A parsed reference: what to look up.
struct RetrievalReference {
  std::string hash;                       // 64 lower-case hex characters
  std::optional<std::string> namespace_;  // only when the reference carried a valid one
};

// A namespace is non-empty, holds no "/", backslash or NUL, and is neither "."
// nor "..". The same rule guards every path component the store builds, so no
// namespace or hash can name a path outside the store's root. (NUL is refused
// because the operating system would cut the name short at it.)
bool is_valid_namespace(std::string_view ns);

// A raw 64-digit hex hash (any case), a text marker containing
// "zanthorix:retrieve" with hash=/alg=/namespace= fields, or a JSON marker
// (wrapped in "$zx_ref" or bare). Errors are InvalidInput.
Result<RetrievalReference> parse_retrieval_reference(std::string_view text);

// Checks the algorithm, then the hash, then the namespace; returns the hash in
// lower case.
Result<RetrievalReference> validate_reference(std::string_view hash, std::string_view alg,
                                              std::optional<std::string_view> ns);

// The value of "{key}=" in a text marker: from just after the first
// occurrence up to white space, "]" or the end of the text.
std::optional<std::string_view> extract_marker_field(std::string_view text, std::string_view key);

// ---- Entries ---------------------------------------------------------------------

struct EntryMeta {
  std::uint64_t stored_at_unix = 0;
  std::optional<std::uint64_t> ttl_seconds;
  std::uint64_t bytes = 0;
};

// The metadata file's text: pretty JSON, keys stored_at_unix, ttl_seconds
// (null when absent), bytes; no final newline.
std::string encode_entry_meta(const EntryMeta& meta);
// Unknown keys are ignored; ttl_seconds may be missing or null.
std::optional<EntryMeta> parse_entry_meta(std::string_view text);

// Seconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t unix_now();
// Expired once the entry's age reaches its time to live; never without one.
bool is_expired(const EntryMeta& meta, std::uint64_t now_unix);
bool is_expired(const EntryMeta& meta);

enum class LookupStatus : std::uint8_t { Found, NotFound, Expired };

struct LookupResult {
  LookupStatus status = LookupStatus::NotFound;
  std::string bytes;  // the stored original when Found
};

// The message a front end shows for a NotFound or Expired lookup, both values
// in quoted form.
std::string lookup_failure_message(LookupStatus status, std::string_view hash, std::string_view ns);

// ---- The store ---------------------------------------------------------------------

struct StoreItem {
  std::string_view bytes;
  std::string_view namespace_;
  std::optional<std::uint64_t> ttl_seconds;
};

// Admission of one item: no secret (Safety), a valid namespace (InvalidInput).
Result<void> validate_store_input(std::string_view bytes, std::string_view ns);

// {XDG_DATA_HOME}/zanthorix/retrieve when XDG_DATA_HOME is set (even empty),
// else {HOME, else USERPROFILE, else "."}/.local/share/zanthorix/retrieve.
std::filesystem::path default_store_path();

class RetrievalStore {
 public:
  // Config errors for an algorithm other than "sha256" (checked first) and for
  // a backend other than "memory" or "filesystem". A filesystem store touches
  // nothing until it is used; without a root it uses default_store_path().
  static Result<RetrievalStore> open(std::string_view backend, std::string_view hash_algorithm,
                                     const std::optional<std::string>& root);
  static RetrievalStore memory();
  static RetrievalStore filesystem(std::filesystem::path root);

  RetrievalStore(RetrievalStore&&) noexcept;
  RetrievalStore& operator=(RetrievalStore&&) noexcept;
  ~RetrievalStore();

  // All or nothing: every item is admitted first; on a later failure the
  // entries this call created are removed again. One marker per item, in
  // order. Storing bytes that are already there refreshes their metadata.
  Result<std::vector<RetrievalMarker>> store_batch(std::span<const StoreItem> items);
  Result<RetrievalMarker> store(std::string_view bytes, std::string_view ns, std::optional<std::uint64_t> ttl_seconds);

  // Never fails: an invalid hash or namespace, a missing root, a lock, read or
  // parse failure all read as NotFound. Creates nothing on a missing root.
  LookupResult retrieve(std::string_view hash, std::string_view ns) const;

  bool is_memory() const { return memory_ != nullptr; }
  const std::filesystem::path& root() const { return root_; }  // empty for a memory store

 private:
  struct MemoryMap;
  RetrievalStore() = default;

  std::unique_ptr<MemoryMap> memory_;
  std::filesystem::path root_;
};

// ---- Helpers of the filesystem backend -------------------------------------------

// Holds the exclusive advisory lock on {root}/.zanthorix.lock until destroyed.
class StoreLock {
 public:
  explicit StoreLock(int fd) : fd_(fd) {}
  StoreLock(StoreLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  StoreLock& operator=(StoreLock&&) = delete;
  ~StoreLock();

 private:
  int fd_;
};

// Creates the root (and parents) and the lock file when missing, then waits
// for the lock.
Result<StoreLock> lock_store(const std::filesystem::path& root);

// `path` with its file name replaced by ".{name}.{pid}.{counter}.{tag}";
// the counter is process-wide and never repeats.
std::filesystem::path unique_sidecar(const std::filesystem::path& path, std::string_view tag);

// Writes `bytes` to a new sidecar of `dest` (exclusive creation), flushes it
// to stable storage and returns its path.
Result<std::filesystem::path> stage_file(const std::filesystem::path& dest, std::string_view bytes);

// Renames `staged` over `dest`, keeping a backup of a replaced `dest` until
// the rename succeeded and restoring it when it failed.
Result<void> publish_file(const std::filesystem::path& staged, const std::filesystem::path& dest);

}  // namespace zx
