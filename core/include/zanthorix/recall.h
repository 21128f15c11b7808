// Recall: the parts a tool result lost when it was cut to its ceiling, kept
// in a retrieval store under short ids, and the bounded answers a model gets
// back when it asks for them.
//
// A stored part is an entry of the ordinary retrieval store: one JSON header
// line that says what the part is, then the omitted bytes exactly,
//
//     {"zanthorix_recall":1,"kind":"lines","first_line":101,"answer_tokens":4000}
//     ...the omitted lines...
//
// Its recall id is a prefix of the entry's SHA-256 (kRecallIdLength hex
// digits, longer when another entry of the namespace shares the prefix). A
// recall resolves the id to the one full digest that starts with it, and the
// store verifies the bytes against that digest.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zanthorix/errors.h"
#include "zanthorix/request.h"
#include "zanthorix/retrieval.h"
#include "zanthorix/token_estimator.h"

namespace zx {

inline constexpr std::size_t kRecallIdLength = 12;
// At least a day, as long as the retrieval default.
inline constexpr std::uint64_t kRecallTtlSeconds = 604800;
// The bound of an answer whose part names none.
inline constexpr std::uint64_t kDefaultRecallAnswerTokens = 4000;
inline constexpr std::string_view kRecallToolName = "zanthorix_recall";

// ---- Stored parts -------------------------------------------------------------------

enum class RecallKind : std::uint8_t {
  Lines,     // a stretch of lines of a text; numbered from first_line
  Elements,  // consecutive elements of a JSON array, as a compact JSON array
  Original,  // a whole tool result as it arrived, before rendering
};

// "lines", "elements", "original".
std::string_view name_of(RecallKind kind);

struct RecallPart {
  RecallKind kind = RecallKind::Lines;
  std::string bytes;              // exactly what was omitted
  std::uint64_t first_line = 1;   // Lines and Original: the number of the first line
  std::string pointer;            // Elements: JSON Pointer of the array
  std::uint64_t first_index = 0;  // Elements: index of the first element in the array
  std::uint64_t answer_tokens = kDefaultRecallAnswerTokens;
};

// The entry's bytes: the header line, then the part's bytes.
std::string encode_recall_entry(const RecallPart& part);
// Empty for bytes that are no recall entry.
std::optional<RecallPart> parse_recall_entry(std::string_view entry);

// The shortest id an entry can have: its digest's first kRecallIdLength digits.
std::string short_recall_id(std::string_view entry);

// True for kRecallIdLength to 64 lower-case hex digits.
bool is_valid_recall_id(std::string_view id);

// Stores the entries as one all-or-nothing batch, then gives each its id: the
// shortest prefix of its digest, from kRecallIdLength digits up in steps of
// four, that no other entry of the namespace shares. Safety error for an
// entry holding a secret; the store's errors otherwise.
Result<std::vector<std::string>> store_recall_entries(RetrievalStore& store, std::span<const std::string> entries,
                                                      std::string_view ns, std::uint64_t ttl_seconds);

// ---- Asking ---------------------------------------------------------------------------

// What to answer. `lines` (both ends included) numbers lines from 1 as the
// note does, or the element indexes (from 0) of an Elements part; `pattern` is a plain substring matched
// without regard to ASCII case. With neither, the whole part.
struct RecallQuery {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> lines;
  std::optional<std::string> pattern;
  std::optional<std::uint64_t> max_tokens;  // replaces the part's own bound
};

struct RecallAnswer {
  LookupStatus status = LookupStatus::NotFound;
  std::string text;  // Found: the numbered answer; otherwise the plain message
  std::string hash;  // the full digest the id resolved to, when it did
  RecallPart part;   // Found: the stored part
};

// InvalidInput for an id that is no recall id, a bad range or an empty
// pattern; everything about the store reads as NotFound or Expired, with a
// message a model can act on. An id two entries share is NotFound, never a
// guess.
Result<RecallAnswer> recall(const RetrievalStore& store, std::string_view id, std::string_view ns,
                            const RecallQuery& query, const TokenEstimator& estimator);

// The answer to a query over a part, bounded by its answer_tokens (or the
// query's max_tokens): numbered lines, and when it is cut, how to narrow it.
std::string answer_part(const RecallPart& part, std::string_view id, const RecallQuery& query,
                        const TokenEstimator& estimator);

// ---- Tenants ---------------------------------------------------------------------------

// The namespace of the content one credential stores: "t-" and the first 32
// hex digits of HMAC-SHA-256(key, credential). The credential is the whole
// header value ("Bearer ..." or the x-api-key value), trimmed of surrounding
// spaces; it is never kept. InvalidInput for an empty key or credential.
Result<std::string> tenant_namespace(std::string_view credential, std::string_view key);

// HMAC-SHA-256 (RFC 2104) as 64 lower-case hex digits.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// ---- The tool ---------------------------------------------------------------------------

// The definition of the zanthorix_recall tool in the shape the API's
// requests carry in "tools", as compact JSON. Config error for Auto.
Result<std::string> recall_tool_json(RequestApi api);

}  // namespace zx
