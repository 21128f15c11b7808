// The retrieval store: content-addressed originals, grouped by namespace,
// kept in a process-local map or in a directory tree.
//
// The directory tree is shared by every process that uses the same root.
// Stores hold an exclusive advisory lock (flock) on {root}/.zanthorix.lock
// for their whole duration; lookups hold it shared, so readers never wait
// for each other. An entry is two files, the payload ({hash}.bin) and its
// metadata ({hash}.meta.json).
//
// Publication. Each file is written to a fresh staging file next to it,
// flushed to stable storage and renamed onto its final name: one rename(2)
// replaces a file atomically, so a name that exists always holds a complete
// file and a finished entry never goes missing, whatever instant a crash
// picks. The payload is published before the metadata, and lookups read the
// metadata first; a crash between the two leaves a payload without
// metadata, which reads as absent and which the next store of the same
// bytes completes.
//
// Verified reads. The store is content-addressed, so a lookup checks the
// payload against the requested hash (and its length against the
// metadata): a damaged, truncated or replaced payload reads as absent, and
// the next store of the same bytes repairs it.
//
// No symbolic links below the root. Everything under the root is opened
// relative to the root's directory descriptor, never following a link (see
// StoreEnv): a planted link reads as a damaged entry and fails a store.
//
// A batch is all or nothing: every item is admitted before anything is
// written, every file of the batch is staged before any is published, and a
// failure (or an exception unwinding through the batch) removes the staged
// files and the entries the call created. Entries that existed before the
// call stay valid; their metadata may have been refreshed.
//
// Durability: every staged file is flushed with its own fsync before any
// rename. The batch writes all its staged files first and flushes them
// afterwards: the first fsync then commits the file system's journal for all
// of them at once, and the others find little left to do (a pruned listing
// easily drops thousands of elements; fsync right after each write would
// commit once per file). A syncfs would be cheaper still, but it also waits
// for every other process's writes on the file system and its error report
// is not about our files. After publishing, each namespace directory is
// fsynced (and the root, when the call created a namespace directory), so
// the renames themselves survive a power cut.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "store_backend.h"
#include "zanthorix/json.h"
#include "zanthorix/redis_store.h"
#include "zanthorix/retrieval.h"
#include "zanthorix/sha256.h"
#include "zanthorix/text.h"
#include "zanthorix/transforms/redaction.h"

namespace zx {
namespace fs = std::filesystem;
namespace {

// Makes sidecar names unique within the process; the pid makes them unique
// across processes.
std::atomic<std::uint64_t> g_temp_counter{0};

std::atomic<LockWaitPoll> g_lock_wait_poll{nullptr};

constexpr std::string_view kPayloadSuffix = ".bin";
constexpr std::string_view kMetaSuffix = ".meta.json";

std::string payload_name(std::string_view hash) { return std::string(hash) + std::string(kPayloadSuffix); }
std::string meta_name(std::string_view hash) { return std::string(hash) + std::string(kMetaSuffix); }

std::string sidecar_name(std::string_view name, std::string_view tag) {
  std::uint64_t counter = g_temp_counter.fetch_add(1, std::memory_order_relaxed);
  std::string base = is_valid_utf8(name) ? std::string(name) : std::string("entry");
  std::string sidecar = "." + base + "." + std::to_string(::getpid()) + "." + std::to_string(counter) + ".";
  sidecar.append(tag);
  return sidecar;
}

bool is_errno(const ZanthorixError& error, int err) { return error.kind == ErrorKind::Io && error.os_errno == err; }

// The caller may not write here: a read-only mount or missing permission.
bool is_write_refusal(const ZanthorixError& error) {
  return is_errno(error, EACCES) || is_errno(error, EPERM) || is_errno(error, EROFS);
}

void pause_briefly(std::chrono::milliseconds delay) {
  // nanosleep returns early when a signal arrives, so the poll runs soon.
  struct timespec ts{0, static_cast<long>(std::chrono::nanoseconds(delay).count())};
  ::nanosleep(&ts, nullptr);
}

// Waits for the lock on the open lock file, polling the front end's hook
// between attempts.
Result<void> wait_for_lock(StoreEnv& env, int fd, bool shared) {
  std::chrono::milliseconds delay{1};
  for (;;) {
    auto taken = env.try_lock(fd, shared);
    if (!taken) return fail(taken.error());
    if (*taken) return {};
    LockWaitPoll poll = g_lock_wait_poll.load(std::memory_order_acquire);
    if (poll != nullptr && !poll()) return fail(interrupted_error());
    pause_briefly(delay);
    delay = std::min(delay * 2, std::chrono::milliseconds{8});
  }
}

Result<EnvFd> lock_exclusive(StoreEnv& env, int root) {
  auto fd = env.open_file(root, kStoreLockFileName, OpenMode::LockReadWrite);
  if (!fd) return fail(fd.error());
  EnvFd lock(&env, *fd);
  if (auto r = wait_for_lock(env, lock.get(), /*shared=*/false); !r) return fail(r.error());
  return lock;
}

// A reader's lock. A lock file that cannot be opened for writing is opened
// read only (flock works on either). When it cannot be opened at all and
// cannot be created, nobody can write under this root through it; the
// reader goes on without a lock (an invalid descriptor), which is safe
// because publishing is atomic.
Result<EnvFd> lock_shared(StoreEnv& env, int root) {
  auto fd = env.open_file(root, kStoreLockFileName, OpenMode::LockReadWrite);
  if (!fd && is_write_refusal(fd.error())) {
    fd = env.open_file(root, kStoreLockFileName, OpenMode::Read);
    if (!fd && (is_errno(fd.error(), ENOENT) || is_write_refusal(fd.error()))) return EnvFd();
  }
  if (!fd) return fail(fd.error());
  EnvFd lock(&env, *fd);
  if (auto r = wait_for_lock(env, lock.get(), /*shared=*/true); !r) return fail(r.error());
  return lock;
}

Result<std::string> read_named(StoreEnv& env, int dir, std::string_view name) {
  auto fd = env.open_file(dir, name, OpenMode::Read);
  if (!fd) return fail(fd.error());
  EnvFd file(&env, *fd);
  return env.read_all(file.get());
}

// Opens the namespace directory, creating it when missing. Sets `created`
// when this call made it.
Result<EnvFd> open_namespace_dir(StoreEnv& env, int root, std::string_view ns, bool& created) {
  created = false;
  auto fd = env.open_dir(root, ns);
  if (!fd && is_errno(fd.error(), ENOENT)) {
    auto made = env.make_dir(root, ns);
    if (made) created = true;
    else if (!is_errno(made.error(), EEXIST)) return fail(made.error());
    fd = env.open_dir(root, ns);
  }
  if (!fd) return fail(fd.error());
  return EnvFd(&env, *fd);
}

// Whether `name` in `dir` is a regular file. Missing is false; a symbolic
// link or anything else that is not a regular file fails the store (ELOOP),
// since replacing it would hide what someone planted there.
Result<bool> regular_file_exists(StoreEnv& env, int dir, std::string_view name) {
  auto info = env.stat_at(dir, name);
  if (!info) {
    if (is_errno(info.error(), ENOENT)) return false;
    return fail(info.error());
  }
  if (info->kind != FileKind::Regular) return fail(ZanthorixError::io(ELOOP));
  return true;
}

std::vector<PreparedItem> prepare(std::span<const StoreItem> items) {
  std::vector<PreparedItem> prepared;
  prepared.reserve(items.size());
  for (const StoreItem& item : items) {
    EntryMeta meta{unix_now(), item.ttl_seconds, item.bytes.size()};
    prepared.push_back({item.bytes, std::string(item.namespace_), hex_sha256(item.bytes), meta});
  }
  return prepared;
}

// The file-system side of one store_batch call. Until commit, destroying it
// (after a failure, or while an exception unwinds) removes the staged files
// and the entries the call created, still under the lock.
class FileBatch {
 public:
  FileBatch(StoreEnv& env, fs::path root, const std::vector<PreparedItem>& items)
      : env_(env), root_path_(std::move(root)), items_(items) {}
  FileBatch(const FileBatch&) = delete;
  FileBatch& operator=(const FileBatch&) = delete;
  ~FileBatch() {
    if (!committed_) roll_back();
  }

  Result<void> run() {
    auto root = env_.open_root(root_path_, /*create=*/true);
    if (!root) return fail(root.error());
    root_ = EnvFd(&env_, *root);
    auto lock = lock_exclusive(env_, root_.get());
    if (!lock) return fail(lock.error());
    lock_ = std::move(*lock);

    entries_.resize(items_.size());
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (auto r = stage_entry(i); !r) return r;
    }
    if (auto r = flush_staged(); !r) return r;
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (auto r = publish_entry(i); !r) return r;
    }
    if (auto r = sync_directories(); !r) return r;
    committed_ = true;
    return {};
  }

 private:
  struct Entry {
    int dir = -1;  // borrowed from dirs_
    std::string bin, meta;
    std::string tmp_bin, tmp_meta;  // empty once published
    bool is_new = false;
  };

  Result<int> namespace_dir(const std::string& ns) {
    if (auto it = dirs_.find(ns); it != dirs_.end()) return it->second.get();
    bool created = false;
    auto dir = open_namespace_dir(env_, root_.get(), ns, created);
    if (!dir) return fail(dir.error());
    if (created) root_needs_sync_ = true;
    int fd = dir->get();
    dirs_.emplace(ns, std::move(*dir));
    return fd;
  }

  // Writes the entry's two staged files; flush_staged() flushes them.
  Result<void> stage_entry(std::size_t i) {
    const PreparedItem& item = items_[i];
    Entry& e = entries_[i];
    auto dir = namespace_dir(item.ns);
    if (!dir) return fail(dir.error());
    e.dir = *dir;
    e.bin = payload_name(item.hash);
    e.meta = meta_name(item.hash);

    auto has_bin = regular_file_exists(env_, e.dir, e.bin);
    if (!has_bin) return fail(has_bin.error());
    auto has_meta = regular_file_exists(env_, e.dir, e.meta);
    if (!has_meta) return fail(has_meta.error());
    // A half entry from an earlier crash counts as new: a failure may remove
    // it, since it was never readable.
    e.is_new = !(*has_bin && *has_meta);

    const std::string encoded = encode_entry_meta(item.meta);
    e.tmp_bin = sidecar_name(e.bin, "tmp");
    if (auto r = write_new_file(e.dir, e.tmp_bin, item.bytes); !r) return r;
    e.tmp_meta = sidecar_name(e.meta, "tmp");
    return write_new_file(e.dir, e.tmp_meta, encoded);
  }

  Result<void> write_new_file(int dir, const std::string& name, std::string_view bytes) {
    auto fd = env_.open_file(dir, name, OpenMode::CreateNew);
    if (!fd) return fail(fd.error());
    EnvFd file(&env_, *fd);
    if (auto r = env_.write(file.get(), bytes); !r) return r;
    return file.close();
  }

  // fsync of each staged file through a fresh descriptor: it flushes the
  // file's data and inode, and reports a write-back error of the file that
  // nobody has seen yet, just as the writing descriptor would have.
  Result<void> flush_staged() {
    for (const Entry& e : entries_) {
      for (const std::string* name : {&e.tmp_bin, &e.tmp_meta}) {
        auto fd = env_.open_file(e.dir, *name, OpenMode::Read);
        if (!fd) return fail(fd.error());
        EnvFd file(&env_, *fd);
        if (auto r = env_.sync(file.get()); !r) return r;
      }
    }
    return {};
  }

  Result<void> publish_entry(std::size_t i) {
    Entry& e = entries_[i];
    if (auto r = env_.rename(e.dir, e.tmp_bin, e.bin); !r) return r;
    e.tmp_bin.clear();
    if (e.is_new) created_.push_back(i);
    if (auto r = env_.rename(e.dir, e.tmp_meta, e.meta); !r) return r;
    e.tmp_meta.clear();
    return {};
  }

  Result<void> sync_directories() {
    for (const auto& [ns, dir] : dirs_) {
      if (auto r = env_.sync(dir.get()); !r) return r;
    }
    if (root_needs_sync_) return env_.sync(root_.get());
    return {};
  }

  // Best effort, and never throws: it runs from the destructor.
  void roll_back() noexcept {
    try {
      for (const Entry& e : entries_) {
        if (!e.tmp_bin.empty()) (void)env_.remove(e.dir, e.tmp_bin);
        if (!e.tmp_meta.empty()) (void)env_.remove(e.dir, e.tmp_meta);
      }
      // Metadata first: a payload left alone reads as absent.
      for (std::size_t i : created_) {
        (void)env_.remove(entries_[i].dir, entries_[i].meta);
        (void)env_.remove(entries_[i].dir, entries_[i].bin);
      }
    } catch (...) {
      // Out of memory while cleaning up: what remains is debris, which
      // lookups never return and collect_garbage removes.
    }
  }

  StoreEnv& env_;
  fs::path root_path_;
  const std::vector<PreparedItem>& items_;
  // Declared before the entries: the lock is released only after a rollback.
  EnvFd root_;
  EnvFd lock_;
  std::map<std::string, EnvFd> dirs_;
  std::vector<Entry> entries_;
  std::vector<std::size_t> created_;
  bool root_needs_sync_ = false;
  bool committed_ = false;
};

LookupResult look_up_file(StoreEnv& env, const fs::path& root_path, std::string_view hash, std::string_view ns) {
  const LookupResult not_found{LookupStatus::NotFound, {}};
  auto root_fd = env.open_root(root_path, /*create=*/false);
  if (!root_fd) return not_found;
  EnvFd root(&env, *root_fd);
  auto lock = lock_shared(env, root.get());
  if (!lock) return not_found;
  auto dir_fd = env.open_dir(root.get(), ns);
  if (!dir_fd) return not_found;
  EnvFd dir(&env, *dir_fd);

  auto meta_text = read_named(env, dir.get(), meta_name(hash));
  if (!meta_text) return not_found;
  auto meta = parse_entry_meta(*meta_text);
  if (!meta) return not_found;
  if (is_expired(*meta)) return {LookupStatus::Expired, {}};
  auto bytes = read_named(env, dir.get(), payload_name(hash));
  if (!bytes || bytes->size() != meta->bytes || hex_sha256(*bytes) != hash) return not_found;
  return {LookupStatus::Found, std::move(*bytes)};
}

// The hashes of the payloads in namespace `ns` whose names start with
// `prefix`, in name order; none on any failure.
std::vector<std::string> payload_hashes_in_file(StoreEnv& env, const fs::path& root_path, std::string_view prefix,
                                                std::string_view ns) {
  std::vector<std::string> hashes;
  auto root_fd = env.open_root(root_path, /*create=*/false);
  if (!root_fd) return hashes;
  EnvFd root(&env, *root_fd);
  auto lock = lock_shared(env, root.get());
  if (!lock) return hashes;
  auto dir_fd = env.open_dir(root.get(), ns);
  if (!dir_fd) return hashes;
  EnvFd dir(&env, *dir_fd);
  auto names = env.list(dir.get());
  if (!names) return hashes;
  for (const std::string& name : *names) {
    if (!name.starts_with(prefix) || !name.ends_with(kPayloadSuffix)) continue;
    std::string hash = name.substr(0, name.size() - kPayloadSuffix.size());
    if (hash.size() == 64) hashes.push_back(std::move(hash));
  }
  std::ranges::sort(hashes);
  return hashes;
}

// ---- The two local backends -------------------------------------------------------

// A map guarded by one mutex, held for a whole batch and a whole lookup.
class MemoryBackend final : public StoreBackend {
 public:
  Result<void> store_batch(const std::vector<PreparedItem>& items) override {
    std::lock_guard guard(mutex_);
    for (const PreparedItem& item : items) {
      entries_.insert_or_assign(std::pair(item.ns, item.hash), Entry{std::string(item.bytes), item.meta});
    }
    return {};
  }

  LookupResult retrieve(std::string_view hash, std::string_view ns) const override {
    std::lock_guard guard(mutex_);
    auto it = entries_.find(std::pair(std::string(ns), std::string(hash)));
    if (it == entries_.end()) return {LookupStatus::NotFound, {}};
    if (is_expired(it->second.meta)) return {LookupStatus::Expired, {}};
    return {LookupStatus::Found, it->second.bytes};
  }

  std::vector<std::string> hashes_with_prefix(std::string_view prefix, std::string_view ns) const override {
    std::vector<std::string> hashes;
    std::lock_guard guard(mutex_);
    for (auto it = entries_.lower_bound(std::pair(std::string(ns), std::string(prefix)));
         it != entries_.end() && it->first.first == ns && it->first.second.starts_with(prefix); ++it) {
      hashes.push_back(it->first.second);
    }
    return hashes;
  }

 private:
  struct Entry {
    std::string bytes;
    EntryMeta meta;
  };
  mutable std::mutex mutex_;
  // Ordered by (namespace, hash): lookups cost O(log n) whatever the keys.
  std::map<std::pair<std::string, std::string>, Entry, std::less<>> entries_;
};

class FileBackend final : public StoreBackend {
 public:
  FileBackend(fs::path root, StoreEnv& env) : root_(std::move(root)), env_(env) {}

  Result<void> store_batch(const std::vector<PreparedItem>& items) override {
    FileBatch batch(env_, root_, items);
    return batch.run();
  }

  LookupResult retrieve(std::string_view hash, std::string_view ns) const override {
    return look_up_file(env_, root_, hash, ns);
  }

  std::vector<std::string> hashes_with_prefix(std::string_view prefix, std::string_view ns) const override {
    return payload_hashes_in_file(env_, root_, prefix, ns);
  }

 private:
  fs::path root_;
  StoreEnv& env_;
};

// ---- Housekeeping ----------------------------------------------------------------

// What one namespace directory holds, file by file.
struct NamespaceScan {
  struct File {
    std::string name;
    std::uint64_t bytes = 0;
  };
  NamespaceUsage usage;
  std::vector<File> expired;  // both files of each expired entry, metadata first
  std::vector<File> old_debris;
};

bool has_suffix(std::string_view name, std::string_view suffix) {
  return name.size() > suffix.size() && name.ends_with(suffix);
}

Result<NamespaceScan> scan_namespace(StoreEnv& env, int dir, std::string ns, std::uint64_t now_unix) {
  NamespaceScan scan;
  scan.usage.namespace_ = std::move(ns);
  auto names = env.list(dir);
  if (!names) return fail(names.error());
  std::map<std::string, FileInfo, std::less<>> files;
  for (const std::string& name : *names) {
    auto info = env.stat_at(dir, name);
    if (info && info->kind == FileKind::Regular) files.emplace(name, *info);
  }
  auto add_debris = [&](const std::string& name, const FileInfo& info) {
    ++scan.usage.debris;
    scan.usage.debris_bytes += info.size;
    const std::int64_t age = static_cast<std::int64_t>(now_unix) - info.modified_unix;
    if (age >= static_cast<std::int64_t>(kDebrisMinAgeSeconds)) scan.old_debris.push_back({name, info.size});
  };
  for (const auto& [name, info] : files) {
    if (name.starts_with(".")) {
      if (has_suffix(name, ".tmp") || has_suffix(name, ".bak")) add_debris(name, info);
      continue;
    }
    if (has_suffix(name, kPayloadSuffix)) {
      std::string_view hash = std::string_view(name).substr(0, name.size() - kPayloadSuffix.size());
      if (!files.contains(meta_name(hash))) add_debris(name, info);
      continue;
    }
    if (!has_suffix(name, kMetaSuffix)) continue;
    std::string_view hash = std::string_view(name).substr(0, name.size() - kMetaSuffix.size());
    auto payload = files.find(payload_name(hash));
    if (payload == files.end()) {
      add_debris(name, info);
      continue;
    }
    ++scan.usage.entries;
    scan.usage.bytes += payload->second.size;
    auto text = read_named(env, dir, name);
    auto meta = text ? parse_entry_meta(*text) : std::nullopt;
    if (meta && is_expired(*meta, now_unix)) {
      ++scan.usage.expired;
      scan.expired.push_back({name, info.size});
      scan.expired.push_back({payload->first, payload->second.size});
    }
  }
  return scan;
}

// The namespaces to visit: the one asked for, or every directory under the
// root whose name is a valid namespace (symbolic links are skipped).
Result<std::vector<std::string>> namespaces_of(StoreEnv& env, int root, std::optional<std::string_view> ns) {
  if (ns) {
    if (!is_valid_namespace(*ns)) {
      return fail(ZanthorixError::invalid_input("invalid retrieval namespace: " + quoted(*ns)));
    }
    return std::vector<std::string>{std::string(*ns)};
  }
  auto names = env.list(root);
  if (!names) return fail(names.error());
  std::vector<std::string> out;
  for (const std::string& name : *names) {
    auto info = env.stat_at(root, name);
    if (info && info->kind == FileKind::Directory && is_valid_namespace(name)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Runs `visit(namespace, directory fd)` for each namespace that exists.
template <class Visit>
Result<void> for_each_namespace(StoreEnv& env, int root, std::optional<std::string_view> ns, Visit visit) {
  auto names = namespaces_of(env, root, ns);
  if (!names) return fail(names.error());
  for (const std::string& name : *names) {
    auto fd = env.open_dir(root, name);
    if (!fd) {
      if (is_errno(fd.error(), ENOENT)) continue;
      return fail(fd.error());
    }
    EnvFd dir(&env, *fd);
    if (auto r = visit(name, dir.get()); !r) return r;
  }
  return {};
}

}  // namespace

// ---- Entries ---------------------------------------------------------------------

std::string encode_entry_meta(const EntryMeta& meta) {
  json::Object obj;
  obj.append_unique("stored_at_unix", json::Value(meta.stored_at_unix));
  obj.append_unique("ttl_seconds", meta.ttl_seconds ? json::Value(*meta.ttl_seconds) : json::Value(nullptr));
  obj.append_unique("bytes", json::Value(meta.bytes));
  return json::write_pretty(json::Value(std::move(obj)));
}

std::optional<EntryMeta> parse_entry_meta(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* stored_at = parsed->find("stored_at_unix");
  const json::Value* bytes = parsed->find("bytes");
  const json::Value* ttl = parsed->find("ttl_seconds");
  if (stored_at == nullptr || stored_at->kind() != json::Kind::UInt) return std::nullopt;
  if (bytes == nullptr || bytes->kind() != json::Kind::UInt) return std::nullopt;
  EntryMeta meta{stored_at->as_uint(), std::nullopt, bytes->as_uint()};
  if (ttl != nullptr && !ttl->is_null()) {
    if (ttl->kind() != json::Kind::UInt) return std::nullopt;
    meta.ttl_seconds = ttl->as_uint();
  }
  return meta;
}

std::uint64_t unix_now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

bool is_expired(const EntryMeta& meta, std::uint64_t now_unix) {
  if (!meta.ttl_seconds) return false;
  std::uint64_t age = now_unix > meta.stored_at_unix ? now_unix - meta.stored_at_unix : 0;
  return age >= *meta.ttl_seconds;
}

bool is_expired(const EntryMeta& meta) { return is_expired(meta, unix_now()); }

// ---- Admission and location ------------------------------------------------------

Result<void> validate_store_input(std::string_view bytes, std::string_view ns) {
  if (redaction::contains_secret(bytes)) {
    return fail(ZanthorixError::safety("refusing to persist bytes that match a secret-redaction pattern"));
  }
  if (!is_valid_namespace(ns)) {
    return fail(ZanthorixError::invalid_input("invalid retrieval namespace: " + quoted(ns)));
  }
  return {};
}

std::string default_store_location() {
  const char* chosen = std::getenv(kStoreEnvironmentVariable);
  if (chosen != nullptr && *chosen != '\0') return chosen;
  return default_store_path().string();
}

fs::path default_store_path() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME")) return fs::path(xdg) / "zanthorix" / "retrieve";
  const char* base = std::getenv("HOME");
  if (base == nullptr) base = std::getenv("USERPROFILE");
  if (base == nullptr) base = ".";
  return fs::path(base) / ".local" / "share" / "zanthorix" / "retrieve";
}

// ---- The store ---------------------------------------------------------------------

RetrievalStore::RetrievalStore(RetrievalStore&&) noexcept = default;
RetrievalStore& RetrievalStore::operator=(RetrievalStore&&) noexcept = default;
RetrievalStore::~RetrievalStore() = default;

Result<RetrievalStore> RetrievalStore::open(std::string_view backend, std::string_view hash_algorithm,
                                            const std::optional<std::string>& root) {
  if (hash_algorithm != kRetrievalHashAlgorithm) {
    return fail(ZanthorixError::config("retrieval hash_algorithm " + quoted(hash_algorithm) +
                                       " is not implemented yet in v0.2; only \"sha256\" is supported"));
  }
  if (backend == "filesystem") {
    const std::string location = root ? *root : default_store_location();
    if (is_redis_location(location)) return redis(location);
    return filesystem(location);
  }
  if (backend == "memory") return memory();
  if (backend == "sqlite") {
    return fail(ZanthorixError::config(
        "retrieval backend \"sqlite\" is not implemented yet in v0.2; use \"memory\" or \"filesystem\""));
  }
  return fail(ZanthorixError::config("unknown retrieval backend " + quoted(backend) +
                                     "; expected \"memory\" or \"filesystem\" (\"sqlite\" is a documented "
                                     "v0.2 scope cut)"));
}

RetrievalStore RetrievalStore::memory() {
  RetrievalStore store;
  store.backend_ = std::make_unique<MemoryBackend>();
  store.kind_ = Kind::Memory;
  return store;
}

RetrievalStore RetrievalStore::filesystem(fs::path root, StoreEnv& env) {
  RetrievalStore store;
  store.backend_ = std::make_unique<FileBackend>(root, env);
  store.kind_ = Kind::Filesystem;
  store.root_ = std::move(root);
  return store;
}

Result<RetrievalStore> RetrievalStore::redis(std::string_view url) {
  auto backend = open_redis_backend(url);
  if (!backend) return fail(backend.error());
  RetrievalStore store;
  store.backend_ = std::move(*backend);
  store.kind_ = Kind::Redis;
  return store;
}

Result<std::vector<RetrievalMarker>> RetrievalStore::store_batch(std::span<const StoreItem> items) {
  for (const StoreItem& item : items) {
    if (auto admitted = validate_store_input(item.bytes, item.namespace_); !admitted) return fail(admitted.error());
  }
  std::vector<PreparedItem> prepared = prepare(items);
  if (auto r = backend_->store_batch(prepared); !r) return fail(r.error());

  std::vector<RetrievalMarker> markers;
  markers.reserve(prepared.size());
  for (PreparedItem& item : prepared) {
    markers.push_back(
        {std::move(item.hash), kRetrievalHashAlgorithm, std::move(item.ns), item.meta.ttl_seconds, item.meta.bytes});
  }
  return markers;
}

Result<RetrievalMarker> RetrievalStore::store(std::string_view bytes, std::string_view ns,
                                              std::optional<std::uint64_t> ttl_seconds) {
  StoreItem item{bytes, ns, ttl_seconds};
  auto markers = store_batch(std::span<const StoreItem>(&item, 1));
  if (!markers) return fail(markers.error());
  return std::move(markers->front());
}

LookupResult RetrievalStore::retrieve(std::string_view hash, std::string_view ns) const {
  // Both become path components or key parts below: refuse anything that
  // could leave the namespace before touching the store.
  if (!is_valid_namespace(ns) || !is_valid_namespace(hash)) return {LookupStatus::NotFound, {}};
  return backend_->retrieve(hash, ns);
}

std::vector<std::string> RetrievalStore::hashes_with_prefix(std::string_view prefix, std::string_view ns) const {
  // The prefix becomes part of a file name test or a key pattern: lower-case
  // hex alone, so that it can match nothing but digests.
  if (!is_valid_namespace(ns) || !is_lower_hex(prefix) || prefix.size() > 64) return {};
  return backend_->hashes_with_prefix(prefix, ns);
}

// ---- Waiting for the lock ---------------------------------------------------------

void set_lock_wait_poll(LockWaitPoll poll) { g_lock_wait_poll.store(poll, std::memory_order_release); }

ZanthorixError interrupted_error() { return ZanthorixError::io(EINTR); }

bool is_interrupted(const ZanthorixError& error) { return is_errno(error, EINTR); }

// ---- Housekeeping ------------------------------------------------------------------

Result<std::vector<NamespaceUsage>> store_usage(const fs::path& root_path, std::optional<std::string_view> ns,
                                                std::uint64_t now_unix, StoreEnv& env) {
  std::vector<NamespaceUsage> usage;
  auto root_fd = env.open_root(root_path, /*create=*/false);
  if (!root_fd) {
    if (is_errno(root_fd.error(), ENOENT)) return usage;
    return fail(root_fd.error());
  }
  EnvFd root(&env, *root_fd);
  auto lock = lock_shared(env, root.get());
  if (!lock) return fail(lock.error());
  auto visited = for_each_namespace(env, root.get(), ns, [&](const std::string& name, int dir) -> Result<void> {
    auto scan = scan_namespace(env, dir, name, now_unix);
    if (!scan) return fail(scan.error());
    usage.push_back(std::move(scan->usage));
    return {};
  });
  if (!visited) return fail(visited.error());
  return usage;
}

Result<CollectedGarbage> collect_garbage(const fs::path& root_path, std::optional<std::string_view> ns, bool dry_run,
                                         std::uint64_t now_unix, StoreEnv& env) {
  CollectedGarbage garbage;
  auto root_fd = env.open_root(root_path, /*create=*/false);
  if (!root_fd) {
    if (is_errno(root_fd.error(), ENOENT)) return garbage;
    return fail(root_fd.error());
  }
  EnvFd root(&env, *root_fd);
  auto lock = lock_exclusive(env, root.get());
  if (!lock) return fail(lock.error());
  auto remove_all = [&](const std::string& name, int dir, const std::vector<NamespaceScan::File>& files,
                        std::string_view reason) -> Result<void> {
    for (const auto& file : files) {
      if (!dry_run) {
        auto removed = env.remove(dir, file.name);
        if (!removed && !is_errno(removed.error(), ENOENT)) return removed;
      }
      garbage.removed.push_back({name, file.name, file.bytes, reason});
      garbage.bytes_freed += file.bytes;
    }
    return {};
  };
  auto visited = for_each_namespace(env, root.get(), ns, [&](const std::string& name, int dir) -> Result<void> {
    auto scan = scan_namespace(env, dir, name, now_unix);
    if (!scan) return fail(scan.error());
    if (auto r = remove_all(name, dir, scan->expired, "expired"); !r) return r;
    if (auto r = remove_all(name, dir, scan->old_debris, "debris"); !r) return r;
    if (!dry_run && (!scan->expired.empty() || !scan->old_debris.empty())) return env.sync(dir);
    return {};
  });
  if (!visited) return fail(visited.error());
  return garbage;
}

fs::path unique_sidecar(const fs::path& path, std::string_view tag) {
  return path.parent_path() / sidecar_name(path.filename().string(), tag);
}

}  // namespace zx
