// Retrieval references and lookups on hostile text. A reference parses to a
// 64-digit lower-case hash and a valid namespace, or to an error; the store,
// memory and filesystem alike, finds its one stored entry under exactly its
// hash and namespace and nothing under any other name, and a lookup creates
// nothing, inside the store's root or out of it.
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "fuzz_check.h"
#include "zanthorix/retrieval.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBytes = "an original";
constexpr std::string_view kNamespace = "ns";

struct Stores {
  fs::path base;  // the store's root and nothing else lives here
  zx::RetrievalStore memory = zx::RetrievalStore::memory();
  zx::RetrievalStore filesystem = zx::RetrievalStore::filesystem("/nonexistent");
  std::string hash;
  std::set<fs::path> listing;  // every path under `base` after set-up
};

std::set<fs::path> list_tree(const fs::path& base) {
  std::set<fs::path> paths;
  for (const auto& entry : fs::recursive_directory_iterator(base)) paths.insert(entry.path());
  return paths;
}

Stores& stores() {
  static Stores s = [] {
    char pattern[] = "/tmp/zx-retrieval-fuzz-XXXXXX";
    const char* made = mkdtemp(pattern);
    FUZZ_CHECK(made != nullptr);
    Stores set_up;
    set_up.base = made;
    set_up.filesystem = zx::RetrievalStore::filesystem(set_up.base / "root");
    auto marker = set_up.filesystem.store(kBytes, kNamespace, std::nullopt);
    FUZZ_CHECK(marker.has_value());
    FUZZ_CHECK(set_up.memory.store(kBytes, kNamespace, std::nullopt).has_value());
    set_up.hash = marker->hash;
    set_up.listing = list_tree(set_up.base);
    return set_up;
  }();
  return s;
}

bool is_lower_hex64(std::string_view hash) {
  if (hash.size() != 64) return false;
  for (char c : hash)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Printable ASCII without space or "]": a text marker's field can carry it.
bool is_plain_ascii(std::string_view text) {
  for (char c : text)
    if (c <= ' ' || c > '~' || c == ']') return false;
  return true;
}

void check_lookup(std::string_view hash, std::string_view ns) {
  Stores& s = stores();
  const bool stored = hash == s.hash && ns == kNamespace;
  for (const zx::RetrievalStore* store : {&s.memory, &s.filesystem}) {
    const zx::LookupResult found = store->retrieve(hash, ns);
    if (stored) {
      FUZZ_CHECK(found.status == zx::LookupStatus::Found);
      FUZZ_CHECK(found.bytes == kBytes);
    } else {
      FUZZ_CHECK(found.status == zx::LookupStatus::NotFound);
      FUZZ_CHECK(found.bytes.empty());
    }
  }
  FUZZ_CHECK(list_tree(s.base) == s.listing);
}

void parse_reference(std::string_view text) {
  auto ref = zx::parse_retrieval_reference(text);
  if (!ref) {
    FUZZ_CHECK(ref.error().kind == zx::ErrorKind::InvalidInput);
    return;
  }
  FUZZ_CHECK(is_lower_hex64(ref->hash));
  if (ref->namespace_) FUZZ_CHECK(zx::is_valid_namespace(*ref->namespace_));
  // The parsed reference, written as a text marker, parses to itself.
  std::string marker = "[zanthorix:retrieve hash=" + ref->hash + " alg=sha256";
  const bool plain_namespace = ref->namespace_ && is_plain_ascii(*ref->namespace_);
  if (plain_namespace) marker += " namespace=" + *ref->namespace_;
  marker += "]";
  auto again = zx::parse_retrieval_reference(marker);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->hash == ref->hash);
  if (plain_namespace) FUZZ_CHECK(again->namespace_ == ref->namespace_);
  check_lookup(ref->hash, ref->namespace_.value_or(std::string(kNamespace)));
}

// Raw names straight into the lookup path: the hash up to the first line
// feed, the namespace after it.
void look_up_names(std::string_view text) {
  const std::size_t split = text.find('\n');
  const std::string_view hash = text.substr(0, split);
  const std::string_view ns = split == std::string_view::npos ? kNamespace : text.substr(split + 1);
  check_lookup(hash, ns);
  FUZZ_CHECK(zx::is_valid_namespace(ns) ==
             (!ns.empty() && ns != "." && ns != ".." && ns.find_first_of(std::string_view("/\\\0", 3)) == ns.npos));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view data = fuzz::as_text(bytes, size);
  fuzz::Knobs knobs(data);
  if (knobs.pick(2) == 0) {
    parse_reference(data);
  } else {
    look_up_names(data);
  }
  return 0;
}
