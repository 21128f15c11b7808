#include "zanthorix/retrieval.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "zanthorix/sha256.h"

namespace fs = std::filesystem;

// ---- A seam for failing renames ------------------------------------------------
//
// The store publishes with rename(2). This definition takes the place of the
// C library's within this test program, so a test can make the rename of a
// staged file onto one chosen destination fail and watch the store undo its
// work.
namespace {
std::string g_fail_rename_onto;  // file-name suffix of the destination to refuse
int g_renames_refused = 0;
}  // namespace

extern "C" int rename(const char* from, const char* to) {
  if (!g_fail_rename_onto.empty() && std::string_view(from).ends_with(".tmp") &&
      std::string_view(to).ends_with(g_fail_rename_onto)) {
    ++g_renames_refused;
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
}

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
  for (std::string_view bad : std::initializer_list<std::string_view>{"", ".", "..", "a/b", "/", "a\\b", std::string_view("..\0", 3)}) {
    EXPECT_FALSE(is_valid_namespace(bad)) << bad;
  }
}

// ---- Metadata and expiry -----------------------------------------------------------

TEST(EntryMetaText, IsFiveLinesOfPrettyJson) {
  EXPECT_EQ(encode_entry_meta({1700000000, 604800, 42}),
            "{\n  \"stored_at_unix\": 1700000000,\n  \"ttl_seconds\": 604800,\n  \"bytes\": 42\n}");
  EXPECT_EQ(encode_entry_meta({5, std::nullopt, 0}), "{\n  \"stored_at_unix\": 5,\n  \"ttl_seconds\": null,\n  \"bytes\": 0\n}");
}

TEST(EntryMetaText, ParsesLenientlyButNeedsTheRequiredKeys) {
  auto meta = parse_entry_meta(R"({"bytes":3,"extra":[1],"stored_at_unix":9})");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->stored_at_unix, 9u);
  EXPECT_EQ(meta->bytes, 3u);
  EXPECT_FALSE(meta->ttl_seconds);
  EXPECT_EQ(parse_entry_meta(R"({"stored_at_unix":9,"ttl_seconds":7,"bytes":3})")->ttl_seconds, 7u);
  for (const char* bad : {R"({"bytes":3})", R"({"stored_at_unix":9})", R"({"stored_at_unix":-1,"bytes":3})",
                          R"({"stored_at_unix":9,"bytes":"3"})", R"({"stored_at_unix":9,"bytes":3,"ttl_seconds":"x"})",
                          "[]", "{", ""}) {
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
  EXPECT_EQ(e.error().message, "unknown retrieval backend \"Memory\"; expected \"memory\" or \"filesystem\" "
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
  ScopedEnv guard({"XDG_DATA_HOME", "HOME", "USERPROFILE"});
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
  std::vector<StoreItem> items = {{"one", "ns", std::nullopt}, {"two", "ns", std::nullopt}, {kSecret, "ns", std::nullopt}};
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
  void TearDown() override { g_fail_rename_onto.clear(); }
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
  EXPECT_EQ(store_.retrieve("x", "ns").status, LookupStatus::Found);  // the hash's format is not checked

  EXPECT_EQ(store_.retrieve(h, "..").status, LookupStatus::NotFound);
  EXPECT_EQ(store_.retrieve(h, std::string_view("..\0", 3)).status, LookupStatus::NotFound);
  EXPECT_EQ(store_.retrieve("../" + h, ".").status, LookupStatus::NotFound);
  EXPECT_EQ(store_.retrieve("../../" + h, "ns").status, LookupStatus::NotFound);
  EXPECT_EQ(store_.retrieve("x", "ns/../ns").status, LookupStatus::NotFound);

  // Nothing is looked up before validation: a missing root stays missing.
  RetrievalStore elsewhere = RetrievalStore::filesystem(tmp_.path() / "missing");
  EXPECT_EQ(elsewhere.retrieve(h, "..").status, LookupStatus::NotFound);
  EXPECT_FALSE(fs::exists(tmp_.path() / "missing"));

  for (std::string_view ns : std::initializer_list<std::string_view>{"..", ".", "a/b", "a\\b", std::string_view("..\0", 3)}) {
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
  fs::remove(root_ / "ns" / (hex_sha256(a) + ".bin"));              // payload lost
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

TEST_F(FileStore, FailedPublishRollsBackEntriesTheBatchCreated) {
  ASSERT_TRUE(store_.store("existing", "ns", 60));
  const std::string existing_meta = read_file(root_ / "ns" / (hex_sha256("existing") + ".meta.json"));

  for (std::size_t items : {3u, 70u}) {  // a small and a large batch
    std::vector<std::string> payloads = {"new-1", "existing"};
    for (std::size_t i = 2; i < items; ++i) payloads.push_back("new-" + std::to_string(i));
    std::vector<StoreItem> batch;
    for (const auto& p : payloads) batch.push_back({p, "ns", std::nullopt});
    g_fail_rename_onto = hex_sha256(payloads.back()) + ".bin";  // the last item fails to publish
    g_renames_refused = 0;
    auto r = store_.store_batch(batch);
    g_fail_rename_onto.clear();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Io);
    EXPECT_EQ(r.error().message, std::strerror(EIO));
    EXPECT_EQ(g_renames_refused, 1);

    // Only the entry that existed before is left, untouched in content, and
    // no staging or backup file remains.
    std::set<std::string> expected = {hex_sha256("existing") + ".bin", hex_sha256("existing") + ".meta.json"};
    EXPECT_EQ(files_under(root_ / "ns"), expected);
    EXPECT_EQ(store_.retrieve(hex_sha256("existing"), "ns").bytes, "existing");
    EXPECT_EQ(parse_entry_meta(read_file(root_ / "ns" / (hex_sha256("existing") + ".meta.json")))->bytes,
              parse_entry_meta(existing_meta)->bytes);
  }
}

TEST_F(FileStore, FailedMetadataPublishOfANewEntryRemovesItsPayload) {
  g_fail_rename_onto = hex_sha256("fresh") + ".meta.json";
  auto r = store_.store("fresh", "ns", std::nullopt);
  g_fail_rename_onto.clear();
  ASSERT_FALSE(r);
  EXPECT_TRUE(files_under(root_ / "ns").empty());
}

TEST_F(FileStore, PublishRestoresTheReplacedFileWhenTheRenameFails) {
  fs::create_directories(root_);
  const fs::path dest = root_ / "entry.bin";
  write_file(dest, "old");
  auto staged = stage_file(dest, "new");
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->parent_path(), root_);
  EXPECT_TRUE(staged->filename().string().starts_with(".entry.bin." + std::to_string(::getpid()) + "."));
  EXPECT_TRUE(staged->filename().string().ends_with(".tmp"));
  EXPECT_EQ(read_file(*staged), "new");

  g_fail_rename_onto = "entry.bin";  // refuses staged -> dest only
  auto r = publish_file(*staged, dest);
  g_fail_rename_onto.clear();
  ASSERT_FALSE(r);
  EXPECT_EQ(read_file(dest), "old");
  EXPECT_EQ(files_under(root_), std::set<std::string>{"entry.bin"});

  staged = stage_file(dest, "new");
  ASSERT_TRUE(publish_file(*staged, dest));
  EXPECT_EQ(read_file(dest), "new");
  EXPECT_EQ(files_under(root_), std::set<std::string>{"entry.bin"});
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
