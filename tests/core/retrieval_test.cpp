#include "zanthorix/retrieval.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "zanthorix/redis_store.h"
#include "zanthorix/sha256.h"

namespace fs = std::filesystem;

// Counts the fsync(2) calls on regular files (the staged entry files), then
// lets them through.
namespace {
int g_file_fsyncs = 0;
}  // namespace

extern "C" int fsync(int fd) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ++g_file_fsyncs;
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace zx {
namespace {

// ---- A StoreEnv that fails, stops or throws at a chosen step ---------------------------
//
// Every call but close counts as one step. At step `fault_at`:
//   Fail   that one call fails with EIO, later ones work (a failing disk);
//   Crash  that call and every later one fail without touching the disk, as
//          if the process had died there (closing still releases descriptors);
//   Throw  that call throws std::bad_alloc (running out of memory).
// `refuse` can fail chosen calls by name with a chosen errno.
class FaultEnv final : public StoreEnv {
 public:
  enum class Mode { None, Fail, Crash, Throw };

  FaultEnv() = default;
  FaultEnv(Mode mode, int fault_at) : mode_(mode), fault_at_(fault_at) {}

  int steps() const { return steps_; }
  bool fault_hit() const { return steps_ > fault_at_ && mode_ != Mode::None; }
  // (operation, name) -> errno to fail with, or 0 to let it through.
  std::function<int(std::string_view op, std::string_view name)> refuse;

  Result<int> open_root(const fs::path& root, bool create) override {
    if (auto r = step("open_root", root.string()); !r) return fail(r.error());
    return real().open_root(root, create);
  }
  Result<int> open_dir(int dir, std::string_view name) override {
    if (auto r = step("open_dir", name); !r) return fail(r.error());
    return real().open_dir(dir, name);
  }
  Result<void> make_dir(int dir, std::string_view name) override {
    if (auto r = step("make_dir", name); !r) return r;
    return real().make_dir(dir, name);
  }
  Result<int> open_file(int dir, std::string_view name, OpenMode mode) override {
    const char* op = mode == OpenMode::Read ? "open_read" : mode == OpenMode::CreateNew ? "create" : "open_lock";
    if (auto r = step(op, name); !r) return fail(r.error());
    return real().open_file(dir, name, mode);
  }
  Result<void> write(int fd, std::string_view bytes) override {
    if (auto r = step("write", {}); !r) return r;
    return real().write(fd, bytes);
  }
  Result<std::string> read_all(int fd) override {
    if (auto r = step("read_all", {}); !r) return fail(r.error());
    return real().read_all(fd);
  }
  Result<FileInfo> stat(int fd) override {
    if (auto r = step("stat", {}); !r) return fail(r.error());
    return real().stat(fd);
  }
  Result<void> sync(int fd) override {
    if (auto r = step("sync", {}); !r) return r;
    return real().sync(fd);
  }
  Result<void> close(int fd) override {
    auto r = step("close", {}, /*may_throw=*/false);
    auto closed = real().close(fd);
    return r ? closed : r;
  }
  Result<bool> try_lock(int fd, bool shared) override {
    if (auto r = step("try_lock", {}); !r) return fail(r.error());
    return real().try_lock(fd, shared);
  }
  Result<void> rename(int dir, std::string_view from, std::string_view to) override {
    if (auto r = step("rename", to); !r) return r;
    return real().rename(dir, from, to);
  }
  Result<void> remove(int dir, std::string_view name) override {
    if (auto r = step("remove", name); !r) return r;
    return real().remove(dir, name);
  }
  Result<FileInfo> stat_at(int dir, std::string_view name) override {
    if (auto r = step("stat_at", name); !r) return fail(r.error());
    return real().stat_at(dir, name);
  }
  Result<std::vector<std::string>> list(int dir) override {
    if (auto r = step("list", {}); !r) return fail(r.error());
    return real().list(dir);
  }

 private:
  Result<void> step(std::string_view op, std::string_view name, bool may_throw = true) {
    const int n = steps_++;
    if (crashed_) return fail(ZanthorixError::io(EIO));
    if (refuse) {
      if (int err = refuse(op, name); err != 0) return fail(ZanthorixError::io(err));
    }
    if (n != fault_at_) return {};
    switch (mode_) {
      case Mode::None: return {};
      case Mode::Fail: return fail(ZanthorixError::io(EIO));
      case Mode::Crash: crashed_ = true; return fail(ZanthorixError::io(EIO));
      case Mode::Throw:
        if (may_throw) throw std::bad_alloc();
        return {};
    }
    return {};
  }

  Mode mode_ = Mode::None;
  int fault_at_ = -1;
  int steps_ = 0;
  bool crashed_ = false;
};

const std::string kHex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kSecret = "token AKIAABCDEFGHIJKLMNOP here";

// ---- References ------------------------------------------------------------------

TEST(RetrievalReference, ParsesEveryFormAndReportsTheFirstProblem) {
  std::string upper = kHex64;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string text;
    std::string hash_or_error;  // the lower-case hash, or the error message
    std::optional<std::string> ns = std::nullopt;
  };
  const Case cases[] = {
      // Raw hashes.
      {upper, kHex64},
      {" \t\n" + kHex64 + "\u3000", kHex64},  // trimmed of Unicode white space
      {kHex64.substr(0, 63), "\"" + kHex64.substr(0, 63) + "\" is not a valid SHA-256 hex hash"},
      {kHex64 + "a", "\"" + kHex64 + "a\" is not a valid SHA-256 hex hash"},
      {"g" + kHex64.substr(1), "\"g" + kHex64.substr(1) + "\" is not a valid SHA-256 hex hash"},
      {"", "\"\" is not a valid SHA-256 hex hash"},
      {"  \n ", "\"\" is not a valid SHA-256 hex hash"},
      {"hash=" + kHex64, "\"hash=" + kHex64 + "\" is not a valid SHA-256 hex hash"},  // no tag: a raw hash
      // JSON markers, wrapped and bare.
      {R"({"$zx_ref":{"hash":")" + upper + R"(","alg":"sha256","namespace":"default"}})", kHex64, "default"},
      {R"( {"hash":")" + upper + R"(","namespace":"default"} )", kHex64, "default"},
      {R"({"$zx_ref":{"hash":")" + kHex64 + R"(","alg":1,"namespace":null}})", kHex64},
      {R"({"$zx_ref":{"hash":12}})", "retrieval JSON marker has no string hash field"},
      {R"({"$zx_ref":5,"hash":")" + kHex64 + R"("})", "retrieval JSON marker has no string hash field"},
      {R"({"$zx_ref":{}} trailing)", "invalid retrieval JSON marker: trailing characters at line 1 column 16"},
      {R"({"hash":")" + kHex64 + R"(","alg":"SHA256"})",
       "unsupported retrieval hash algorithm \"SHA256\"; expected \"sha256\""},
      {R"({"hash":")" + kHex64 + R"(","namespace":"a/b"})", "invalid retrieval namespace: \"a/b\""},
      // Text markers.
      {"[zanthorix:retrieve hash=" + kHex64 + "]", kHex64},
      {"namespace=team-a [zanthorix:retrieve hash=" + upper + " alg=sha256]", kHex64, "team-a"},
      {"see xhash=" + kHex64 + " zanthorix:retrieve", kHex64},  // the needle is not anchored
      {"[zanthorix:retrieve alg=sha256]", "retrieval marker has no hash=<hex> field"},
      {"[zanthorix:retrieve hash=zz alg=md5]", "unsupported retrieval hash algorithm \"md5\"; expected \"sha256\""},
      {"[zanthorix:retrieve hash= ]", "\"\" is not a valid SHA-256 hex hash"},
      {"[zanthorix:retrieve hash=" + kHex64 + " namespace=../x]", "invalid retrieval namespace: \"../x\""},
      {"[zanthorix:retrieve hash=" + kHex64 + " namespace=.]", "invalid retrieval namespace: \".\""},
      {"[zanthorix:retrieve hash=" + kHex64 + " namespace=]", "invalid retrieval namespace: \"\""},
      {"[zanthorix:retrieve hash=" + kHex64 + " namespace=a\tb]", kHex64, "a"},
  };
  for (const Case& c : cases) {
    auto ref = parse_retrieval_reference(c.text);
    if (ref) {
      EXPECT_EQ(ref->hash, c.hash_or_error) << c.text;
      EXPECT_EQ(ref->namespace_, c.ns) << c.text;
    } else {
      EXPECT_EQ(ref.error().kind, ErrorKind::InvalidInput) << c.text;
      EXPECT_EQ(ref.error().message, c.hash_or_error) << c.text;
    }
  }
}

TEST(RetrievalReference, QuotesOffendingTextsInMessages) {
  auto ref = validate_reference(kHex64, "sha\"256\n", std::nullopt);
  ASSERT_FALSE(ref);
  EXPECT_EQ(ref.error().message, "unsupported retrieval hash algorithm \"sha\\\"256\\n\"; expected \"sha256\"");
  ref = validate_reference(kHex64, "sha256", std::string_view("a\\b"));
  ASSERT_FALSE(ref);
  EXPECT_EQ(ref.error().message, "invalid retrieval namespace: \"a\\\\b\"");
}

TEST(RetrievalReference, NamespaceRule) {
  for (std::string_view ok : {"default", "a b", "v1.2", "..x", "équipe", ".a", "a.."}) {
    EXPECT_TRUE(is_valid_namespace(ok)) << ok;
  }
  for (std::string_view bad :
       std::initializer_list<std::string_view>{"", ".", "..", "a/b", "/", "a\\b", std::string_view("..\0", 3)}) {
    EXPECT_FALSE(is_valid_namespace(bad)) << bad;
  }
}

// ---- Metadata and expiry -----------------------------------------------------------

TEST(EntryMetaText, IsFiveLinesOfPrettyJson) {
  EXPECT_EQ(encode_entry_meta({1700000000, 604800, 42}),
            "{\n  \"stored_at_unix\": 1700000000,\n  \"ttl_seconds\": 604800,\n  \"bytes\": 42\n}");
  EXPECT_EQ(encode_entry_meta({5, std::nullopt, 0}),
            "{\n  \"stored_at_unix\": 5,\n  \"ttl_seconds\": null,\n  \"bytes\": 0\n}");
}

TEST(EntryMetaText, ParsesLenientlyButNeedsTheRequiredKeys) {
  auto meta = parse_entry_meta(R"({"bytes":3,"extra":[1],"stored_at_unix":9})");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->stored_at_unix, 9u);
  EXPECT_EQ(meta->bytes, 3u);
  EXPECT_FALSE(meta->ttl_seconds);
  EXPECT_EQ(parse_entry_meta(R"({"stored_at_unix":9,"ttl_seconds":7,"bytes":3})")->ttl_seconds, 7u);
  for (const char* bad :
       {R"({"bytes":3})", R"({"stored_at_unix":9})", R"({"stored_at_unix":-1,"bytes":3})",
        R"({"stored_at_unix":9,"bytes":"3"})", R"({"stored_at_unix":9,"bytes":3,"ttl_seconds":"x"})", "[]", "{", ""}) {
    EXPECT_FALSE(parse_entry_meta(bad)) << bad;
  }
}

TEST(EntryMetaExpiry, ExpiresWhenTheAgeReachesTheTimeToLive) {
  EXPECT_FALSE(is_expired({100, std::nullopt, 1}, 1u << 30));
  EXPECT_TRUE(is_expired({100, 0, 1}, 100));
  EXPECT_FALSE(is_expired({100, 60, 1}, 159));
  EXPECT_TRUE(is_expired({100, 60, 1}, 160));
  EXPECT_FALSE(is_expired({100, 60, 1}, 50));  // a clock behind the entry counts as age 0
}

// ---- Opening and the default root --------------------------------------------------

TEST(RetrievalStoreOpen, ChecksTheAlgorithmFirstThenTheBackend) {
  auto e = RetrievalStore::open("nope", "SHA256", std::nullopt);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, ErrorKind::Config);
  EXPECT_EQ(e.error().message,
            "retrieval hash_algorithm \"SHA256\" is not implemented yet in v0.2; only \"sha256\" is supported");
  e = RetrievalStore::open("Memory", "sha256", std::nullopt);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message,
            "unknown retrieval backend \"Memory\"; expected \"memory\" or \"filesystem\" "
            "(\"sqlite\" is a documented v0.2 scope cut)");
  e = RetrievalStore::open("sqlite", "sha256", std::nullopt);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message,
            "retrieval backend \"sqlite\" is not implemented yet in v0.2; use \"memory\" or \"filesystem\"");
  EXPECT_TRUE(RetrievalStore::open("memory", "sha256", std::nullopt)->is_memory());
  EXPECT_EQ(RetrievalStore::open("filesystem", "sha256", std::string("/x/y"))->root(), fs::path("/x/y"));
}

class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::string> names) : names_(std::move(names)) {
    for (const auto& n : names_) {
      const char* v = std::getenv(n.c_str());
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~ScopedEnv() {
    for (std::size_t i = 0; i < names_.size(); ++i) set(names_[i], saved_[i]);
  }
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::optional<std::string>> saved_;
};

TEST(RetrievalStoreOpen, DefaultRootFollowsTheEnvironment) {
  ScopedEnv guard({"XDG_DATA_HOME", "HOME", "USERPROFILE", kStoreEnvironmentVariable});
  ::unsetenv(kStoreEnvironmentVariable);
  using O = std::optional<std::string>;
  struct Case {
    O xdg, home, profile;
    std::string root;
  };
  const Case cases[] = {
      {"/data", "/home/u", "C:/u", "/data/zanthorix/retrieve"},
      {"", "/home/u", std::nullopt, "zanthorix/retrieve"},
      {std::nullopt, "/home/u", "C:/u", "/home/u/.local/share/zanthorix/retrieve"},
      {std::nullopt, "", "C:/u", ".local/share/zanthorix/retrieve"},  // set but empty: still HOME
      {std::nullopt, std::nullopt, "C:/u", "C:/u/.local/share/zanthorix/retrieve"},
      {std::nullopt, std::nullopt, std::nullopt, "./.local/share/zanthorix/retrieve"},
  };
  for (const Case& c : cases) {
    ScopedEnv::set("XDG_DATA_HOME", c.xdg);
    ScopedEnv::set("HOME", c.home);
    ScopedEnv::set("USERPROFILE", c.profile);
    EXPECT_EQ(default_store_path(), fs::path(c.root));
    EXPECT_EQ(RetrievalStore::open("filesystem", "sha256", std::nullopt)->root(), fs::path(c.root));
  }
}

TEST(RetrievalStoreOpen, ARedisUrlInPlaceOfTheRootSelectsRedis) {
  ScopedEnv guard({kStoreEnvironmentVariable, "XDG_DATA_HOME"});
  ::setenv("XDG_DATA_HOME", "/data", 1);
  const std::optional<std::string> url("redis://127.0.0.1:1/0");
  if (redis_supported()) {
    EXPECT_TRUE(RetrievalStore::open("filesystem", "sha256", url)->is_redis());
    EXPECT_TRUE(RetrievalStore::open("filesystem", "sha256", std::string("unix:///x.sock?db=2"))->is_redis());
    ::setenv(kStoreEnvironmentVariable, "REDIS://localhost", 1);
    EXPECT_TRUE(RetrievalStore::open("filesystem", "sha256", std::nullopt)->is_redis());
  }
  ::setenv(kStoreEnvironmentVariable, "/elsewhere", 1);
  EXPECT_EQ(RetrievalStore::open("filesystem", "sha256", std::nullopt)->root(), fs::path("/elsewhere"));
  ::setenv(kStoreEnvironmentVariable, "", 1);  // empty: as if unset
  EXPECT_EQ(RetrievalStore::open("filesystem", "sha256", std::nullopt)->root(), fs::path("/data/zanthorix/retrieve"));
  EXPECT_TRUE(RetrievalStore::open("memory", "sha256", url)->is_memory());  // the memory backend ignores it

  auto bad = RetrievalStore::open("filesystem", "sha256", std::string("redis://alice:pw%41@h:99999/0"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::Config);
  EXPECT_EQ(bad.error().message,
            "invalid Redis store URL \"redis://alice:***@h:99999/0\": the port must be 1 to 65535");
  EXPECT_EQ(redacted_redis_location("redis://:pw@h/0?read_timeout=1"), "redis://:***@h/0");
}

// ---- The memory backend ------------------------------------------------------------

TEST(MemoryStore, StoresLooksUpAndKeepsStoresApart) {
  RetrievalStore a = RetrievalStore::memory();
  RetrievalStore b = RetrievalStore::memory();
  auto marker = a.store("{\"id\":1}", "ns", 60);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->hash, hex_sha256("{\"id\":1}"));
  EXPECT_EQ(marker->alg, "sha256");
  EXPECT_EQ(marker->namespace_, "ns");
  EXPECT_EQ(marker->ttl_seconds, 60u);
  EXPECT_EQ(marker->bytes, 8u);

  EXPECT_EQ(a.retrieve(marker->hash, "ns").status, LookupStatus::Found);
  EXPECT_EQ(a.retrieve(marker->hash, "ns").bytes, "{\"id\":1}");
  EXPECT_EQ(a.retrieve(marker->hash, "other").status, LookupStatus::NotFound);
  EXPECT_EQ(b.retrieve(marker->hash, "ns").status, LookupStatus::NotFound);

  ASSERT_TRUE(a.store("{\"id\":1}", "ns", 0));  // re-storing replaces the entry
  EXPECT_EQ(a.retrieve(marker->hash, "ns").status, LookupStatus::Expired);
}

TEST(MemoryStore, AdmissionRefusesSecretsAndBadNamespacesBeforeStoring) {
  RetrievalStore store = RetrievalStore::memory();
  std::vector<StoreItem> items = {
      {"one", "ns", std::nullopt}, {"two", "ns", std::nullopt}, {kSecret, "ns", std::nullopt}};
  auto r = store.store_batch(items);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Safety);
  EXPECT_EQ(r.error().message, "refusing to persist bytes that match a secret-redaction pattern");
  EXPECT_EQ(store.retrieve(hex_sha256("one"), "ns").status, LookupStatus::NotFound);

  auto bad = store.store("x", "..", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(bad.error().message, "invalid retrieval namespace: \"..\"");
}

// ---- The filesystem backend ----------------------------------------------------------

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

std::set<std::string> files_under(const fs::path& root) {
  std::set<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out.insert(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
  }
  return out;
}

class FileStore : public ::testing::Test {
 protected:
  testing::TempDir tmp_{"zx-retrieval"};
  fs::path root_ = tmp_.path() / "store";
  RetrievalStore store_ = RetrievalStore::filesystem(root_);
};

TEST_F(FileStore, LaysOutEntriesAsPayloadAndMetadataFiles) {
  const std::string payload = "{\"id\":7,\"msg\":\"hello\"}";
  const std::uint64_t before = unix_now();
  auto marker = store_.store(payload, "team a", 3600);
  ASSERT_TRUE(marker) << marker.error().message;
  const std::string h = hex_sha256(payload);
  EXPECT_EQ(marker->hash, h);

  EXPECT_EQ(files_under(root_), (std::set<std::string>{".zanthorix.lock", "team a/", "team a/" + h + ".bin",
                                                       "team a/" + h + ".meta.json"}));
  EXPECT_EQ(read_file(root_ / ".zanthorix.lock"), "");
  EXPECT_EQ(read_file(root_ / "team a" / (h + ".bin")), payload);
  auto meta = parse_entry_meta(read_file(root_ / "team a" / (h + ".meta.json")));
  ASSERT_TRUE(meta);
  EXPECT_GE(meta->stored_at_unix, before);
  EXPECT_LE(meta->stored_at_unix, unix_now());
  EXPECT_EQ(read_file(root_ / "team a" / (h + ".meta.json")), encode_entry_meta(*meta));
  EXPECT_EQ(meta->ttl_seconds, 3600u);
  EXPECT_EQ(meta->bytes, payload.size());

  auto found = store_.retrieve(h, "team a");
  EXPECT_EQ(found.status, LookupStatus::Found);
  EXPECT_EQ(found.bytes, payload);
}

TEST_F(FileStore, StoringAgainRefreshesTheEntryInPlace) {
  ASSERT_TRUE(store_.store("payload", "ns", 5));
  const fs::path meta = root_ / "ns" / (hex_sha256("payload") + ".meta.json");
  write_file(meta, encode_entry_meta({10, 5, 7}));  // an old, expired entry
  EXPECT_EQ(store_.retrieve(hex_sha256("payload"), "ns").status, LookupStatus::Expired);

  auto again = store_.store("payload", "ns", std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->hash, hex_sha256("payload"));
  auto refreshed = parse_entry_meta(read_file(meta));
  EXPECT_GE(refreshed->stored_at_unix, unix_now() - 5);
  EXPECT_FALSE(refreshed->ttl_seconds);
  EXPECT_EQ(store_.retrieve(hex_sha256("payload"), "ns").status, LookupStatus::Found);
  EXPECT_EQ(files_under(root_ / "ns").size(), 2u);  // one pair of files, no sidecars left
}

TEST_F(FileStore, ExpiryAndMissingTimeToLive) {
  ASSERT_TRUE(store_.store("gone", "ns", 0));
  ASSERT_TRUE(store_.store("kept", "ns", std::nullopt));
  EXPECT_EQ(store_.retrieve(hex_sha256("gone"), "ns").status, LookupStatus::Expired);
  EXPECT_EQ(store_.retrieve(hex_sha256("kept"), "ns").status, LookupStatus::Found);
  EXPECT_TRUE(fs::exists(root_ / "ns" / (hex_sha256("gone") + ".bin")));  // expired entries are not deleted
}

TEST_F(FileStore, BatchWithASecretThirdItemStoresNothing) {
  std::vector<StoreItem> items = {{"first", "ns", 60}, {"second", "ns", 60}, {kSecret, "ns", 60}};
  auto r = store_.store_batch(items);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Safety);
  EXPECT_FALSE(fs::exists(root_));
}

// A large batch, with every staged file flushed on its own before it is
// published.
TEST_F(FileStore, LargeBatchStoresEveryItem) {
  std::vector<std::string> payloads;
  for (int i = 0; i < 70; ++i) payloads.push_back("{\"n\":" + std::to_string(i) + "}");
  payloads.push_back(payloads[3]);  // the same bytes twice in one batch
  std::vector<StoreItem> items;
  for (const auto& p : payloads) items.push_back({p, "bulk", std::nullopt});
  const int fsyncs_before = g_file_fsyncs;
  auto markers = store_.store_batch(items);
  ASSERT_TRUE(markers) << markers.error().message;
  EXPECT_EQ(g_file_fsyncs - fsyncs_before, static_cast<int>(2 * items.size()));
  ASSERT_EQ(markers->size(), payloads.size());
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ((*markers)[i].hash, hex_sha256(payloads[i]));
    EXPECT_EQ(store_.retrieve((*markers)[i].hash, "bulk").bytes, payloads[i]);
  }
  EXPECT_EQ(files_under(root_ / "bulk").size(), 140u);
}

TEST_F(FileStore, LookupsNeverCreateAMissingRoot) {
  EXPECT_EQ(store_.retrieve(kHex64, "ns").status, LookupStatus::NotFound);
  EXPECT_FALSE(fs::exists(root_));

  fs::create_directory(root_);
  EXPECT_EQ(store_.retrieve(kHex64, "ns").status, LookupStatus::NotFound);
  EXPECT_EQ(files_under(root_), std::set<std::string>{".zanthorix.lock"});
}

TEST_F(FileStore, NoNamespaceOrHashReachesOutsideTheRoot) {
  // A well-formed entry just outside the root, where ".." would lead.
  fs::create_directories(root_);
  const std::string h = hex_sha256("outside");
  write_file(tmp_.path() / (h + ".bin"), "outside");
  write_file(tmp_.path() / (h + ".meta.json"), encode_entry_meta({unix_now(), std::nullopt, 7}));
  fs::create_directories(root_ / "ns");
  write_file(root_ / "ns" / "x.bin", "x");
  write_file(root_ / "ns" / "x.meta.json", encode_entry_meta({unix_now(), std::nullopt, 1}));
  // The hash's format is not checked, but the payload must hash to it.
  EXPECT_EQ(store_.retrieve("x", "ns").status, LookupStatus::NotFound);

  EXPECT_EQ(store_.retrieve(h, "..").status, LookupStatus::NotFound);
  EXPECT_EQ(store_.retrieve(h, std::string_view("..\0", 3)).status, LookupStatus::NotFound);
  EXPECT_EQ(store_.retrieve("../" + h, ".").status, LookupStatus::NotFound);
  EXPECT_EQ(store_.retrieve("../../" + h, "ns").status, LookupStatus::NotFound);
  EXPECT_EQ(store_.retrieve("x", "ns/../ns").status, LookupStatus::NotFound);

  // Nothing is looked up before validation: a missing root stays missing.
  RetrievalStore elsewhere = RetrievalStore::filesystem(tmp_.path() / "missing");
  EXPECT_EQ(elsewhere.retrieve(h, "..").status, LookupStatus::NotFound);
  EXPECT_FALSE(fs::exists(tmp_.path() / "missing"));

  for (std::string_view ns :
       std::initializer_list<std::string_view>{"..", ".", "a/b", "a\\b", std::string_view("..\0", 3)}) {
    auto r = store_.store("payload", ns, std::nullopt);
    ASSERT_FALSE(r) << ns;
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
  }
  EXPECT_FALSE(fs::exists(tmp_.path() / (hex_sha256("payload") + ".bin")));
}

TEST_F(FileStore, HalfEntriesReadAsMissingAndTheNextStoreHealsThem) {
  const std::string a = "{\"a\":1}", b = "{\"b\":2}";
  ASSERT_TRUE(store_.store(a, "ns", std::nullopt));
  ASSERT_TRUE(store_.store(b, "ns", std::nullopt));
  fs::remove(root_ / "ns" / (hex_sha256(a) + ".bin"));                                // payload lost
  write_file(root_ / "ns" / (hex_sha256(b) + ".meta.json"), "{\"stored_at_unix\":");  // torn metadata
  EXPECT_EQ(store_.retrieve(hex_sha256(a), "ns").status, LookupStatus::NotFound);
  EXPECT_EQ(store_.retrieve(hex_sha256(b), "ns").status, LookupStatus::NotFound);

  ASSERT_TRUE(store_.store(a, "ns", std::nullopt));
  ASSERT_TRUE(store_.store(b, "ns", std::nullopt));
  EXPECT_EQ(store_.retrieve(hex_sha256(a), "ns").bytes, a);
  EXPECT_EQ(store_.retrieve(hex_sha256(b), "ns").bytes, b);
}

TEST_F(FileStore, UnwritableRootFailsWithAnIoError) {
  fs::create_directories(tmp_.path());
  write_file(tmp_.path() / "file", "not a directory");
  RetrievalStore blocked = RetrievalStore::filesystem(tmp_.path() / "file" / "store");
  auto r = blocked.store("payload", "ns", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
  EXPECT_NE(r.error().os_errno, 0);
  EXPECT_EQ(blocked.retrieve(hex_sha256("payload"), "ns").status, LookupStatus::NotFound);
}

// ---- Failures while publishing -------------------------------------------------------

// A FaultEnv that refuses the renames onto names ending in `suffix`.
void refuse_renames_onto(FaultEnv& env, std::string suffix, int* refused) {
  env.refuse = [suffix = std::move(suffix), refused](std::string_view op, std::string_view name) {
    if (op != "rename" || !name.ends_with(suffix)) return 0;
    ++*refused;
    return EIO;
  };
}

TEST_F(FileStore, FailedPublishRollsBackEntriesTheBatchCreated) {
  ASSERT_TRUE(store_.store("existing", "ns", 60));
  const std::string existing_meta = read_file(root_ / "ns" / (hex_sha256("existing") + ".meta.json"));

  for (std::size_t items : {3u, 70u}) {  // a small and a large batch
    std::vector<std::string> payloads = {"new-1", "existing"};
    for (std::size_t i = 2; i < items; ++i) payloads.push_back("new-" + std::to_string(i));
    std::vector<StoreItem> batch;
    for (const auto& p : payloads) batch.push_back({p, "ns", std::nullopt});
    FaultEnv env;
    int refused = 0;
    refuse_renames_onto(env, hex_sha256(payloads.back()) + ".bin", &refused);  // the last item fails to publish
    auto r = RetrievalStore::filesystem(root_, env).store_batch(batch);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Io);
    EXPECT_EQ(r.error().message, std::strerror(EIO));
    EXPECT_EQ(refused, 1);

    // Only the entry that existed before is left, valid, and no staging file
    // remains.
    std::set<std::string> expected = {hex_sha256("existing") + ".bin", hex_sha256("existing") + ".meta.json"};
    EXPECT_EQ(files_under(root_ / "ns"), expected);
    EXPECT_EQ(store_.retrieve(hex_sha256("existing"), "ns").bytes, "existing");
    EXPECT_EQ(parse_entry_meta(read_file(root_ / "ns" / (hex_sha256("existing") + ".meta.json")))->bytes,
              parse_entry_meta(existing_meta)->bytes);
  }
}

TEST_F(FileStore, FailedMetadataPublishOfANewEntryRemovesItsPayload) {
  FaultEnv env;
  int refused = 0;
  refuse_renames_onto(env, hex_sha256("fresh") + ".meta.json", &refused);
  auto r = RetrievalStore::filesystem(root_, env).store("fresh", "ns", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(refused, 1);
  EXPECT_TRUE(files_under(root_ / "ns").empty());
}

// A re-store replaces each file by one rename onto its name: when that
// rename fails, the old file is still there under its name, untouched, and
// nothing else is left behind (no backup to restore).
TEST_F(FileStore, ReplacingAFileNeverLeavesItsNameMissing) {
  ASSERT_TRUE(store_.store("kept", "ns", std::nullopt));
  const std::string h = hex_sha256("kept");
  for (const std::string& name : {h + ".bin", h + ".meta.json"}) {
    const std::string before = read_file(root_ / "ns" / name);
    FaultEnv env;
    int refused = 0;
    refuse_renames_onto(env, name, &refused);
    ASSERT_FALSE(RetrievalStore::filesystem(root_, env).store("kept", "ns", 60));
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(read_file(root_ / "ns" / name), before);
    EXPECT_EQ(store_.retrieve(h, "ns").bytes, "kept");
    EXPECT_EQ(files_under(root_ / "ns"), (std::set<std::string>{h + ".bin", h + ".meta.json"}));
  }
}

// ---- Faults at every step ---------------------------------------------------------------

// The references earlier finished calls returned, with their bytes.
struct Finished {
  std::string hash, ns, bytes;
};

// A batch that creates entries (one in a namespace it creates, one twice)
// and re-stores existing ones, run against a fault at each of its steps in
// turn. After each: every finished reference still reads back exactly, no
// lookup returns other bytes than the hash names, a failure (not a crash)
// leaves no staged file and none of the entries the batch created, and the
// next store heals everything.
class StoreFaults : public ::testing::TestWithParam<FaultEnv::Mode> {};

TEST_P(StoreFaults, EveryStepOfABatchKeepsFinishedEntriesAndTheNextStoreHeals) {
  const FaultEnv::Mode mode = GetParam();
  const std::vector<std::string> earlier = {"{\"old\":1}", "{\"old\":2}"};
  const std::vector<std::pair<std::string, std::string>> batch_items = {{"{\"new\":1}", "ns"},
                                                                        {"{\"old\":1}", "ns"},
                                                                        {"{\"new\":2}", "fresh"},
                                                                        {"{\"old\":2}", "ns"},
                                                                        {"{\"new\":1}", "ns"}};
  std::vector<StoreItem> batch;
  for (const auto& [bytes, ns] : batch_items) batch.push_back({bytes, ns, 3600});

  int points = 0;
  for (int fault_at = 0;; ++fault_at) {
    testing::TempDir tmp("zx-faults");
    const fs::path root = tmp.path() / "store";
    RetrievalStore real = RetrievalStore::filesystem(root);
    std::vector<Finished> finished;
    for (const std::string& bytes : earlier) {
      auto marker = real.store(bytes, "ns", std::nullopt);
      ASSERT_TRUE(marker);
      finished.push_back({marker->hash, "ns", bytes});
    }
    // A half entry from an earlier crash: a payload without metadata.
    write_file(root / "ns" / (hex_sha256("{\"new\":1}") + ".bin"), "{\"new\":1}");

    FaultEnv env(mode, fault_at);
    bool threw = false;
    Result<std::vector<RetrievalMarker>> result = fail(ZanthorixError::io(EIO));
    try {
      result = RetrievalStore::filesystem(root, env).store_batch(batch);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    if (!env.fault_hit()) {
      ASSERT_TRUE(result) << result.error().message;
      break;  // the batch finished before reaching this step: every step is covered
    }
    ++points;
    SCOPED_TRACE("fault at step " + std::to_string(fault_at));
    // A fault the batch may shrug off (closing a descriptor it only read
    // through) still has to leave a complete batch behind.
    const bool call_failed = threw || !result;

    for (const Finished& f : finished) EXPECT_EQ(real.retrieve(f.hash, f.ns).bytes, f.bytes);
    for (const auto& [bytes, ns] : batch_items) {
      LookupResult found = real.retrieve(hex_sha256(bytes), ns);
      EXPECT_TRUE(found.status == LookupStatus::NotFound || found.bytes == bytes);
      const bool existed = std::find(earlier.begin(), earlier.end(), bytes) != earlier.end();
      if (!call_failed) {
        EXPECT_EQ(found.bytes, bytes);
      } else if (mode != FaultEnv::Mode::Crash && !existed) {
        EXPECT_EQ(found.status, LookupStatus::NotFound);
      }
    }
    if (mode != FaultEnv::Mode::Crash && call_failed) {
      for (const auto& ns : {"ns", "fresh"}) {
        for (const std::string& name : files_under(root / ns)) EXPECT_FALSE(name.ends_with(".tmp")) << name;
      }
    }

    auto healed = real.store_batch(batch);
    ASSERT_TRUE(healed) << healed.error().message;
    for (const auto& [bytes, ns] : batch_items) EXPECT_EQ(real.retrieve(hex_sha256(bytes), ns).bytes, bytes);
    for (const Finished& f : finished) EXPECT_EQ(real.retrieve(f.hash, f.ns).bytes, f.bytes);
  }
  EXPECT_GT(points, 30);
  std::cout << "fault points checked: " << points << "\n";
  RecordProperty("fault_points", points);
}

INSTANTIATE_TEST_SUITE_P(EachMode, StoreFaults,
                         ::testing::Values(FaultEnv::Mode::Fail, FaultEnv::Mode::Crash, FaultEnv::Mode::Throw),
                         [](const auto& info) {
                           switch (info.param) {
                             case FaultEnv::Mode::Fail: return std::string("Fail");
                             case FaultEnv::Mode::Crash: return std::string("Crash");
                             case FaultEnv::Mode::Throw: return std::string("Throw");
                             default: return std::string("None");
                           }
                         });

// ---- Verified reads -------------------------------------------------------------------

TEST_F(FileStore, DamagedPayloadsReadAsMissingAndTheNextStoreRepairsThem) {
  const std::string payload = "{\"rows\":[1,2,3,4,5,6,7,8,9]}";
  const std::string h = hex_sha256(payload);
  const fs::path bin = root_ / "ns" / (h + ".bin");
  const std::pair<const char*, std::string> damage[] = {
      {"truncated", payload.substr(0, 10)},
      {"emptied", ""},
      {"replaced, same length", std::string(payload.size(), 'x')},
      {"longer", payload + " "},
      {"another entry's payload", "other"},
  };
  for (const auto& [what, contents] : damage) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(store_.store(payload, "ns", std::nullopt));
    write_file(bin, contents);
    EXPECT_EQ(store_.retrieve(h, "ns").status, LookupStatus::NotFound);
    ASSERT_TRUE(store_.store(payload, "ns", std::nullopt));
    EXPECT_EQ(store_.retrieve(h, "ns").bytes, payload);
  }
  // Metadata whose length disagrees with an intact payload.
  write_file(root_ / "ns" / (h + ".meta.json"), encode_entry_meta({unix_now(), std::nullopt, payload.size() + 1}));
  EXPECT_EQ(store_.retrieve(h, "ns").status, LookupStatus::NotFound);
}

// ---- Symbolic links below the root ------------------------------------------------------

TEST_F(FileStore, SymlinksBelowTheRootAreRefused) {
  const std::string payload = "{\"private\":true}";
  const std::string h = hex_sha256(payload);
  const fs::path outside = tmp_.path() / "outside";
  fs::create_directories(outside);
  write_file(outside / "private", payload);
  write_file(outside / (h + ".bin"), payload);
  write_file(outside / (h + ".meta.json"), encode_entry_meta({unix_now(), std::nullopt, payload.size()}));

  // An entry whose payload, or metadata, is a link to a file outside.
  fs::create_directories(root_ / "ns");
  fs::create_symlink(outside / "private", root_ / "ns" / (h + ".bin"));
  write_file(root_ / "ns" / (h + ".meta.json"), encode_entry_meta({unix_now(), std::nullopt, payload.size()}));
  EXPECT_EQ(store_.retrieve(h, "ns").status, LookupStatus::NotFound);
  auto r = store_.store(payload, "ns", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
  EXPECT_TRUE(fs::is_symlink(root_ / "ns" / (h + ".bin")));
  EXPECT_EQ(read_file(outside / "private"), payload);

  fs::remove(root_ / "ns" / (h + ".bin"));
  write_file(root_ / "ns" / (h + ".bin"), payload);
  fs::remove(root_ / "ns" / (h + ".meta.json"));
  fs::create_symlink(outside / (h + ".meta.json"), root_ / "ns" / (h + ".meta.json"));
  EXPECT_EQ(store_.retrieve(h, "ns").status, LookupStatus::NotFound);
  EXPECT_FALSE(store_.store(payload, "ns", std::nullopt));

  // A namespace directory that is a link: neither read nor written through.
  fs::create_symlink(outside, root_ / "linked");
  EXPECT_EQ(store_.retrieve(h, "linked").status, LookupStatus::NotFound);
  auto through = store_.store("{\"new\":1}", "linked", std::nullopt);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().kind, ErrorKind::Io);
  EXPECT_FALSE(fs::exists(outside / (hex_sha256("{\"new\":1}") + ".bin")));

  // A link as the lock file: the store does not open it.
  fs::remove(root_ / ".zanthorix.lock");
  fs::create_symlink(outside / "private", root_ / ".zanthorix.lock");
  EXPECT_FALSE(store_.store("{\"new\":2}", "ns", std::nullopt));
  EXPECT_EQ(read_file(outside / "private"), payload);
}

TEST_F(FileStore, TheRootItselfMayBeALink) {
  fs::create_directories(tmp_.path() / "real-root");
  fs::create_symlink(tmp_.path() / "real-root", tmp_.path() / "chosen");
  RetrievalStore linked = RetrievalStore::filesystem(tmp_.path() / "chosen");
  auto marker = linked.store("{\"a\":1}", "ns", std::nullopt);
  ASSERT_TRUE(marker) << marker.error().message;
  EXPECT_EQ(linked.retrieve(marker->hash, "ns").bytes, "{\"a\":1}");
  EXPECT_TRUE(fs::exists(tmp_.path() / "real-root" / "ns" / (marker->hash + ".bin")));
}

// ---- Locks ------------------------------------------------------------------------------

// Holds a lock on the store's lock file through a descriptor of its own, as
// another process would.
class PeerLock {
 public:
  PeerLock(const fs::path& root, int operation)
      : fd_(::open((root / ".zanthorix.lock").c_str(), O_RDWR | O_CREAT, 0666)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, operation | LOCK_NB), 0);
  }
  ~PeerLock() { ::close(fd_); }

 private:
  int fd_;
};

int g_polls = 0;
int g_polls_allowed = 0;
bool count_polls() { return ++g_polls <= g_polls_allowed; }

class LockWait : public FileStore {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.store("entry", "ns", std::nullopt));
    g_polls = 0;
    g_polls_allowed = 3;
    set_lock_wait_poll(&count_polls);
  }
  void TearDown() override { set_lock_wait_poll(nullptr); }
};

TEST_F(LockWait, ReadersShareTheLock) {
  PeerLock reader(root_, LOCK_SH);
  EXPECT_EQ(store_.retrieve(hex_sha256("entry"), "ns").bytes, "entry");
  EXPECT_EQ(g_polls, 0);
}

TEST_F(LockWait, TheHookEndsAWaitForAHeldLock) {
  {
    PeerLock writer(root_, LOCK_EX);
    EXPECT_EQ(store_.retrieve(hex_sha256("entry"), "ns").status, LookupStatus::NotFound);
    EXPECT_EQ(g_polls, 4);  // three polls kept waiting, the fourth gave up
    g_polls = 0;
    auto r = store_.store("other", "ns", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_interrupted(r.error()));
    EXPECT_EQ(g_polls, 4);
  }
  {
    PeerLock reader(root_, LOCK_SH);  // a reader holds off a store, not a lookup
    g_polls = 0;
    EXPECT_TRUE(is_interrupted(store_.store("other", "ns", std::nullopt).error()));
    EXPECT_EQ(store_.retrieve(hex_sha256("entry"), "ns").bytes, "entry");
  }
  EXPECT_FALSE(fs::exists(root_ / "ns" / (hex_sha256("other") + ".bin")));
  for (const std::string& name : files_under(root_ / "ns")) EXPECT_FALSE(name.ends_with(".tmp")) << name;
  EXPECT_TRUE(store_.store("other", "ns", std::nullopt));  // the lock is free again
}

// ---- Stores that cannot be written --------------------------------------------------------

// A root where nothing can be written: the lock file cannot be opened for
// writing (EROFS, EACCES), or not at all.
TEST_F(FileStore, LookupsReadStoresTheyCannotWrite) {
  ASSERT_TRUE(store_.store("entry", "ns", std::nullopt));
  const std::string h = hex_sha256("entry");
  for (int refusal : {EROFS, EACCES, EPERM}) {
    SCOPED_TRACE(std::strerror(refusal));
    for (bool lock_file_readable : {true, false}) {
      FaultEnv env;
      env.refuse = [&](std::string_view op, std::string_view name) {
        if (name != ".zanthorix.lock") return 0;
        if (op == "open_lock") return refusal;
        if (op == "open_read" && !lock_file_readable) return refusal == EACCES ? EACCES : ENOENT;
        return 0;
      };
      RetrievalStore read_only = RetrievalStore::filesystem(root_, env);
      EXPECT_EQ(read_only.retrieve(h, "ns").bytes, "entry");
      auto r = read_only.store("more", "ns", std::nullopt);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().os_errno, refusal);
    }
  }
  // Any other failure to open the lock still reads as not found.
  FaultEnv broken;
  broken.refuse = [](std::string_view op, std::string_view name) {
    return name == ".zanthorix.lock" && op == "open_lock" ? EIO : 0;
  };
  EXPECT_EQ(RetrievalStore::filesystem(root_, broken).retrieve(h, "ns").status, LookupStatus::NotFound);
}

// ---- Housekeeping --------------------------------------------------------------------

void age_file(const fs::path& path, std::int64_t seconds) {
  fs::last_write_time(path, fs::last_write_time(path) - std::chrono::seconds(seconds));
}

TEST_F(FileStore, UsageAndGarbageCollection) {
  ASSERT_TRUE(store_.store("kept", "a", std::nullopt));
  ASSERT_TRUE(store_.store("expired", "a", 0));
  ASSERT_TRUE(store_.store("other", "b", 3600));
  const fs::path a = root_ / "a";
  write_file(a / ".x.bin.1.2.tmp", "staged long ago");
  age_file(a / ".x.bin.1.2.tmp", 7200);
  write_file(a / ".y.bin.1.3.tmp", "staged just now");
  write_file(a / (hex_sha256("half") + ".bin"), "half");  // a payload whose metadata never came
  age_file(a / (hex_sha256("half") + ".bin"), 7200);
  fs::create_symlink(root_ / "b", root_ / "c");  // a linked namespace is not visited

  const std::uint64_t now = unix_now();
  auto usage = store_usage(root_, std::nullopt, now);
  ASSERT_TRUE(usage) << usage.error().message;
  ASSERT_EQ(usage->size(), 2u);
  const NamespaceUsage& ua = (*usage)[0];
  EXPECT_EQ(ua.namespace_, "a");
  EXPECT_EQ(ua.entries, 2u);
  EXPECT_EQ(ua.bytes, 4u + 7u);
  EXPECT_EQ(ua.expired, 1u);
  EXPECT_EQ(ua.debris, 3u);
  EXPECT_EQ(ua.debris_bytes, 15u + 15u + 4u);
  EXPECT_EQ((*usage)[1].namespace_, "b");
  EXPECT_EQ((*usage)[1].entries, 1u);
  EXPECT_EQ((*usage)[1].expired, 0u);

  auto only_b = store_usage(root_, "b", now);
  ASSERT_TRUE(only_b);
  ASSERT_EQ(only_b->size(), 1u);
  EXPECT_EQ(only_b->front().namespace_, "b");
  EXPECT_EQ(store_usage(root_, "..", now).error().kind, ErrorKind::InvalidInput);
  EXPECT_TRUE(store_usage(tmp_.path() / "missing", std::nullopt, now)->empty());

  const std::string e = hex_sha256("expired");
  const std::uint64_t expired_meta_size = fs::file_size(a / (e + ".meta.json"));
  const auto before = files_under(root_);
  auto dry = collect_garbage(root_, std::nullopt, /*dry_run=*/true, now);
  ASSERT_TRUE(dry);
  EXPECT_EQ(files_under(root_), before);
  auto collected = collect_garbage(root_, std::nullopt, /*dry_run=*/false, now);
  ASSERT_TRUE(collected) << collected.error().message;
  EXPECT_EQ(collected->bytes_freed, dry->bytes_freed);
  std::set<std::string> removed;
  for (const RemovedFile& f : collected->removed)
    removed.insert(f.namespace_ + "/" + f.name + " " + std::string(f.reason));
  EXPECT_EQ(removed, (std::set<std::string>{"a/" + e + ".meta.json expired", "a/" + e + ".bin expired",
                                            "a/.x.bin.1.2.tmp debris", "a/" + hex_sha256("half") + ".bin debris"}));
  EXPECT_EQ(collected->bytes_freed, expired_meta_size + 7u + 15u + 4u);
  EXPECT_EQ(files_under(a),
            (std::set<std::string>{".y.bin.1.3.tmp", hex_sha256("kept") + ".bin", hex_sha256("kept") + ".meta.json"}));
  EXPECT_EQ(store_.retrieve(hex_sha256("kept"), "a").bytes, "kept");
  EXPECT_EQ(store_.retrieve(hex_sha256("other"), "b").bytes, "other");
  EXPECT_TRUE(collect_garbage(root_, std::nullopt, false, now)->removed.empty());
}

TEST(UniqueSidecar, NamesNeverRepeat) {
  std::set<fs::path> names;
  for (int i = 0; i < 100; ++i) names.insert(unique_sidecar("/r/ns/abc.bin", i % 2 ? "tmp" : "bak"));
  EXPECT_EQ(names.size(), 100u);
  for (const auto& n : names) {
    EXPECT_EQ(n.parent_path(), fs::path("/r/ns"));
    EXPECT_TRUE(n.filename().string().starts_with(".abc.bin." + std::to_string(::getpid()) + "."));
  }
}

}  // namespace
}  // namespace zx
