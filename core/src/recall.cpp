// Recall: stored parts under short ids, bounded answers, tenant namespaces and
// the tool definition.
#include "zanthorix/recall.h"

#include <algorithm>
#include <array>

#include "transforms/notes.h"
#include "zanthorix/json.h"
#include "zanthorix/sha256.h"

namespace zx {
namespace {

// The header's first key is also a format version: parse_recall_entry accepts only the value 1.
constexpr std::string_view kHeaderKey = "zanthorix_recall";
// Each time a prefix is shared with another digest, the id grows by this many hex digits.
constexpr std::size_t kIdStep = 4;
// The number of lines shown before and after each pattern match.
constexpr std::uint64_t kContextLines = 2;
// Room kept in every answer for the words that say how to narrow it.
constexpr std::uint64_t kNarrowingReserve = 48;

// Only unsigned integer values count, so a negative number, a string or a missing key all give
// nullopt.
std::optional<std::uint64_t> uint_field(const json::Value& header, std::string_view key) {
  const json::Value* v = header.find(key);
  if (v == nullptr || v->kind() != json::Kind::UInt) return std::nullopt;
  return v->as_uint();
}

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The pattern must already be lowered. Only ASCII A-Z are folded, so other bytes, including
// multi-byte UTF-8, must match exactly.
bool contains_folded(std::string_view line, std::string_view lowered_pattern) {
  if (lowered_pattern.size() > line.size()) return false;
  for (std::size_t at = 0; at + lowered_pattern.size() <= line.size(); ++at) {
    std::size_t i = 0;
    while (i < lowered_pattern.size() && lower_ascii(line[at + i]) == lowered_pattern[i]) ++i;
    if (i == lowered_pattern.size()) return true;
  }
  return false;
}

// The units an answer numbers: the lines of a text, or the elements of an
// Elements part (each on a line of its own, in compact JSON).
struct Units {
  // For Elements, `items` holds views into these strings, and for lines, views into part.bytes.
  // The source must outlive the Units that point into it.
  std::vector<std::string> owned;  // the elements' texts
  std::vector<std::string_view> items;
  std::uint64_t first = 1;  // the number of items[0]
  std::string_view noun;    // "line" or "element"
};

// If the Elements bytes fail to parse or are not a JSON array, the result has no items, and the
// label says "no elements".
Units units_of(const RecallPart& part) {
  Units units;
  if (part.kind == RecallKind::Elements) {
    units.noun = "element";
    units.first = part.first_index;
    if (auto parsed = json::parse(part.bytes); parsed && parsed->is_array()) {
      for (const json::Value& element : parsed->as_array()) units.owned.push_back(json::write_compact(element));
    }
    for (const std::string& e : units.owned) units.items.push_back(e);
    return units;
  }
  units.noun = "line";
  units.first = part.first_line;
  // Each line is a view into part.bytes; nothing is copied.
  units.items = notes::split_lines(part.bytes).lines;
  return units;
}

// Example: numbered(7, "abc") gives "7\tabc\n".
std::string numbered(std::uint64_t number, std::string_view text) {
  std::string out = std::to_string(number);
  out += '\t';
  out += text;
  out += '\n';
  return out;
}

// Appends the numbered units [from, to) while they fit; returns where it stopped.
// Where the lowered pattern first occurs in `line`, or 0.
std::size_t match_offset(std::string_view line, std::string_view lowered_pattern) {
  // When the pattern is empty, or when it does not occur, the result is 0 and the excerpt starts
  // at the line's beginning.
  if (lowered_pattern.empty()) return 0;
  for (std::size_t at = 0; at + lowered_pattern.size() <= line.size(); ++at) {
    std::size_t i = 0;
    while (i < lowered_pattern.size() && lower_ascii(line[at + i]) == lowered_pattern[i]) ++i;
    if (i == lowered_pattern.size()) return at;
  }
  return 0;
}

// UTF-8 continuation bytes have the form 10xxxxxx; cutting before one would split a character.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// A piece of a line too long for any answer, within `budget` tokens, cut at
// character boundaries: from its beginning, or around `focus` (a match), with
// what is left out on either side.
std::string line_excerpt(std::uint64_t number, std::string_view text, std::size_t focus, std::uint64_t budget,
                         const TokenEstimator& estimator) {
  // The first window allows three bytes per token and then shrinks by a quarter each round until
  // it fits. For a budget of 100, the window is 300 bytes, then 225, then 168, and so on.
  std::size_t size = std::min<std::size_t>(text.size(), budget * 3);
  for (;;) {
    // The focus is placed a quarter of the way into the window: with focus 1000 and size 300, the
    // window begins at byte 925.
    std::size_t begin = focus > size / 4 ? focus - size / 4 : 0;
    while (begin > 0 && begin < text.size() && is_continuation(text[begin])) --begin;
    std::size_t end = std::min(text.size(), begin + size);
    while (end > begin && end < text.size() && is_continuation(text[end])) --end;
    std::string shown;
    if (begin > 0) shown += "[... " + std::to_string(begin) + " bytes of this line before] ";
    shown += text.substr(begin, end - begin);
    if (end < text.size())
      shown += " [... " + std::to_string(text.size() - end) + " more bytes of this line not shown]";
    std::string line = numbered(number, shown);
    // A window of size 0 returns even if the markers alone exceed the budget, so the loop always
    // ends.
    if (size == 0 || estimator.count_bytes(line) <= budget) return line;
    size = size * 3 / 4;
  }
}

// Appends the numbered units [from, to) while they fit; returns where it
// stopped. A unit that would take more than half the bound shows a piece of
// itself alone (around the first match of `lowered_pattern`, when given):
// asking for it again would never get more.
std::size_t append_while_fits(std::string& out, const Units& units, std::size_t from, std::size_t to,
                              std::uint64_t& tokens, std::uint64_t bound, const TokenEstimator& estimator,
                              std::string_view lowered_pattern = {}) {
  for (std::size_t i = from; i < to; ++i) {
    std::string line = numbered(units.first + i, units.items[i]);
    const std::uint64_t cost = estimator.count_bytes(line);
    // A unit that fits is written whole and its cost counted.
    if (tokens + cost <= bound) {
      tokens += cost;
      out += line;
      continue;
    }
    // A unit of at most half the bound stops the answer here, since a later request can get it
    // whole. The answer also stops here when fewer than 16 tokens remain.
    if (cost <= bound / 2 || bound - tokens < 16) return i;
    // An oversized unit gets all the tokens that are left. Because a piece of it has been shown,
    // the stop point is the unit after it.
    line = line_excerpt(units.first + i, units.items[i], match_offset(units.items[i], lowered_pattern), bound - tokens,
                        estimator);
    tokens += estimator.count_bytes(line);
    out += line;
    return i + 1;
  }
  return to;
}

std::string range_label(const Units& units) {
  if (units.items.empty()) return "no " + std::string(units.noun) + "s";
  return std::string(units.noun) + "s " + std::to_string(units.first) + "-" +
         std::to_string(units.first + units.items.size() - 1);
}

std::string answer_range(const RecallPart& part, const Units& units, std::string_view id, std::uint64_t from,
                         std::uint64_t to, std::uint64_t bound, const TokenEstimator& estimator) {
  // `last` is one past the number of the final unit.
  const std::uint64_t last = units.first + units.items.size();  // one past
  const std::uint64_t lo = std::max(from, units.first);
  const std::uint64_t hi = std::min(to + 1, last);
  std::string head =
      "recall " + std::string(id) + " (" + std::string(name_of(part.kind)) + ", " + range_label(units) + ")";
  // A request wholly outside the part gets the valid span back instead of an empty listing.
  if (lo >= hi) return head + ": the range asked for holds nothing; ask within " + range_label(units) + "\n";
  std::string out = head + "\n";
  // The header's tokens count against the bound.
  std::uint64_t tokens = estimator.count_bytes(out);
  const std::size_t begin = static_cast<std::size_t>(lo - units.first);
  const std::size_t end = static_cast<std::size_t>(hi - units.first);
  const std::size_t stopped = append_while_fits(out, units, begin, end, tokens, bound, estimator);
  // `stopped` is an index, so units.first is added to give the unit number to resume at.
  if (stopped < end) {
    out += "(answer cut at " + std::string(units.noun) + " " + std::to_string(units.first + stopped) +
           " to stay within its bound: ask for lines " + std::to_string(units.first + stopped) + "-" +
           std::to_string(hi - 1) + ", or a narrower range or pattern)\n";
  }
  return out;
}

std::string answer_pattern(const RecallPart& part, const Units& units, std::string_view id, std::string_view pattern,
                           std::uint64_t bound, const TokenEstimator& estimator) {
  std::string lowered(pattern);
  // Lowered once here, because contains_folded and match_offset both expect a lowered pattern.
  std::ranges::transform(lowered, lowered.begin(), lower_ascii);
  std::vector<std::size_t> matches;
  for (std::size_t i = 0; i < units.items.size(); ++i)
    if (contains_folded(units.items[i], lowered)) matches.push_back(i);
  std::string out = "recall " + std::string(id) + " (" + std::string(name_of(part.kind)) + ", " + range_label(units) +
                    "): " + std::to_string(matches.size()) + " " + std::string(units.noun) +
                    (matches.size() == 1 ? "" : "s") + " matching\n";
  std::uint64_t tokens = estimator.count_bytes(out);
  std::size_t shown_to = 0;  // one past the last unit written
  for (std::size_t m = 0; m < matches.size(); ++m) {
    // A context window starts no earlier than what was already shown. Example: with matches at 5
    // and 7, the first window covers 3-7, and the second starts at 8.
    const std::size_t from = std::max(shown_to, matches[m] >= kContextLines ? matches[m] - kContextLines : 0);
    const std::size_t to = std::min(units.items.size(), matches[m] + kContextLines + 1);
    // The "--" separator goes only between windows that have a gap between them, never before the
    // first one.
    if (from > shown_to && shown_to != 0) {
      out += "--\n";
      // The separator is counted as one token.
      ++tokens;
    }
    const std::size_t stopped = append_while_fits(out, units, from, to, tokens, bound, estimator, lowered);
    // If the match line itself was not shown, the answer ends here with the count of the matches
    // left. A window cut only in its trailing context goes on to the next match.
    if (stopped <= matches[m]) {
      out += "(answer cut to stay within its bound: " + std::to_string(matches.size() - m) + " more matches from " +
             std::string(units.noun) + " " + std::to_string(units.first + matches[m]) +
             " on; ask for a narrower pattern or a range of lines)\n";
      return out;
    }
    shown_to = stopped;
  }
  return out;
}

}  // namespace

std::string_view name_of(RecallKind kind) {
  switch (kind) {
    case RecallKind::Lines: return "lines";
    case RecallKind::Elements: return "elements";
    case RecallKind::Original: return "original";
  }
  // This is reached only for a value outside the enumerators.
  return "lines";
}

// The entry is a one-line JSON header, a newline, and then the raw bytes. The bytes may hold
// newlines, since parsing splits only at the first one.
std::string encode_recall_entry(const RecallPart& part) {
  json::Object header;
  header.append_unique(kHeaderKey, json::Value(std::uint64_t{1}));
  header.append_unique("kind", json::Value(std::string(name_of(part.kind))));
  if (part.kind == RecallKind::Elements) {
    header.append_unique("pointer", json::Value(part.pointer));
    header.append_unique("first_index", json::Value(part.first_index));
  } else {
    header.append_unique("first_line", json::Value(part.first_line));
  }
  header.append_unique("answer_tokens", json::Value(part.answer_tokens));
  // Compact JSON escapes control characters inside strings, so the header holds no raw newline.
  std::string entry = json::write_compact(json::Value(std::move(header)));
  entry += '\n';
  entry += part.bytes;
  return entry;
}

std::optional<RecallPart> parse_recall_entry(std::string_view entry) {
  const std::size_t nl = entry.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  auto header = json::parse(entry.substr(0, nl));
  // A header that is not a JSON object, or whose version key is not exactly 1, rejects the entry.
  if (!header || !header->is_object() || uint_field(*header, kHeaderKey) != 1u) return std::nullopt;
  const json::Value* kind = header->find("kind");
  if (kind == nullptr || !kind->is_string()) return std::nullopt;
  RecallPart part;
  bool known = false;
  // The stored name is compared with each known kind's name in turn.
  for (RecallKind k : {RecallKind::Lines, RecallKind::Elements, RecallKind::Original}) {
    if (kind->as_string() == name_of(k)) {
      part.kind = k;
      known = true;
    }
  }
  if (!known) return std::nullopt;
  if (part.kind == RecallKind::Elements) {
    const json::Value* pointer = header->find("pointer");
    auto first_index = uint_field(*header, "first_index");
    if (pointer == nullptr || !pointer->is_string() || !first_index) return std::nullopt;
    part.pointer = std::string(pointer->as_string());
    part.first_index = *first_index;
  } else {
    auto first_line = uint_field(*header, "first_line");
    if (!first_line) return std::nullopt;
    part.first_line = *first_line;
  }
  // A header without answer_tokens falls back to the default bound.
  part.answer_tokens = uint_field(*header, "answer_tokens").value_or(kDefaultRecallAnswerTokens);
  part.bytes = std::string(entry.substr(nl + 1));
  return part;
}

// The shortest id is the first kRecallIdLength hex digits of the entry's SHA-256.
std::string short_recall_id(std::string_view entry) { return hex_sha256(entry).substr(0, kRecallIdLength); }

bool is_valid_recall_id(std::string_view id) {
  // 64 is the length of a full SHA-256 digest in hex.
  return id.size() >= kRecallIdLength && id.size() <= 64 && is_lower_hex(id);
}

Result<std::vector<std::string>> store_recall_entries(RetrievalStore& store, std::span<const std::string> entries,
                                                      std::string_view ns, std::uint64_t ttl_seconds) {
  std::vector<StoreItem> items;
  items.reserve(entries.size());
  // Every entry is stored under the same namespace and TTL.
  for (const std::string& entry : entries) items.push_back({entry, ns, ttl_seconds});
  auto markers = store.store_batch(items);
  if (!markers) return fail(std::move(markers.error()));
  // One listing of the namespace serves every id: each other digest that
  // shares an id's prefix forces a longer one.
  const std::vector<std::string> digests = store.hashes_with_prefix("", ns);
  std::vector<std::string> ids;
  ids.reserve(markers->size());
  for (const RetrievalMarker& marker : *markers) {
    std::size_t length = kRecallIdLength;
    for (;;) {
      const std::string_view prefix = std::string_view(marker.hash).substr(0, length);
      bool alone = true;
      // `alone` stays true only if every digest with this prefix is the marker's own hash, as can
      // happen when the same digest appears twice.
      for (auto it = std::ranges::lower_bound(digests, prefix); it != digests.end() && it->starts_with(prefix); ++it)
        alone = alone && *it == marker.hash;
      if (alone || length >= marker.hash.size()) break;
      // Example: if 12 digits are shared, the id grows to 16, then 20, up to the full digest.
      length = std::min(marker.hash.size(), length + kIdStep);
    }
    ids.push_back(marker.hash.substr(0, length));
  }
  return ids;
}

std::string answer_part(const RecallPart& part, std::string_view id, const RecallQuery& query,
                        const TokenEstimator& estimator) {
  // The bound is the asked or default size, raised to at least 96 and then reduced by the reserve.
  // Asking for 1000 gives 952; asking for 50 gives 48.
  const std::uint64_t bound =
      std::max<std::uint64_t>(query.max_tokens.value_or(part.answer_tokens), 2 * kNarrowingReserve) - kNarrowingReserve;
  const Units units = units_of(part);
  if (query.pattern) return answer_pattern(part, units, id, *query.pattern, bound, estimator);
  if (query.lines) return answer_range(part, units, id, query.lines->first, query.lines->second, bound, estimator);
  // The whole part is requested. The end is UINT64_MAX - 1 so that answer_range's to + 1 does not
  // overflow.
  return answer_range(part, units, id, 0, UINT64_MAX - 1, bound, estimator);
}

Result<RecallAnswer> recall(const RetrievalStore& store, std::string_view id, std::string_view ns,
                            const RecallQuery& query, const TokenEstimator& estimator) {
  // Malformed requests are refused before the store is touched.
  if (!is_valid_recall_id(id))
    return fail(ZanthorixError::invalid_input("not a recall id: " + std::string(id.substr(0, 80)) +
                                              " (expected 12 to 64 lower-case hex digits, as a note gives it)"));
  if (query.lines && query.lines->second < query.lines->first)
    return fail(ZanthorixError::invalid_input("lines must be a range (start, end) with start <= end"));
  if (query.pattern && query.pattern->empty())
    return fail(ZanthorixError::invalid_input("the pattern to search for is empty"));

  RecallAnswer answer;
  // The id is used as a prefix, and exactly one digest must match it.
  const std::vector<std::string> hashes = store.hashes_with_prefix(id, ns);
  if (hashes.size() != 1) {
    answer.text = hashes.empty()
                      ? "recall id " + std::string(id) + " was not found: it may have expired or never been stored here"
                      : "recall id " + std::string(id) + " is ambiguous in this store; give more of its digits";
    return answer;
  }
  answer.hash = hashes.front();
  LookupResult found = store.retrieve(answer.hash, ns);
  // Expiry gets a status of its own; other failures leave the answer's default status.
  if (found.status == LookupStatus::Expired) {
    answer.status = LookupStatus::Expired;
    answer.text = "recall id " + std::string(id) + " has expired: what it held is no longer kept";
    return answer;
  }
  // A lookup that is not Found, or an entry that fails to parse, reads the same as a missing id.
  auto part = found.status == LookupStatus::Found ? parse_recall_entry(found.bytes) : std::nullopt;
  if (!part) {
    answer.text = "recall id " + std::string(id) + " was not found: it may have expired or never been stored here";
    return answer;
  }
  answer.status = LookupStatus::Found;
  answer.text = answer_part(*part, id, query, estimator);
  answer.part = std::move(*part);
  return answer;
}

// This is the standard HMAC-SHA256 construction: a key longer than the 64-byte block is hashed
// first, and a shorter one is zero-padded.
std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  constexpr std::size_t kBlock = 64;
  std::array<std::uint8_t, kBlock> block{};
  if (key.size() > kBlock) {
    Sha256 h;
    h.update(key);
    const auto digest = h.digest();
    std::ranges::copy(digest, block.begin());
  } else {
    std::ranges::copy(key, block.begin());
  }
  std::string inner_pad(kBlock, '\0'), outer_pad(kBlock, '\0');
  for (std::size_t i = 0; i < kBlock; ++i) {
    inner_pad[i] = static_cast<char>(block[i] ^ 0x36);
    outer_pad[i] = static_cast<char>(block[i] ^ 0x5c);
  }
  Sha256 inner;
  inner.update(inner_pad);
  inner.update(message);
  const auto inner_digest = inner.digest();
  Sha256 outer;
  outer.update(outer_pad);
  outer.update(std::string_view(reinterpret_cast<const char*>(inner_digest.data()), inner_digest.size()));
  return hex_digest(outer.digest());
}

Result<std::string> tenant_namespace(std::string_view credential, std::string_view key) {
  constexpr std::string_view kSpace = " \t";
  const std::size_t first = credential.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return fail(ZanthorixError::invalid_input("the credential is empty"));
  // Spaces and tabs are trimmed from both ends, so a credential with stray whitespace maps to the
  // same namespace.
  credential = credential.substr(first, credential.find_last_not_of(kSpace) - first + 1);
  // An empty key is refused only after the credential check, so an empty credential is reported
  // first.
  if (key.empty()) return fail(ZanthorixError::invalid_input("the tenant key is empty"));
  // The namespace is "t-" followed by the first 32 hex digits of the HMAC.
  return "t-" + hmac_sha256_hex(key, credential).substr(0, 32);
}

Result<std::string> recall_tool_json(RequestApi api) {
  static constexpr std::string_view kDescription =
      "Recall what was omitted from a long tool result. A result that was too long shows lines such as "
      "\"\u27e6... omitted ... recall id=1a2b3c4d5e6f\u27e7\" where parts were cut; call this tool with that id to "
      "read them. Give `lines` [start, end] to read a range (numbered as in the note), or `pattern` (plain text, "
      "case-insensitive) to find the matching lines with their numbers and two lines of context. Answers are "
      "bounded; a long one says how to narrow the request.";
  static constexpr std::string_view kParameters =
      R"({"type":"object","properties":{"id":{"type":"string","description":"The recall id from the note"},)"
      R"("lines":{"type":"array","items":{"type":"integer"},"minItems":2,"maxItems":2,)"
      R"("description":"Optional [start, end] range, 1-based, both included"},)"
      R"("pattern":{"type":"string","description":"Optional text to search for"}},"required":["id"]})";
  std::string description;
  // The description is written as a quoted, escaped JSON string.
  json::write_string(kDescription, description);
  const std::string name = "\"" + std::string(kRecallToolName) + "\"";
  // The same parameter schema is wrapped in the tool format of each API.
  switch (api) {
    case RequestApi::OpenaiChat:
      return R"({"type":"function","function":{"name":)" + name + R"(,"description":)" + description +
             R"(,"parameters":)" + std::string(kParameters) + "}}";
    case RequestApi::OpenaiResponses:
      return R"({"type":"function","name":)" + name + R"(,"description":)" + description + R"(,"parameters":)" +
             std::string(kParameters) + "}";
    case RequestApi::Anthropic:
      return R"({"name":)" + name + R"(,"description":)" + description + R"(,"input_schema":)" +
             std::string(kParameters) + "}";
    // Auto names no concrete API, so it falls through to the error.
    case RequestApi::Auto: break;
  }
  return fail(ZanthorixError::config("the recall tool needs an API: openai_chat, openai_responses or anthropic"));
}

}  // namespace zx
