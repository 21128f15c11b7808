// The interface every retrieval store backend implements (memory, the file
// system, Redis), and what RetrievalStore hands them: items already admitted
// and hashed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zanthorix/errors.h"
#include "zanthorix/retrieval.h"

namespace zx {

// An item admitted and hashed, ready for any backend.
struct PreparedItem {
  std::string_view bytes;
  std::string ns;
  std::string hash;
  EntryMeta meta;
};

class StoreBackend {
 public:
  virtual ~StoreBackend() = default;

  // All or nothing: on failure the entries this call created are gone again;
  // entries that existed before stay readable.
  virtual Result<void> store_batch(const std::vector<PreparedItem>& items) = 0;
  // Called with a namespace and a hash that are valid path components.
  virtual LookupResult retrieve(std::string_view hash, std::string_view ns) const = 0;
  // The full hashes in namespace `ns` that start with `prefix` (lower-case
  // hex, already checked), sorted and each once; expired entries included.
  // Never fails: what cannot be read is absent.
  virtual std::vector<std::string> hashes_with_prefix(std::string_view prefix, std::string_view ns) const = 0;
};

}  // namespace zx
