// Retrieval: the references a caller hands back to fetch a dropped original,
// and the content-addressed store that keeps those originals: in memory, in
// a directory tree shared by every process that uses the same root, or in a
// Redis server shared by every machine that reaches it (redis_store.h).
//
// On disk, a store with root R holds
//   R/.zanthorix.lock                 empty; carries the exclusive advisory lock
//   R/{namespace}/{hash}.bin          the original, byte for byte
//   R/{namespace}/{hash}.meta.json    its EntryMeta, pretty JSON of five lines
// and, while a store is in progress, staged files R/{namespace}/.{name}.{pid}.{n}.tmp
// that a crash may leave behind (collect_garbage removes them).
//
// Below R nothing is opened through a symbolic link; R itself may be one.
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
#include "zanthorix/store_env.h"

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
  // Set, with NotFound, when the store could not be asked at all (a Redis
  // server down, refusing the password, too slow): why. Never holds a
  // password.
  std::string cause;
};

// The message a front end shows for a NotFound or Expired lookup, both values
// in quoted form.
std::string lookup_failure_message(LookupStatus status, std::string_view hash, std::string_view ns);
// The same, or for a store that could not be asked, a message with its cause.
std::string lookup_failure_message(const LookupResult& result, std::string_view hash, std::string_view ns);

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

// The environment variable that names the store used when a call names none:
// a directory or a Redis URL.
inline constexpr const char* kStoreEnvironmentVariable = "ZANTHORIX_STORE";
// ZANTHORIX_STORE when it is set and not empty, else default_store_path().
std::string default_store_location();

class StoreBackend;

class RetrievalStore {
 public:
  // Config errors for an algorithm other than "sha256" (checked first) and for
  // a backend other than "memory" or "filesystem". The "filesystem" backend
  // is the durable one: its root is a directory, or a Redis URL
  // (redis://... or unix://..., see redis_store.h) for a Redis store; a bad
  // URL is a Config error. Nothing is opened, created or connected until the
  // store is used; without a root it uses default_store_location().
  static Result<RetrievalStore> open(std::string_view backend, std::string_view hash_algorithm,
                                     const std::optional<std::string>& root);
  static RetrievalStore memory();
  static RetrievalStore filesystem(std::filesystem::path root, StoreEnv& env = StoreEnv::real());
  // Config error for a URL that does not parse, or in a build without Redis.
  static Result<RetrievalStore> redis(std::string_view url);

  RetrievalStore(RetrievalStore&&) noexcept;
  RetrievalStore& operator=(RetrievalStore&&) noexcept;
  ~RetrievalStore();

  // All or nothing: every item is admitted first; on a later failure the
  // entries this call created are removed again. One marker per item, in
  // order. Storing bytes that are already there refreshes their metadata.
  Result<std::vector<RetrievalMarker>> store_batch(std::span<const StoreItem> items);
  Result<RetrievalMarker> store(std::string_view bytes, std::string_view ns, std::optional<std::uint64_t> ttl_seconds);

  // Never fails: an invalid hash or namespace, a missing root, a lock, read or
  // parse failure, a payload whose SHA-256 is not `hash` or whose length is
  // not the metadata's, and a symbolic link below the root all read as
  // NotFound. Creates nothing on a missing root. Takes the lock shared, and
  // reads without it on a root where the lock file cannot be opened at all
  // and cannot be created. A Redis store that cannot be asked gives NotFound
  // with its cause.
  LookupResult retrieve(std::string_view hash, std::string_view ns) const;

  // The full hashes in namespace `ns` that start with `prefix` (lower-case
  // hex), sorted; expired entries included. Never fails: what cannot be read
  // is absent. Resolves the short ids of recall.
  std::vector<std::string> hashes_with_prefix(std::string_view prefix, std::string_view ns) const;

  bool is_memory() const { return kind_ == Kind::Memory; }
  bool is_redis() const { return kind_ == Kind::Redis; }
  const std::filesystem::path& root() const { return root_; }  // empty unless a filesystem store

 private:
  enum class Kind : std::uint8_t { Memory, Filesystem, Redis };
  RetrievalStore() = default;

  std::unique_ptr<StoreBackend> backend_;
  Kind kind_ = Kind::Memory;
  std::filesystem::path root_;
};

// ---- Waiting for the lock ---------------------------------------------------------

// Called every few milliseconds while a store or lookup waits for the lock
// of a filesystem store; returning false gives the wait up, and the call
// ends with interrupted_error() (a lookup reads as NotFound). A front end
// installs it once, before any call; without one a wait lasts until the
// lock is free.
using LockWaitPoll = bool (*)();
void set_lock_wait_poll(LockWaitPoll poll);

// The Io error (EINTR) of a call whose lock wait was given up. Callers that
// otherwise swallow storage failures pass this one on.
ZanthorixError interrupted_error();
bool is_interrupted(const ZanthorixError& error);

// ---- Housekeeping of a filesystem store ---------------------------------------------

// Staging files and half entries younger than this are never collected.
inline constexpr std::uint64_t kDebrisMinAgeSeconds = 3600;

// One namespace directory. An entry is a payload with its metadata; debris
// is a leftover staging file, or one file of an entry whose partner is
// missing (what a crash in the middle of a store leaves).
struct NamespaceUsage {
  std::string namespace_;
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;  // payload bytes of the entries
  std::uint64_t expired = 0;
  std::uint64_t debris = 0;
  std::uint64_t debris_bytes = 0;
};

// Every namespace under `root`, by name, or the one named `ns`. Reads under
// the shared lock. A missing root has no namespaces.
Result<std::vector<NamespaceUsage>> store_usage(const std::filesystem::path& root, std::optional<std::string_view> ns,
                                                std::uint64_t now_unix, StoreEnv& env = StoreEnv::real());

struct RemovedFile {
  std::string namespace_;
  std::string name;
  std::uint64_t bytes = 0;
  std::string_view reason;  // "expired" or "debris"
};

struct CollectedGarbage {
  std::vector<RemovedFile> removed;
  std::uint64_t bytes_freed = 0;
};

// Under the exclusive lock, removes the expired entries and the debris older
// than kDebrisMinAgeSeconds, in every namespace or the one named `ns`. With
// `dry_run` it only reports what it would remove. Symbolic links are left
// alone.
Result<CollectedGarbage> collect_garbage(const std::filesystem::path& root, std::optional<std::string_view> ns,
                                         bool dry_run, std::uint64_t now_unix, StoreEnv& env = StoreEnv::real());

// `path` with its file name replaced by ".{name}.{pid}.{counter}.{tag}";
// the counter is process-wide and never repeats.
std::filesystem::path unique_sidecar(const std::filesystem::path& path, std::string_view tag);

}  // namespace zx
