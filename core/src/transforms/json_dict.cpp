#include "zanthorix/transforms/json_dict.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zanthorix/json.h"

namespace zx::json_dict {
namespace {

constexpr std::string_view kDict = "__zx_dict__";
constexpr std::string_view kData = "__zx_data__";
constexpr std::string_view kRef = "__zx_ref__";

// Strings, arrays and objects whose compact text is at least this long are
// worth a dictionary entry when repeated.
constexpr std::size_t kMinCandidateBytes = 24;

// Compact texts are compared through an interned signature rather than the
// text itself: the signature is the compact text with every candidate inside
// it replaced by a marker byte and four bytes: NUL and the candidate's text
// id, or 0x01 and its node number when the candidate is known to occur once.
// Neither byte occurs raw in compact JSON, so two signatures are equal exactly
// when the two compact texts are, and the signature of a value costs only its
// own level of the tree, not its whole subtree. That keeps deep documents
// linear instead of size times depth.
//
// Most candidates of a large document occur once (descriptions, ids), and
// interning every one would hold a copy of nearly the whole document. So
// counting takes two walks: the first hashes every candidate's text (a
// signature with its candidates' hashes in place of ids, so equal texts hash
// alike) and marks the hashes seen twice in a bit set; the second interns
// only the candidates whose hash was marked. A candidate whose hash was not
// marked certainly occurs once; a false mark costs an interning, never a
// wrong count.
class TextIds {
 public:
  // The id of `signature`; a signature not seen before gets the next id.
  std::uint32_t intern(std::string_view signature) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    const std::uint64_t hash = hash_bytes(signature);
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.length == kEmpty) {
        slot = {hash, arena_.size(), static_cast<std::uint32_t>(signature.size()), static_cast<std::uint32_t>(used_)};
        arena_.append(signature);
        return static_cast<std::uint32_t>(used_++);
      }
      if (slot.hash == hash && slot.length == signature.size() &&
          std::string_view(arena_).substr(slot.offset, slot.length) == signature) {
        return slot.id;
      }
    }
  }

  static std::uint64_t hash_bytes(std::string_view s) {
    constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
    std::uint64_t h = s.size() * kMul;
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      h = (h ^ w) * kMul;
      h ^= h >> 29;
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, s.data() + i, s.size() - i);
    h = (h ^ tail) * kMul;
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ull;
    return h ^ (h >> 32);
  }

 private:
  static constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();
  struct Slot {
    std::uint64_t hash = 0;
    std::size_t offset = 0;
    std::uint32_t length = kEmpty;
    std::uint32_t id = 0;
  };

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
    mask_ = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.length == kEmpty) continue;
      std::size_t i = slot.hash & mask_;
      while (slots_[i].length != kEmpty) i = (i + 1) & mask_;
      slots_[i] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t used_ = 0;
  std::string arena_;  // every signature, back to back
};

// The hashes seen, and those seen twice, as bits: 32 bits per hash added,
// so a hash seen once is falsely marked twice about once in 32.
class RepeatFilter {
 public:
  explicit RepeatFilter(std::size_t hashes)
      : mask_(std::bit_ceil(std::max<std::size_t>(64, hashes * 32)) - 1),
        seen_((mask_ + 1) / 64),
        twice_((mask_ + 1) / 64) {}

  void add(std::uint64_t hash) {
    const std::size_t bit = hash & mask_;
    std::uint64_t& seen = seen_[bit / 64];
    const std::uint64_t b = std::uint64_t{1} << (bit % 64);
    if (seen & b) twice_[bit / 64] |= b;
    seen |= b;
  }

  bool maybe_twice(std::uint64_t hash) const {
    const std::size_t bit = hash & mask_;
    return (twice_[bit / 64] >> (bit % 64)) & 1;
  }

 private:
  std::size_t mask_;
  std::vector<std::uint64_t> seen_;
  std::vector<std::uint64_t> twice_;
};

// A node's text field: a text id, or one of these.
constexpr std::uint32_t kNotCandidate = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kOnce = kNotCandidate - 1;           // a candidate that occurs once
constexpr std::uint32_t kMaybeRepeated = kNotCandidate - 2;  // a candidate whose hash was seen twice

// What counting learns about one string, array or object, in document order.
struct NodeInfo {
  std::uint32_t text = kNotCandidate;  // see above
  std::uint32_t subtree_end = 0;       // index of the first node after its subtree
};

struct Counts {
  TextIds text_ids;
  std::vector<std::uint32_t> occurrences;  // by text id
  std::vector<NodeInfo> nodes;             // strings, arrays and objects in document order
};

// Whether the candidate of `node` occurs at least twice.
bool repeated(const NodeInfo& node, const Counts& counts) {
  return node.text < counts.occurrences.size() && counts.occurrences[node.text] >= 2;
}

bool may_be_candidate(const json::Value& value) { return value.is_string() || value.is_array() || value.is_object(); }

// Replaces the signature of a candidate at `signature[start..]` by a marker
// and four bytes.
void put_placeholder(std::string& signature, std::size_t start, char marker, std::uint32_t n) {
  signature.resize(start);
  signature.push_back(marker);
  char bytes[sizeof n];
  std::memcpy(bytes, &n, sizeof n);
  signature.append(bytes, sizeof n);
}

// The first walk: appends the hashing signature of `value` (its candidates'
// hashes in place) to `signature`, records every string, array and object in
// `counts.nodes` and a candidate's hash at its node's position in `hashes`,
// and returns the length of the compact text of `value`. Object keys are
// never candidates.
std::size_t hash_candidates(const json::Value& value, Counts& counts, std::vector<std::uint64_t>& hashes,
                            std::string& signature) {
  const std::size_t start = signature.size();
  switch (value.kind()) {
    case json::Kind::Null: signature += "null"; return 4;
    case json::Kind::Bool: signature += value.as_bool() ? "true" : "false"; return signature.size() - start;
    case json::Kind::UInt: json::write_uint(value.as_uint(), signature); return signature.size() - start;
    case json::Kind::Int: json::write_int(value.as_int(), signature); return signature.size() - start;
    case json::Kind::Float: json::write_float(value, signature); return signature.size() - start;
    default: break;
  }

  const std::size_t slot = counts.nodes.size();
  counts.nodes.emplace_back();
  hashes.emplace_back();
  std::size_t length;
  if (value.is_string()) {
    json::write_string(value.as_string(), signature);
    length = signature.size() - start;
  } else if (value.is_array()) {
    signature.push_back('[');
    length = 2;
    bool first = true;
    for (const json::Value& element : value.as_array()) {
      if (!first) signature.push_back(','), ++length;
      first = false;
      length += hash_candidates(element, counts, hashes, signature);
    }
    signature.push_back(']');
  } else {
    signature.push_back('{');
    length = 2;
    bool first = true;
    for (const auto& member : value.as_object()) {
      if (!first) signature.push_back(','), ++length;
      first = false;
      const std::size_t key_start = signature.size();
      json::write_string(member.key, signature);
      signature.push_back(':');
      length += signature.size() - key_start;
      length += hash_candidates(member.value, counts, hashes, signature);
    }
    signature.push_back('}');
  }
  std::uint32_t text = kNotCandidate;
  if (length >= kMinCandidateBytes) {
    const std::uint64_t hash = TextIds::hash_bytes(std::string_view(signature).substr(start));
    hashes[slot] = hash;
    signature.resize(start);
    signature.push_back('\0');
    char bytes[sizeof hash];
    std::memcpy(bytes, &hash, sizeof hash);
    signature.append(bytes, sizeof hash);
    text = kOnce;
  }
  counts.nodes[slot] = {text, static_cast<std::uint32_t>(counts.nodes.size())};
  return length;
}

// Between the walks: marks the candidates whose hash was seen twice.
void mark_maybe_repeated(Counts& counts, const std::vector<std::uint64_t>& hashes) {
  const auto candidates = static_cast<std::size_t>(
      std::count_if(counts.nodes.begin(), counts.nodes.end(), [](const NodeInfo& node) { return node.text == kOnce; }));
  RepeatFilter filter(candidates);
  for (std::size_t i = 0; i < counts.nodes.size(); ++i) {
    if (counts.nodes[i].text == kOnce) filter.add(hashes[i]);
  }
  for (std::size_t i = 0; i < counts.nodes.size(); ++i) {
    if (counts.nodes[i].text == kOnce && filter.maybe_twice(hashes[i])) counts.nodes[i].text = kMaybeRepeated;
  }
}

// The second walk: interns the exact signature of every candidate marked
// as maybe repeated, counting its occurrences. `cursor` walks `nodes` in step
// with the tree. A signature is built at the end of `scratch_` and taken off
// again once interned, unless the enclosing value's signature needs it.
class RepeatInterner {
 public:
  explicit RepeatInterner(Counts& counts) : counts_(counts) {}

  void intern(const json::Value& document) { walk(document, nullptr); }

 private:
  // When `signature` is given (it is scratch_ then), the signature of
  // `value` is appended to it, for the enclosing value's.
  void walk(const json::Value& value, std::string* signature) {
    if (!may_be_candidate(value)) {
      if (signature) json::write_compact(value, *signature);
      return;
    }
    const std::size_t slot = cursor_++;
    const NodeInfo node = counts_.nodes[slot];
    if (node.text == kNotCandidate) {
      // Short: nothing inside it is a candidate.
      cursor_ = node.subtree_end;
      if (signature) json::write_compact(value, *signature);
      return;
    }
    if (node.text == kOnce) {
      // Occurs once: only its parts may repeat.
      if (value.is_array()) {
        for (const json::Value& element : value.as_array()) walk(element, nullptr);
      } else if (value.is_object()) {
        for (const auto& member : value.as_object()) walk(member.value, nullptr);
      }
      if (signature) put_placeholder(*signature, signature->size(), '\x01', static_cast<std::uint32_t>(slot));
      return;
    }
    const std::size_t start = scratch_.size();
    if (value.is_string()) {
      json::write_string(value.as_string(), scratch_);
    } else {
      json::write_compact_container(value, scratch_,
                                    [&](const json::Value& child, std::string& out) { walk(child, &out); });
    }
    const std::uint32_t id = counts_.text_ids.intern(std::string_view(scratch_).substr(start));
    if (id == counts_.occurrences.size()) counts_.occurrences.push_back(0);
    ++counts_.occurrences[id];
    counts_.nodes[slot].text = id;
    if (signature) {
      put_placeholder(scratch_, start, '\0', id);
    } else {
      scratch_.resize(start);
    }
  }

  Counts& counts_;
  std::size_t cursor_ = 0;
  std::string scratch_;
};

// Counts the occurrences of every candidate of `document` that may repeat.
Counts count_candidates(const json::Value& document) {
  Counts counts;
  {
    std::vector<std::uint64_t> hashes;
    std::string signature;
    hash_candidates(document, counts, hashes, signature);
    mark_maybe_repeated(counts, hashes);
  }
  RepeatInterner(counts).intern(document);
  return counts;
}

// {"__zx_ref__":n} with n an unsigned integer.
bool is_reference(const json::Object& object) {
  return object.size() == 1 && object[0].key == kRef && object[0].value.kind() == json::Kind::UInt;
}

// Expands references in place. Entries are copied as they are: references
// inside an entry stay unexpanded.
void expand(json::Value& value, const json::Array& entries) {
  if (value.is_array()) {
    for (json::Value& element : value.as_array()) expand(element, entries);
    return;
  }
  if (!value.is_object()) return;
  json::Object& object = value.as_object();
  if (is_reference(object)) {
    const std::uint64_t position = object[0].value.as_uint();
    if (position < entries.size()) value = entries[position];
    return;
  }
  for (auto& member : object) expand(member.value, entries);
}

// Only the root may be an envelope.
json::Value restore(json::Value root) {
  if (!root.is_object() || root.as_object().size() != 2) return root;
  json::Object& envelope = root.as_object();
  json::Value* entries = envelope.find(kDict);
  json::Value* data = envelope.find(kData);
  if (entries == nullptr || data == nullptr || !entries->is_array()) return root;
  json::Value restored = std::move(*data);
  expand(restored, entries->as_array());
  return restored;
}

// Whether expanding the references of `value` from `entries` gives a value
// equal to `original`: expand followed by Value equality, without the copies.
bool expands_to(const json::Value& value, const json::Array& entries, const json::Value& original) {
  if (value.is_array()) {
    if (!original.is_array() || original.as_array().size() != value.as_array().size()) return false;
    const json::Array& elements = value.as_array();
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (!expands_to(elements[i], entries, original.as_array()[i])) return false;
    }
    return true;
  }
  if (!value.is_object()) return value == original;
  const json::Object& object = value.as_object();
  if (is_reference(object)) {
    const std::uint64_t position = object[0].value.as_uint();
    return position < entries.size() ? entries[position] == original : value == original;
  }
  if (!original.is_object() || original.as_object().size() != object.size()) return false;
  for (const auto& member : object) {
    const json::Value* match = original.as_object().find(member.key);
    if (match == nullptr || !expands_to(member.value, entries, *match)) return false;
  }
  return true;
}

// Matches the compact form of `value` with its references expanded from
// `entries` (as expand does) against the matcher's text.
bool matches_expanded(const json::Value& value, const json::Array& entries, json::CompactMatcher& text) {
  if (value.is_array()) {
    if (!text.literal('[')) return false;
    bool first = true;
    for (const json::Value& element : value.as_array()) {
      if ((!first && !text.literal(',')) || !matches_expanded(element, entries, text)) return false;
      first = false;
    }
    return text.literal(']');
  }
  if (!value.is_object()) return text.value(value);
  const json::Object& object = value.as_object();
  if (is_reference(object)) {
    const std::uint64_t position = object[0].value.as_uint();
    return text.value(position < entries.size() ? entries[position] : value);
  }
  if (!text.literal('{')) return false;
  bool first = true;
  for (const auto& member : object) {
    if ((!first && !text.literal(',')) || !text.string(member.key) || !text.literal(':') ||
        !matches_expanded(member.value, entries, text)) {
      return false;
    }
    first = false;
  }
  return text.literal('}');
}

// The dictionary: every candidate that occurs at least twice is replaced,
// from the outside in and in document order, by a reference to its entry;
// the first occurrence replaced becomes the entry itself, and the parts of a
// replaced value are not looked at. Worked out on the value as it stands:
// the entries in order of first replacement, and each text's position among
// them.
struct Dictionary {
  std::vector<const json::Value*> entries;
  std::vector<std::uint32_t> index;  // by text id; kNotCandidate until replaced
};

// Collects the entries of `value`. `cursor` walks `counts.nodes` in step
// with the tree.
void collect_entries(const json::Value& value, const Counts& counts, Dictionary& dictionary, std::size_t& cursor) {
  if (!may_be_candidate(value)) return;
  const NodeInfo& node = counts.nodes[cursor++];
  if (repeated(node, counts)) {
    cursor = node.subtree_end;
    std::uint32_t& position = dictionary.index[node.text];
    if (position == kNotCandidate) {
      position = static_cast<std::uint32_t>(dictionary.entries.size());
      dictionary.entries.push_back(&value);
    }
    return;
  }
  if (value.is_array()) {
    for (const json::Value& element : value.as_array()) collect_entries(element, counts, dictionary, cursor);
  } else if (value.is_object()) {
    for (const auto& member : value.as_object()) collect_entries(member.value, counts, dictionary, cursor);
  }
}

// Appends the compact form of `value` with its references in place, without
// building it: the walk of collect_entries, writing {"__zx_ref__":n} for
// each replaced value.
void write_replaced(const json::Value& value, const Counts& counts, const Dictionary& dictionary, std::size_t& cursor,
                    std::string& out) {
  if (!may_be_candidate(value)) {
    json::write_compact(value, out);
    return;
  }
  const NodeInfo& node = counts.nodes[cursor++];
  if (repeated(node, counts)) {
    cursor = node.subtree_end;
    out.push_back('{');
    json::write_string(kRef, out);
    out.push_back(':');
    json::write_uint(dictionary.index[node.text], out);
    out.push_back('}');
    return;
  }
  if (value.is_string()) {
    json::write_compact(value, out);
    return;
  }
  json::write_compact_container(value, out, [&](const json::Value& child, std::string& child_out) {
    write_replaced(child, counts, dictionary, cursor, child_out);
  });
}

// The compact form of the envelope of `root` with every repeated candidate
// replaced by a reference, written straight from `root`; nothing when no
// candidate repeats.
std::optional<std::string> write_envelope(const json::Value& root, const Counts& counts, std::size_t text_size) {
  Dictionary dictionary;
  dictionary.index.assign(counts.occurrences.size(), kNotCandidate);
  std::size_t cursor = 0;
  collect_entries(root, counts, dictionary, cursor);
  if (dictionary.entries.empty()) return std::nullopt;
  std::string out;
  out.reserve(text_size);
  out.push_back('{');
  json::write_string(kDict, out);
  out.append(":[");
  for (std::size_t i = 0; i < dictionary.entries.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::write_compact(*dictionary.entries[i], out);
  }
  out.append("],");
  json::write_string(kData, out);
  out.push_back(':');
  cursor = 0;
  write_replaced(root, counts, dictionary, cursor, out);
  out.push_back('}');
  return out;
}

// Whether some candidate occurs twice: else replacing changes nothing.
bool any_repeat(const Counts& counts) {
  for (std::uint32_t n : counts.occurrences) {
    if (n >= 2) return true;
  }
  return false;
}

}  // namespace

std::expected<std::string, JsonDictError> dict_json(std::string_view payload) {
  if (payload.empty()) return std::string();
  auto parsed = json::parse(payload);
  if (!parsed) return std::unexpected(JsonDictError{std::move(parsed.error())});
  std::optional<std::string> out = dict_document(*parsed, payload.size());
  return out ? std::move(*out) : std::string(payload);
}

std::optional<std::string> dict_document(const json::Value& document, std::size_t text_size) {
  Counts counts = count_candidates(document);
  if (!any_repeat(counts)) return std::nullopt;
  counts.text_ids = TextIds();  // only the ids and the nodes are needed from here on
  return write_envelope(document, counts, text_size);
}

bool restores_to(const json::Value& candidate, const json::Value& original) {
  if (candidate.is_object() && candidate.as_object().size() == 2) {
    const json::Value* entries = candidate.as_object().find(kDict);
    const json::Value* data = candidate.as_object().find(kData);
    if (entries != nullptr && data != nullptr && entries->is_array()) {
      return expands_to(*data, entries->as_array(), original);
    }
  }
  return candidate == original;
}

bool restores_compactly_as(const json::Value& candidate, std::string_view text) {
  if (candidate.is_object() && candidate.as_object().size() == 2) {
    const json::Value* entries = candidate.as_object().find(kDict);
    const json::Value* data = candidate.as_object().find(kData);
    if (entries != nullptr && data != nullptr && entries->is_array()) {
      json::CompactMatcher matcher(text);
      return matches_expanded(*data, entries->as_array(), matcher) && matcher.at_end();
    }
  }
  return json::writes_compactly_as(candidate, text);
}

std::expected<std::string, JsonDictError> undict_json(std::string_view text) {
  if (text.empty()) return std::string();
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(JsonDictError{std::move(parsed.error())});
  return json::write_compact(restore(std::move(*parsed)));
}

bool round_trips(std::string_view input, std::string_view output) {
  auto original = json::parse(input);
  auto candidate = json::parse(output);
  if (!original || !candidate) return false;
  return restore(std::move(*candidate)) == *original;
}

}  // namespace zx::json_dict
