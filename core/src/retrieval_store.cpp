// The retrieval store: content-addressed originals, grouped by namespace,
// kept in a process-local map or in a directory tree.
//
// The directory tree is shared by every process that uses the same root.
// Every store and lookup holds an exclusive advisory lock (flock) on
// {root}/.zanthorix.lock for its whole duration, so they never interleave.
// An entry is two files, the payload ({hash}.bin) and its metadata
// ({hash}.meta.json). Each file is written to a fresh sidecar, flushed to
// stable storage and renamed into place, payload first and metadata second;
// readers read the metadata first, so an entry whose metadata exists has a
// complete payload unless a crash tore it apart, in which case a lookup
// finds no payload and answers NotFound, and the next store of the same
// bytes clears the half entry and writes it anew.
//
// A batch is all or nothing: every item is admitted before anything is
// written, every file of the batch is staged before any is published, and a
// failure removes the staged files and the entries the call had created.
// Entries that existed before the call are never removed.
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
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "zanthorix/json.h"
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

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports close's own failure (a late write-back error).
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> read_whole_file(const fs::path& path) {
  FileDescriptor fd(open_retrying(path.c_str(), O_RDONLY));
  if (!fd.valid()) return std::nullopt;
  std::string out;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool names_regular_file(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool names_directory(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void remove_quietly(const fs::path& path) { ::unlink(path.c_str()); }

// Creates `dir` and its missing parents (mode 0777 before the umask). Sets
// `created` when `dir` itself did not exist before.
Result<void> make_directories(const fs::path& dir, bool* created = nullptr) {
  std::error_code ec;
  bool made = fs::create_directories(dir, ec);
  if (ec) return fail(ZanthorixError::io(ec.value()));
  if (created != nullptr) *created = made;
  return {};
}

Result<void> sync_directory(const fs::path& dir) {
  FileDescriptor fd(open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY));
  if (!fd.valid()) return fail(ZanthorixError::io(errno));
  // EINVAL: the file system cannot sync directories; nothing more to do.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail(ZanthorixError::io(errno));
  return {};
}

Result<fs::path> stage(const fs::path& dest, std::string_view bytes, bool flush) {
  fs::path tmp = unique_sidecar(dest, "tmp");
  FileDescriptor fd(open_retrying(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
  if (!fd.valid()) return fail(ZanthorixError::io(errno));
  bool ok = write_all(fd.get(), bytes) && (!flush || ::fsync(fd.get()) == 0);
  int err = errno;
  if (ok && fd.close() != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    remove_quietly(tmp);
    return fail(ZanthorixError::io(err));
  }
  return tmp;
}

// An item admitted and hashed, ready for either backend.
struct PreparedItem {
  std::string_view bytes;
  std::string ns;
  std::string hash;
  EntryMeta meta;
};

std::vector<PreparedItem> prepare(std::span<const StoreItem> items) {
  std::vector<PreparedItem> prepared;
  prepared.reserve(items.size());
  for (const StoreItem& item : items) {
    EntryMeta meta{unix_now(), item.ttl_seconds, item.bytes.size()};
    prepared.push_back({item.bytes, std::string(item.namespace_), hex_sha256(item.bytes), meta});
  }
  return prepared;
}

// The file-system side of one store_batch call, with everything it must
// undo when it fails.
class FileBatch {
 public:
  FileBatch(fs::path root, const std::vector<PreparedItem>& items) : root_(std::move(root)), items_(items) {}

  Result<void> run() {
    if (auto r = make_directories(root_); !r) return r;
    auto lock = lock_store(root_);
    if (!lock) return fail(lock.error());
    if (items_.empty()) return {};

    entries_.resize(items_.size());
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (auto r = stage_entry(i); !r) return abandon(r.error());
    }
    if (auto r = flush_staged(); !r) return abandon(r.error());
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (auto r = publish_entry(i); !r) return abandon(r.error());
    }
    if (auto r = sync_directories(); !r) return abandon(r.error());
    return {};
  }

 private:
  struct Entry {
    fs::path bin, meta;
    fs::path tmp_bin, tmp_meta;  // empty once published or removed
    bool is_new = false;
  };

  // Writes the entry's two staged files; flush_staged() flushes them.
  Result<void> stage_entry(std::size_t i) {
    const PreparedItem& item = items_[i];
    Entry& e = entries_[i];
    fs::path dir = root_ / item.ns;
    bool created_dir = false;
    if (auto r = make_directories(dir, &created_dir); !r) return r;
    if (created_dir) root_needs_sync_ = true;
    dirs_.insert(dir);

    e.bin = dir / (item.hash + ".bin");
    e.meta = dir / (item.hash + ".meta.json");
    e.is_new = !(names_regular_file(e.bin) && names_regular_file(e.meta));
    if (e.is_new) {  // clears a half-written entry left by an earlier failure
      remove_quietly(e.bin);
      remove_quietly(e.meta);
    }

    std::string encoded_meta = encode_entry_meta(item.meta);
    auto tmp_bin = stage(e.bin, item.bytes, /*flush=*/false);
    if (!tmp_bin) return fail(tmp_bin.error());
    e.tmp_bin = std::move(*tmp_bin);
    auto tmp_meta = stage(e.meta, encoded_meta, /*flush=*/false);
    if (!tmp_meta) return fail(tmp_meta.error());
    e.tmp_meta = std::move(*tmp_meta);
    return {};
  }

  // fsync of each staged file through a fresh descriptor: it flushes the
  // file's data and inode, and reports a write-back error of the file that
  // nobody has seen yet, just as the writing descriptor would have.
  Result<void> flush_staged() {
    for (const Entry& e : entries_) {
      for (const fs::path* p : {&e.tmp_bin, &e.tmp_meta}) {
        FileDescriptor fd(open_retrying(p->c_str(), O_RDONLY));
        if (!fd.valid() || ::fsync(fd.get()) != 0) return fail(ZanthorixError::io(errno));
      }
    }
    return {};
  }

  Result<void> publish_entry(std::size_t i) {
    Entry& e = entries_[i];
    if (auto r = publish_file(e.tmp_bin, e.bin); !r) return r;
    e.tmp_bin.clear();
    if (auto r = publish_file(e.tmp_meta, e.meta); !r) {
      if (e.is_new) remove_quietly(e.bin);
      return r;
    }
    e.tmp_meta.clear();
    if (e.is_new) created_.push_back(i);
    return {};
  }

  Result<void> sync_directories() {
    for (const fs::path& dir : dirs_) {
      if (auto r = sync_directory(dir); !r) return r;
    }
    if (root_needs_sync_) return sync_directory(root_);
    return {};
  }

  // Removes every staged file not yet published and every entry this call
  // created; returns the error that made the call fail.
  std::unexpected<ZanthorixError> abandon(ZanthorixError error) {
    for (Entry& e : entries_) {
      if (!e.tmp_bin.empty()) remove_quietly(e.tmp_bin);
      if (!e.tmp_meta.empty()) remove_quietly(e.tmp_meta);
    }
    for (std::size_t i : created_) {
      remove_quietly(entries_[i].meta);
      remove_quietly(entries_[i].bin);
    }
    return std::unexpected(std::move(error));
  }

  fs::path root_;
  const std::vector<PreparedItem>& items_;
  std::vector<Entry> entries_;
  std::vector<std::size_t> created_;
  std::set<fs::path> dirs_;
  bool root_needs_sync_ = false;
};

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

fs::path default_store_path() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME")) return fs::path(xdg) / "zanthorix" / "retrieve";
  const char* base = std::getenv("HOME");
  if (base == nullptr) base = std::getenv("USERPROFILE");
  if (base == nullptr) base = ".";
  return fs::path(base) / ".local" / "share" / "zanthorix" / "retrieve";
}

// ---- The store ---------------------------------------------------------------------

struct RetrievalStore::MemoryMap {
  struct Entry {
    std::string bytes;
    EntryMeta meta;
  };
  std::mutex mutex;
  // Ordered by (namespace, hash): lookups cost O(log n) whatever the keys.
  std::map<std::pair<std::string, std::string>, Entry, std::less<>> entries;
};

RetrievalStore::RetrievalStore(RetrievalStore&&) noexcept = default;
RetrievalStore& RetrievalStore::operator=(RetrievalStore&&) noexcept = default;
RetrievalStore::~RetrievalStore() = default;

Result<RetrievalStore> RetrievalStore::open(std::string_view backend, std::string_view hash_algorithm,
                                            const std::optional<std::string>& root) {
  if (hash_algorithm != kRetrievalHashAlgorithm) {
    return fail(ZanthorixError::config("retrieval hash_algorithm " + quoted(hash_algorithm) +
                                       " is not implemented yet in v0.2; only \"sha256\" is supported"));
  }
  if (backend == "filesystem") return filesystem(root ? fs::path(*root) : default_store_path());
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
  store.memory_ = std::make_unique<MemoryMap>();
  return store;
}

RetrievalStore RetrievalStore::filesystem(fs::path root) {
  RetrievalStore store;
  store.root_ = std::move(root);
  return store;
}

Result<std::vector<RetrievalMarker>> RetrievalStore::store_batch(std::span<const StoreItem> items) {
  for (const StoreItem& item : items) {
    if (auto admitted = validate_store_input(item.bytes, item.namespace_); !admitted) return fail(admitted.error());
  }
  std::vector<PreparedItem> prepared = prepare(items);

  if (memory_) {
    std::lock_guard guard(memory_->mutex);
    for (const PreparedItem& item : prepared) {
      memory_->entries.insert_or_assign(std::pair(item.ns, item.hash), MemoryMap::Entry{std::string(item.bytes), item.meta});
    }
  } else {
    FileBatch batch(root_, prepared);
    if (auto r = batch.run(); !r) return fail(r.error());
  }

  std::vector<RetrievalMarker> markers;
  markers.reserve(prepared.size());
  for (PreparedItem& item : prepared) {
    markers.push_back({std::move(item.hash), kRetrievalHashAlgorithm, std::move(item.ns), item.meta.ttl_seconds,
                       item.meta.bytes});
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
  // Both become path components below: refuse anything that could leave the
  // namespace directory before touching the file system.
  if (!is_valid_namespace(ns) || !is_valid_namespace(hash)) return {LookupStatus::NotFound, {}};

  if (memory_) {
    std::lock_guard guard(memory_->mutex);
    auto it = memory_->entries.find(std::pair(std::string(ns), std::string(hash)));
    if (it == memory_->entries.end()) return {LookupStatus::NotFound, {}};
    if (is_expired(it->second.meta)) return {LookupStatus::Expired, {}};
    return {LookupStatus::Found, it->second.bytes};
  }

  if (!names_directory(root_)) return {LookupStatus::NotFound, {}};
  auto lock = lock_store(root_);
  if (!lock) return {LookupStatus::NotFound, {}};
  const fs::path dir = root_ / std::string(ns);
  auto meta_text = read_whole_file(dir / (std::string(hash) + ".meta.json"));
  if (!meta_text) return {LookupStatus::NotFound, {}};
  auto meta = parse_entry_meta(*meta_text);
  if (!meta) return {LookupStatus::NotFound, {}};
  if (is_expired(*meta)) return {LookupStatus::Expired, {}};
  auto bytes = read_whole_file(dir / (std::string(hash) + ".bin"));
  if (!bytes) return {LookupStatus::NotFound, {}};
  return {LookupStatus::Found, std::move(*bytes)};
}

// ---- Helpers of the filesystem backend -------------------------------------------

StoreLock::~StoreLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

Result<StoreLock> lock_store(const fs::path& root) {
  if (auto r = make_directories(root); !r) return fail(r.error());
  const fs::path lock_path = root / std::string(kStoreLockFileName);
  int fd = open_retrying(lock_path.c_str(), O_RDWR | O_CREAT, 0666);
  if (fd < 0) return fail(ZanthorixError::io(errno));
  StoreLock lock(fd);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return fail(ZanthorixError::io(errno));
  }
  return lock;
}

fs::path unique_sidecar(const fs::path& path, std::string_view tag) {
  std::uint64_t counter = g_temp_counter.fetch_add(1, std::memory_order_relaxed);
  std::string name = path.filename().string();
  if (!is_valid_utf8(name)) name = "entry";
  std::string sidecar = "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(counter) + ".";
  sidecar.append(tag);
  return path.parent_path() / sidecar;
}

Result<fs::path> stage_file(const fs::path& dest, std::string_view bytes) { return stage(dest, bytes, true); }

Result<void> publish_file(const fs::path& staged, const fs::path& dest) {
  const fs::path bak = unique_sidecar(dest, "bak");
  struct stat st;
  bool backed_up = false;
  if (::lstat(dest.c_str(), &st) == 0) {
    if (::rename(dest.c_str(), bak.c_str()) != 0) return fail(ZanthorixError::io(errno));
    backed_up = true;
  }
  if (::rename(staged.c_str(), dest.c_str()) == 0) {
    if (backed_up) remove_quietly(bak);
    return {};
  }
  int err = errno;
  if (backed_up) ::rename(bak.c_str(), dest.c_str());
  remove_quietly(staged);
  return fail(ZanthorixError::io(err));
}

}  // namespace zx
