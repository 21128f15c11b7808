// The Redis retrieval store.
//
// An entry is one string key, {prefix}{namespace}:{hash}; its value is the
// metadata line (compact JSON: stored_at_unix, ttl_seconds, bytes, and the
// writer token of the batch that wrote it), a newline, and the original.
// One SET writes key and value at once, so an entry is always whole; a time
// to live rides on the same SET (EX), and Redis removes the key when it
// runs out.
//
// A batch. Every item is first written with SET NX: the reply says whether
// this call created the key (OK) or found it there (nil). Keys found there
// are then refreshed with a plain SET, as the file store refreshes an entry
// stored again. Commands are pipelined, a chunk at a time. When anything
// fails, the batch deletes again the keys it created, and the keys whose
// reply never came (the server may or may not have run those commands): a
// small script deletes a key only while its value still begins with this
// batch's metadata line, whose writer token is random, so a key another
// writer created or refreshed in the meantime is never removed. Keys that
// existed before the call are never deleted.
//
// Verified reads. A lookup checks the value's length against its metadata
// and its SHA-256 against the key's hash; anything else, including a key
// of another type planted under the prefix, reads as absent.
//
// Failure is never a hang: connecting and every read and write are bounded
// by the time-outs of the URL. A connection that failed in any way is closed,
// never reused. Idle connections wait in a per-process pool (keyed by the
// whole target, password included, so two credentials never share one);
// one is checked for a server that hung up before it is reused, and a
// process made by fork never uses its parent's.
//
// hiredis writes to its socket with write(2), which raises SIGPIPE on a
// connection the server closed. Every operation blocks SIGPIPE on its own
// thread and consumes the one it caused, so that a process which did not
// ignore the signal is not killed by a server going away.
#include "zanthorix/redis_store.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "redis_url.h"
#include "store_backend.h"
#include "zanthorix/json.h"
#include "zanthorix/sha256.h"
#include "zanthorix/text.h"

#ifdef ZX_HAVE_HIREDIS
#include <hiredis/hiredis.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <unordered_set>
#endif

namespace zx {
#ifndef ZX_HAVE_HIREDIS

namespace {
ZanthorixError not_built(std::string_view url) {
  return ZanthorixError::config("the Redis store " + zx::quoted(redacted_redis_location(url)) +
                                " is not available: this build of zanthorix has no Redis support (libhiredis was "
                                "missing when it was built)");
}
}  // namespace

bool redis_supported() { return false; }

Result<std::unique_ptr<StoreBackend>> open_redis_backend(std::string_view url) {
  if (auto target = parse_redis_url(url); !target) return fail(target.error());
  return fail(not_built(url));
}

Result<std::vector<NamespaceUsage>> redis_store_usage(std::string_view url, std::optional<std::string_view>,
                                                      std::uint64_t) {
  if (auto target = parse_redis_url(url); !target) return fail(target.error());
  return fail(not_built(url));
}

#else  // ZX_HAVE_HIREDIS

namespace {

// ---- Keys and values --------------------------------------------------------------

constexpr std::size_t kHashLength = 64;

bool is_hex_digest(std::string_view hash) { return hash.size() == kHashLength && is_lower_hex(hash); }

std::string entry_key(std::string_view ns, std::string_view hash) {
  std::string key(kRedisKeyPrefix);
  key.append(ns).push_back(':');
  key.append(hash);
  return key;
}

// The namespace of a key this store could have written; nothing for any
// other key under the prefix.
std::optional<std::string_view> namespace_of_key(std::string_view key) {
  if (!key.starts_with(kRedisKeyPrefix)) return std::nullopt;
  key.remove_prefix(kRedisKeyPrefix.size());
  if (key.size() < kHashLength + 2 || key[key.size() - kHashLength - 1] != ':') return std::nullopt;
  if (!is_hex_digest(key.substr(key.size() - kHashLength))) return std::nullopt;
  const std::string_view ns = key.substr(0, key.size() - kHashLength - 1);
  if (!is_valid_namespace(ns)) return std::nullopt;
  return ns;
}

// How many keys one SCAN step asks for.
constexpr std::string_view kScanCount = "1000";

// A SCAN MATCH pattern that matches `text` literally.
std::string glob_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The metadata line: compact JSON, no newline in it.
std::string meta_line(const EntryMeta& meta, std::string_view writer) {
  json::Object obj;
  obj.append_unique("stored_at_unix", json::Value(meta.stored_at_unix));
  obj.append_unique("ttl_seconds", meta.ttl_seconds ? json::Value(*meta.ttl_seconds) : json::Value(nullptr));
  obj.append_unique("bytes", json::Value(meta.bytes));
  obj.append_unique("writer", json::Value(std::string(writer)));
  return json::write_compact(json::Value(std::move(obj)));
}

struct DecodedValue {
  EntryMeta meta;
  std::string_view payload;
};

std::optional<DecodedValue> decode_value(std::string_view value) {
  const std::size_t newline = value.find('\n');
  if (newline == std::string_view::npos) return std::nullopt;
  auto meta = parse_entry_meta(value.substr(0, newline));
  if (!meta) return std::nullopt;
  return DecodedValue{*meta, value.substr(newline + 1)};
}

// ---- Connections -----------------------------------------------------------------

struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextFree>;

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

timeval to_timeval(std::int64_t ms) {
  return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
}

ZanthorixError store_error(const RedisTarget& t, std::string_view what) {
  ZanthorixError e = ZanthorixError::io(EIO);
  e.message = "Redis store " + t.display + ": " + std::string(what);
  return e;
}

std::string seconds_text(std::int64_t ms) {
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.ends_with('0')) fraction.pop_back();
    text += "." + fraction;
  }
  return text + " s";
}

// What went wrong on a context whose last call failed.
std::string context_failure(const RedisTarget& t, const redisContext* c, int saved_errno) {
  if (c->err == REDIS_ERR_IO && (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK)) {
    return "no answer within the read timeout of " + seconds_text(t.read_timeout_ms);
  }
  if (c->err == REDIS_ERR_EOF) return "the server closed the connection";
  return c->errstr[0] != '\0' ? std::string(c->errstr) : std::string("connection failed");
}

// Blocks SIGPIPE on this thread for its lifetime; a SIGPIPE raised meanwhile
// is consumed rather than delivered.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigpending(&pending);
    already_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    if (!already_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{0, 0};
        sigtimedwait(&pipe_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_{}, old_{};
  bool already_pending_ = false;
};

// Idle connections by target. Bounded: a target keeps at most
// kIdlePerTarget, the pool at most kIdleTotal.
class Pool {
 public:
  static constexpr std::size_t kIdlePerTarget = 16;
  static constexpr std::size_t kIdleTotal = 64;

  static Pool& instance() {
    // Never destroyed: threads may still return connections while the
    // process exits.
    static Pool* pool = new Pool();
    return *pool;
  }

  ContextPtr take(const std::string& key) {
    std::vector<ContextPtr> stale;  // closed outside the lock
    ContextPtr found;
    {
      std::lock_guard guard(mutex_);
      forget_parent_connections();
      auto it = idle_.find(key);
      while (it != idle_.end() && !it->second.empty() && !found) {
        ContextPtr c = std::move(it->second.back());
        it->second.pop_back();
        --total_;
        if (still_open(c.get())) found = std::move(c);
        else stale.push_back(std::move(c));
      }
    }
    return found;
  }

  void give_back(const std::string& key, ContextPtr c) {
    std::lock_guard guard(mutex_);
    forget_parent_connections();
    auto& list = idle_[key];
    if (list.size() >= kIdlePerTarget || total_ >= kIdleTotal) return;  // c closes on return
    list.push_back(std::move(c));
    ++total_;
  }

 private:
  Pool() : pid_(::getpid()) {}

  // A connection the server closed (or that has unread data, which a clean
  // connection never has) polls readable.
  static bool still_open(redisContext* c) {
    pollfd p{c->fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  // After fork the child must not talk on its parent's sockets: it closes
  // its copies, which leaves the parent's connections open.
  void forget_parent_connections() {
    if (::getpid() == pid_) return;
    idle_.clear();
    total_ = 0;
    pid_ = ::getpid();
  }

  std::mutex mutex_;
  pid_t pid_;
  std::map<std::string, std::vector<ContextPtr>> idle_;
  std::size_t total_ = 0;
};

// One connection, exclusively held; back to the pool when released clean.
class Connection {
 public:
  Connection(const RedisTarget& target, std::string pool_key, ContextPtr c)
      : target_(target), pool_key_(std::move(pool_key)), c_(std::move(c)) {}
  Connection(Connection&&) noexcept = default;
  ~Connection() {
    if (c_ && c_->err == 0 && pending_ == 0) Pool::instance().give_back(pool_key_, std::move(c_));
  }

  bool usable() const { return c_ && c_->err == 0; }
  std::size_t pending() const { return pending_; }

  void append(std::initializer_list<std::string_view> args) { append(std::vector<std::string_view>(args)); }
  void append(const std::vector<std::string_view>& args) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    argv.reserve(args.size());
    lengths.reserve(args.size());
    for (std::string_view a : args) {
      argv.push_back(a.data());
      lengths.push_back(a.size());
    }
    if (redisAppendCommandArgv(c_.get(), static_cast<int>(argv.size()), argv.data(), lengths.data()) != REDIS_OK) {
      throw std::bad_alloc();  // hiredis fails an append only when out of memory
    }
    ++pending_;
  }

  // The next reply, or the failure that ended the connection.
  Result<ReplyPtr> reply() {
    void* raw = nullptr;
    errno = 0;
    const int rc = redisGetReply(c_.get(), &raw);
    const int saved_errno = errno;
    if (rc != REDIS_OK || raw == nullptr) {
      if (c_->err == REDIS_ERR_OOM) throw std::bad_alloc();
      return fail(store_error(target_, context_failure(target_, c_.get(), saved_errno)));
    }
    --pending_;
    return ReplyPtr(static_cast<redisReply*>(raw));
  }

  // One command, one reply.
  Result<ReplyPtr> command(std::initializer_list<std::string_view> args) {
    append(args);
    return reply();
  }

  const RedisTarget& target() const { return target_; }

 private:
  const RedisTarget& target_;
  std::string pool_key_;
  ContextPtr c_;
  std::size_t pending_ = 0;
};

std::string_view reply_text(const redisReply* r) { return std::string_view(r->str, r->len); }

std::string pool_key(const RedisTarget& t) {
  std::string key = t.unix_socket ? "unix:" + t.socket_path : "tcp:" + t.host + ":" + std::to_string(t.port);
  for (const std::string* part : {&t.user, &t.password}) key += "\n" + std::to_string(part->size()) + ":" + *part;
  key += "\n" + std::to_string(t.db) + "\n" + std::to_string(t.connect_timeout_ms) + "\n" +
         std::to_string(t.read_timeout_ms);
  return key;
}

Result<ContextPtr> connect_fresh(const RedisTarget& t) {
  const timeval connect_tv = to_timeval(t.connect_timeout_ms);
  ContextPtr c(t.unix_socket ? redisConnectUnixWithTimeout(t.socket_path.c_str(), connect_tv)
                             : redisConnectWithTimeout(t.host.c_str(), t.port, connect_tv));
  if (!c) throw std::bad_alloc();
  if (c->err != 0) return fail(store_error(t, "cannot connect: " + std::string(c->errstr)));
  if (redisSetTimeout(c.get(), to_timeval(t.read_timeout_ms)) != REDIS_OK) {
    return fail(store_error(t, "cannot set the read timeout: " + std::string(c->errstr)));
  }
  return c;
}

// A pooled connection, or a new one that is authenticated and on its
// database.
Result<Connection> connect(const RedisTarget& t) {
  std::string key = pool_key(t);
  if (ContextPtr idle = Pool::instance().take(key)) return Connection(t, std::move(key), std::move(idle));
  auto fresh = connect_fresh(t);
  if (!fresh) return fail(fresh.error());
  Connection conn(t, std::move(key), std::move(*fresh));
  if (!t.password.empty()) {
    auto r = t.user.empty() ? conn.command({"AUTH", t.password}) : conn.command({"AUTH", t.user, t.password});
    if (!r) return fail(r.error());
    if ((*r)->type == REDIS_REPLY_ERROR) {
      return fail(store_error(t, "authentication failed: " + std::string(reply_text(r->get()))));
    }
  }
  if (t.db != 0) {
    const std::string db = std::to_string(t.db);
    auto r = conn.command({"SELECT", db});
    if (!r) return fail(r.error());
    if ((*r)->type == REDIS_REPLY_ERROR) {
      return fail(store_error(t, "cannot select database " + db + ": " + std::string(reply_text(r->get()))));
    }
  }
  return conn;
}

// ---- Storing -----------------------------------------------------------------------

// Redis refuses expiry times that overflow its millisecond clock; longer
// lives are kept without a native expiry (lookups still apply the metadata's).
constexpr std::uint64_t kMaxNativeTtlSeconds = 100ULL * 366 * 24 * 3600;

std::optional<std::string> native_expiry(std::optional<std::uint64_t> ttl) {
  if (!ttl || *ttl > kMaxNativeTtlSeconds) return std::nullopt;
  // EX 0 is refused; an entry with a time to live of 0 reads as expired at
  // once anyway, and Redis removes it a second later.
  return std::to_string(std::max<std::uint64_t>(*ttl, 1));
}

std::string random_writer_token() {
  std::random_device device;
  std::string token;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(device()));
    token += part;
  }
  return token;
}

// Deletes KEYS[1] only while its value still begins with ARGV[1].
constexpr std::string_view kDeleteIfOurs =
    "if redis.call('GETRANGE', KEYS[1], 0, string.len(ARGV[1]) - 1) == ARGV[1] then "
    "return redis.call('DEL', KEYS[1]) end return 0";

// Commands go out a chunk at a time, so a batch of many large originals
// does not build one huge output buffer.
constexpr std::size_t kChunkBytes = 4 << 20;
constexpr std::size_t kChunkCommands = 512;

class RedisBatch {
 public:
  RedisBatch(const RedisTarget& target, const std::vector<PreparedItem>& items)
      : target_(target), items_(items), writer_(random_writer_token()) {
    heads_.reserve(items.size());
    keys_.reserve(items.size());
    for (const PreparedItem& item : items) {
      heads_.push_back(meta_line(item.meta, writer_) + "\n");
      keys_.push_back(entry_key(item.ns, item.hash));
    }
    state_.assign(items.size(), State::NotSent);
  }
  RedisBatch(const RedisBatch&) = delete;
  RedisBatch& operator=(const RedisBatch&) = delete;
  ~RedisBatch() {
    if (!committed_) roll_back();
  }

  Result<void> run() {
    auto conn = connect(target_);
    if (!conn) return fail(conn.error());
    conn_.emplace(std::move(*conn));
    if (auto r = set_all(/*only_new=*/true); !r) return r;
    if (auto r = set_all(/*only_new=*/false); !r) return r;
    committed_ = true;
    return {};
  }

 private:
  // NotSent; Unknown: sent, no reply yet (nor ever, after a failure);
  // Created: SET NX made the key; Existed: it was there, so it is
  // refreshed; Refreshed: done.
  enum class State : std::uint8_t { NotSent, Unknown, Created, Existed, Refreshed };

  // First pass: SET NX of every item. Second pass: plain SET of the items
  // found there.
  Result<void> set_all(bool only_new) {
    std::vector<std::size_t> chunk;
    std::size_t chunk_bytes = 0;
    std::string value;
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (!only_new && state_[i] != State::Existed) continue;
      value.clear();
      value.append(heads_[i]).append(items_[i].bytes);
      std::vector<std::string_view> args{"SET", keys_[i], value};
      const std::optional<std::string> ex = native_expiry(items_[i].meta.ttl_seconds);
      if (ex) args.insert(args.end(), {"EX", *ex});
      if (only_new) args.push_back("NX");
      conn_->append(args);
      if (only_new) state_[i] = State::Unknown;
      chunk.push_back(i);
      chunk_bytes += value.size();
      if (chunk_bytes >= kChunkBytes || chunk.size() >= kChunkCommands) {
        if (auto r = read_replies(chunk, only_new); !r) return r;
        chunk.clear();
        chunk_bytes = 0;
      }
    }
    return read_replies(chunk, only_new);
  }

  Result<void> read_replies(const std::vector<std::size_t>& chunk, bool only_new) {
    std::optional<ZanthorixError> refused;
    for (std::size_t i : chunk) {
      auto reply = conn_->reply();
      if (!reply) return fail(reply.error());
      const redisReply* r = reply->get();
      if (r->type == REDIS_REPLY_STATUS && reply_text(r) == "OK") {
        state_[i] = only_new ? State::Created : State::Refreshed;
      } else if (only_new && r->type == REDIS_REPLY_NIL) {
        state_[i] = State::Existed;
      } else if (!refused) {
        // Read on: the connection stays in step for the rollback.
        refused = store_error(target_, r->type == REDIS_REPLY_ERROR ? std::string(reply_text(r))
                                                                    : std::string("unexpected reply to SET"));
      }
    }
    if (refused) return fail(std::move(*refused));
    return {};
  }

  // Best effort, never throws: it runs from the destructor.
  void roll_back() noexcept {
    try {
      std::vector<std::size_t> ours;
      for (std::size_t i = 0; i < items_.size(); ++i) {
        if (state_[i] == State::Created || state_[i] == State::Unknown) ours.push_back(i);
      }
      if (ours.empty()) return;
      if (!conn_ || !conn_->usable() || conn_->pending() != 0) {
        conn_.reset();
        auto fresh = connect(target_);
        if (!fresh) return;
        conn_.emplace(std::move(*fresh));
      }
      for (std::size_t i : ours) conn_->append({"EVAL", kDeleteIfOurs, "1", keys_[i], heads_[i]});
      bool scripts_refused = false;
      for (std::size_t n = 0; n < ours.size(); ++n) {
        auto reply = conn_->reply();
        if (!reply) return;
        if ((*reply)->type == REDIS_REPLY_ERROR) scripts_refused = true;
      }
      // A server that runs no scripts (an ACL without EVAL): plain DEL, of
      // the keys the replies show this call created.
      if (scripts_refused) {
        for (std::size_t i : ours) {
          if (state_[i] != State::Created) continue;
          if (!conn_->command({"DEL", keys_[i]})) return;
        }
      }
    } catch (...) {
      // Out of memory while cleaning up: the keys left are whole entries.
    }
  }

  const RedisTarget& target_;
  const std::vector<PreparedItem>& items_;
  const std::string writer_;
  std::vector<std::string> heads_;  // each item's metadata line and newline
  std::vector<std::string> keys_;
  std::vector<State> state_;
  std::optional<Connection> conn_;
  bool committed_ = false;
};

// ---- The backend ---------------------------------------------------------------

class RedisBackend final : public StoreBackend {
 public:
  explicit RedisBackend(RedisTarget target) : target_(std::move(target)) {}

  Result<void> store_batch(const std::vector<PreparedItem>& items) override {
    if (items.empty()) return {};
    SigpipeBlock quiet;
    RedisBatch batch(target_, items);
    return batch.run();
  }

  LookupResult retrieve(std::string_view hash, std::string_view ns) const override {
    LookupResult not_found{LookupStatus::NotFound, {}, {}};
    if (!is_hex_digest(hash)) return not_found;
    SigpipeBlock quiet;
    auto conn = connect(target_);
    if (!conn) return {LookupStatus::NotFound, {}, conn.error().message};
    auto reply = conn->command({"GET", entry_key(ns, hash)});
    if (!reply) return {LookupStatus::NotFound, {}, reply.error().message};
    const redisReply* r = reply->get();
    if (r->type == REDIS_REPLY_ERROR && !reply_text(r).starts_with("WRONGTYPE")) {
      return {LookupStatus::NotFound, {}, store_error(target_, reply_text(r)).message};
    }
    if (r->type != REDIS_REPLY_STRING) return not_found;
    auto decoded = decode_value(reply_text(r));
    if (!decoded) return not_found;
    if (is_expired(decoded->meta)) return {LookupStatus::Expired, {}, {}};
    if (decoded->payload.size() != decoded->meta.bytes || hex_sha256(decoded->payload) != hash) return not_found;
    return {LookupStatus::Found, std::string(decoded->payload), {}};
  }

  // SCAN with a pattern of the namespace and the prefix. SCAN walks the
  // whole key space, a step of kScanCount keys at a time, and may return a
  // key twice: the hashes are sorted and made unique at the end.
  std::vector<std::string> hashes_with_prefix(std::string_view prefix, std::string_view ns) const override {
    std::vector<std::string> hashes;
    SigpipeBlock quiet;
    auto conn = connect(target_);
    if (!conn) return hashes;
    const std::string pattern = std::string(kRedisKeyPrefix) + glob_escape(ns) + ":" + glob_escape(prefix) + "*";
    std::string cursor = "0";
    do {
      auto reply = conn->command({"SCAN", cursor, "MATCH", pattern, "COUNT", kScanCount});
      if (!reply) return {};
      const redisReply* r = reply->get();
      if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 || r->element[0]->type != REDIS_REPLY_STRING ||
          r->element[1]->type != REDIS_REPLY_ARRAY) {
        return {};
      }
      cursor.assign(reply_text(r->element[0]));
      const redisReply* keys = r->element[1];
      for (std::size_t i = 0; i < keys->elements; ++i) {
        if (keys->element[i]->type != REDIS_REPLY_STRING) continue;
        const std::string_view key = reply_text(keys->element[i]);
        if (namespace_of_key(key) != std::optional<std::string_view>(ns)) continue;
        std::string_view hash = key.substr(key.size() - kHashLength);
        if (hash.starts_with(prefix)) hashes.emplace_back(hash);
      }
    } while (cursor != "0");
    std::ranges::sort(hashes);
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
    return hashes;
  }

 private:
  RedisTarget target_;
};

// ---- Housekeeping ----------------------------------------------------------------

// How much of each value is read for its metadata line.
constexpr std::string_view kMetaReadEnd = "1023";

class UsageCounter {
 public:
  UsageCounter(std::optional<std::string_view> ns, std::uint64_t now) : only_(ns), now_(now) {}

  // Counts the keys of one SCAN step, each once however often SCAN returns it.
  Result<void> count(Connection& conn, const redisReply* keys) {
    std::vector<std::pair<std::string, std::string>> fresh;  // (key, namespace)
    for (std::size_t i = 0; i < keys->elements; ++i) {
      const std::string_view key = reply_text(keys->element[i]);
      auto ns = namespace_of_key(key);
      if (!ns || (only_ && *ns != *only_)) continue;
      if (!seen_.insert(std::hash<std::string_view>()(key)).second) continue;
      fresh.emplace_back(std::string(key), std::string(*ns));
    }
    for (const auto& [key, ns] : fresh) {
      conn.append({"GETRANGE", key, "0", kMetaReadEnd});
      conn.append({"STRLEN", key});
    }
    for (const auto& [key, ns] : fresh) {
      auto head = conn.reply();
      if (!head) return fail(head.error());
      auto length = conn.reply();
      if (!length) return fail(length.error());
      NamespaceUsage& usage = usage_of(ns);
      const std::uint64_t size = (*length)->type == REDIS_REPLY_INTEGER && (*length)->integer > 0
                                     ? static_cast<std::uint64_t>((*length)->integer)
                                     : 0;
      const bool is_string = (*head)->type == REDIS_REPLY_STRING;
      auto decoded = is_string ? decode_value(reply_text(head->get())) : std::nullopt;
      if (!decoded) {
        ++usage.debris;
        usage.debris_bytes += size;
        continue;
      }
      ++usage.entries;
      usage.bytes += decoded->meta.bytes;
      if (is_expired(decoded->meta, now_)) ++usage.expired;
    }
    return {};
  }

  std::vector<NamespaceUsage> result() && {
    std::vector<NamespaceUsage> out;
    for (auto& [name, usage] : by_namespace_) out.push_back(std::move(usage));
    return out;
  }

 private:
  NamespaceUsage& usage_of(const std::string& ns) {
    auto [it, inserted] = by_namespace_.try_emplace(ns);
    if (inserted) it->second.namespace_ = ns;
    return it->second;
  }

  std::optional<std::string_view> only_;
  std::uint64_t now_;
  std::unordered_set<std::size_t> seen_;
  std::map<std::string, NamespaceUsage> by_namespace_;
};

}  // namespace

bool redis_supported() { return true; }

Result<std::unique_ptr<StoreBackend>> open_redis_backend(std::string_view url) {
  auto target = parse_redis_url(url);
  if (!target) return fail(target.error());
  return std::unique_ptr<StoreBackend>(std::make_unique<RedisBackend>(std::move(*target)));
}

Result<std::vector<NamespaceUsage>> redis_store_usage(std::string_view url, std::optional<std::string_view> ns,
                                                      std::uint64_t now_unix) {
  auto target = parse_redis_url(url);
  if (!target) return fail(target.error());
  if (ns && !is_valid_namespace(*ns)) {
    return fail(ZanthorixError::invalid_input("invalid retrieval namespace: " + zx::quoted(*ns)));
  }
  SigpipeBlock quiet;
  auto conn = connect(*target);
  if (!conn) return fail(conn.error());
  const std::string pattern = std::string(kRedisKeyPrefix) + (ns ? glob_escape(*ns) + ":" : std::string()) + "*";
  UsageCounter counter(ns, now_unix);
  std::string cursor = "0";
  do {
    auto reply = conn->command({"SCAN", cursor, "MATCH", pattern, "COUNT", kScanCount});
    if (!reply) return fail(reply.error());
    const redisReply* r = reply->get();
    if (r->type == REDIS_REPLY_ERROR) return fail(store_error(*target, reply_text(r)));
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 || r->element[0]->type != REDIS_REPLY_STRING ||
        r->element[1]->type != REDIS_REPLY_ARRAY) {
      return fail(store_error(*target, "unexpected reply to SCAN"));
    }
    cursor.assign(reply_text(r->element[0]));
    if (auto counted = counter.count(*conn, r->element[1]); !counted) return fail(counted.error());
  } while (cursor != "0");
  return std::move(counter).result();
}

#endif  // ZX_HAVE_HIREDIS

}  // namespace zx
