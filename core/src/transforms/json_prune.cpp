// Lossy pruning of JSON arrays.
//
// The document is walked depth-first; every array of two or more elements is
// eligible (and not looked into), an array of one element is looked through.
// Arrays on a preserved path stay whole. For every element of the others we
// know its compact JSON, the marker that would replace it, and the token
// cost of both. An element that costs no more than its marker is always kept;
// the rest are droppable.
//
// Which droppable elements to keep is a budgeted greedy walk. The walk order
// puts, within each element shape (fingerprint), failure signals first, then
// numeric outliers, then the first and last elements; the shapes take turns,
// so every shape gets one element before any gets a second. The budget is
// keep_ratio times the tokens that dropping every droppable element would
// save. An element is accepted while the running total stays under the cap,
// first by a cheap byte test, then by a token estimate with an allowance, and
// only then by an exact re-count of its array (at most 16 per array).
//
// Everything before the walk does not depend on keep_ratio, so a Pruner
// prepares it once and the lossy step searches over ratios with select().
//
// The exact re-count compares the array with the element kept against the
// array with its marker. Where the estimator says that counts add up across
// a cut between two bytes, only the stretch between the nearest cuts before
// and after the element can count differently, and only that stretch is
// counted; without such cuts it is the whole array. The difference, and so
// the selection, is the same either way.
#include "zanthorix/transforms/json_prune.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "zanthorix/sha256.h"

namespace zx::json_prune {
namespace {

constexpr std::size_t kMaxVerificationsPerArray = 16;
constexpr std::int64_t kEstimateAllowance = 32;
constexpr double kMadToStandardDeviation = 1.4826;
constexpr double kScoreOfFlatField = 1000.0;
constexpr std::string_view kSelfKey = "$self";

// ---- Small helpers ------------------------------------------------------------

std::string escape_pointer_token(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out.push_back(c);
  }
  return out;
}

double number_as_double(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::UInt: return static_cast<double>(v.as_uint());
    case json::Kind::Int: return static_cast<double>(v.as_int());
    default: return v.as_float();
  }
}

bool is_integer(const json::Value& v) { return v.kind() == json::Kind::UInt || v.kind() == json::Kind::Int; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

template <std::size_t N>
bool one_of(std::string_view key, const std::string_view (&names)[N]) {
  return std::find(std::begin(names), std::end(names), key) != std::end(names);
}

// An object element that reports a failure: a false health flag, a positive
// error or retry count, or an HTTP-style error status.
bool has_failure_signal(const json::Value& element) {
  static constexpr std::string_view kHealthFlags[] = {"ok", "valid", "passed", "success", "healthy"};
  static constexpr std::string_view kFailureCounts[] = {"error_count", "retry_count", "failure_count",
                                                        "failures",    "errors",      "retries"};
  static constexpr std::string_view kStatusCodes[] = {"status", "status_code", "http_status", "code"};
  if (!element.is_object()) return false;
  for (const auto& member : element.as_object()) {
    const std::string key = ascii_lower(member.key);
    const json::Value& v = member.value;
    if (one_of(key, kHealthFlags) && v.is_bool() && !v.as_bool()) return true;
    if (one_of(key, kFailureCounts) && v.is_number() && number_as_double(v) > 0) return true;
    if (one_of(key, kStatusCodes) && is_integer(v)) {
      double code = number_as_double(v);
      if (code >= 400 && code <= 599) return true;
    }
  }
  return false;
}

double outlier_score(double x, const FieldStats& stats) {
  if (stats.mad > 0) return std::fabs(x - stats.median) / (stats.mad * kMadToStandardDeviation);
  return x == stats.median ? 0.0 : kScoreOfFlatField;
}

using StatsMap = std::map<std::string, FieldStats, std::less<>>;

double element_score(const json::Value& element, const StatsMap& stats) {
  if (element.is_number()) {
    auto it = stats.find(kSelfKey);
    return it == stats.end() ? 0.0 : outlier_score(number_as_double(element), it->second);
  }
  double best = 0.0;
  if (element.is_object()) {
    for (const auto& member : element.as_object()) {
      if (!member.value.is_number()) continue;
      auto it = stats.find(member.key.view());
      if (it == stats.end()) continue;
      double s = outlier_score(number_as_double(member.value), it->second);
      if (s > best) best = s;  // a score that does not compare never wins
    }
  }
  return best;
}

// Whether `a` walks before `b`: signal first, higher score first, edge
// first. Scores that do not compare count as equal.
bool walks_before(const Candidate& a, const Candidate& b) {
  if (a.signal != b.signal) return a.signal;
  if (a.score > b.score) return true;
  if (a.score < b.score) return false;
  return a.edge && !b.edge;
}

// A stable bottom-up merge sort. Unlike std::stable_sort it is well defined
// for an order that is not strict weak (scores that do not compare).
template <class Less>
void stable_sort_indexes(std::vector<std::size_t>& v, Less less) {
  const std::size_t n = v.size();
  std::vector<std::size_t> buf(n);
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      std::size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      std::size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) buf[k++] = less(v[j], v[i]) ? v[j++] : v[i++];
      while (i < mid) buf[k++] = v[i++];
      while (j < hi) buf[k++] = v[j++];
    }
    v.swap(buf);
  }
}

// round(diff * k) with halves away from zero, k clamped to [0, 1], saturated
// to the signed 64-bit range; a NaN ratio gives 0.
std::int64_t keep_budget(std::int64_t diff, double keep_ratio) {
  if (std::isnan(keep_ratio)) return 0;
  double b = std::round(static_cast<double>(diff) * std::clamp(keep_ratio, 0.0, 1.0));
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (b >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (b < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(b);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

void collect(const json::Value& v, const std::string& path, const std::string& pointer,
             std::vector<EligibleArray>& out) {
  if (v.is_object()) {
    for (const auto& member : v.as_object()) {
      std::string child_path = path.empty() ? member.key.str() : path + "." + member.key.str();
      collect(member.value, child_path, pointer + "/" + escape_pointer_token(member.key), out);
    }
  } else if (v.is_array()) {
    const json::Array& items = v.as_array();
    if (items.size() >= 2) {
      out.push_back({path, pointer, &items});
    } else if (items.size() == 1) {
      collect(items[0], path, pointer + "/0", out);
    }
  }
}

// RFC 6901 resolution; nullptr for a pointer that names nothing.
json::Value* resolve_pointer(json::Value& root, std::string_view pointer) {
  if (pointer.empty()) return &root;
  if (pointer.front() != '/') return nullptr;
  json::Value* cur = &root;
  std::size_t pos = 1;
  for (;;) {
    std::size_t end = std::min(pointer.find('/', pos), pointer.size());
    std::string token;
    for (std::size_t i = pos; i < end; ++i) {
      if (pointer[i] != '~') {
        token.push_back(pointer[i]);
        continue;
      }
      if (i + 1 >= end || (pointer[i + 1] != '0' && pointer[i + 1] != '1')) return nullptr;
      token.push_back(pointer[++i] == '0' ? '~' : '/');
    }
    if (cur->is_object()) {
      cur = cur->as_object().find(token);
      if (cur == nullptr) return nullptr;
    } else if (cur->is_array()) {
      bool digits = !token.empty() && (token == "0" || token.front() != '0') && token.size() <= 19 &&
                    std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (!digits) return nullptr;
      std::size_t index = std::stoull(token);
      json::Array& items = cur->as_array();
      if (index >= items.size()) return nullptr;
      cur = &items[index];
    } else {
      return nullptr;
    }
    if (end == pointer.size()) return cur;
    pos = end + 1;
  }
}

}  // namespace

bool carries_failure_signal(const json::Value& element) { return has_failure_signal(element); }

double unusual_value_score(const json::Value& element, const std::map<std::string, FieldStats, std::less<>>& stats) {
  return element_score(element, stats);
}

// ---- Markers and reverting ----------------------------------------------------

json::Value marker_json(std::string_view hash, std::string_view ns) {
  json::Object body;
  body.append_unique("hash", json::Value(hash));
  body.append_unique("alg", json::Value("sha256"));
  body.append_unique("namespace", json::Value(ns));
  json::Object marker;
  marker.append_unique("$zx_ref", json::Value(std::move(body)));
  return json::Value(std::move(marker));
}

json::Value revert_markers(const json::Value& value, const std::map<std::string, json::Value>& originals) {
  json::Value out = value;
  for (const auto& [pointer, original] : originals) {
    if (json::Value* target = resolve_pointer(out, pointer)) *target = original;
  }
  return out;
}

// ---- Steps ---------------------------------------------------------------------

std::vector<EligibleArray> collect_eligible_arrays(const json::Value& root) {
  std::vector<EligibleArray> out;
  collect(root, "", "", out);
  return out;
}

bool is_preserved(std::string_view path, std::span<const std::string> preserve_paths) {
  std::string prefix = path.empty() ? std::string() : std::string(path) + ".";
  for (const std::string& p : preserve_paths) {
    if (p == path) return true;
    if (p.size() > prefix.size() && p.starts_with(prefix)) return true;
  }
  return false;
}

double exact_median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

StatsMap numeric_field_stats(const json::Array& items) {
  std::map<std::string, std::vector<double>, std::less<>> values;
  for (const json::Value& element : items) {
    if (element.is_number()) {
      values[std::string(kSelfKey)].push_back(number_as_double(element));
    } else if (element.is_object()) {
      for (const auto& member : element.as_object()) {
        if (member.value.is_number()) values[member.key.str()].push_back(number_as_double(member.value));
      }
    }
  }
  StatsMap stats;
  for (auto& [key, xs] : values) {
    if (xs.size() < 2) continue;
    double median = exact_median(xs);
    for (double& x : xs) x = std::fabs(x - median);
    stats.emplace(key, FieldStats{median, exact_median(std::move(xs))});
  }
  return stats;
}

std::string structural_fingerprint(const json::Value& element) {
  switch (element.kind()) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return "bool";
    case json::Kind::UInt:
    case json::Kind::Int:
    case json::Kind::Float: return "number";
    case json::Kind::String: return "string";
    case json::Kind::Array: return "array";
    case json::Kind::Object: break;
  }
  std::vector<std::string_view> keys;
  for (const auto& member : element.as_object()) keys.push_back(member.key);
  std::sort(keys.begin(), keys.end());
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(keys[i]);
  }
  return out;
}

std::vector<std::size_t> diversity_walk_order(std::span<const Candidate> droppable) {
  // Groups in ascending byte order of their fingerprints, members in
  // candidate order; then both sorted stably by the walk keys.
  std::map<std::string_view, std::vector<std::size_t>> by_fingerprint;
  for (std::size_t i = 0; i < droppable.size(); ++i) by_fingerprint[droppable[i].fingerprint].push_back(i);

  std::vector<std::vector<std::size_t>> groups;
  groups.reserve(by_fingerprint.size());
  auto before = [&](std::size_t a, std::size_t b) { return walks_before(droppable[a], droppable[b]); };
  for (auto& [fingerprint, members] : by_fingerprint) {
    stable_sort_indexes(members, before);
    groups.push_back(std::move(members));
  }
  std::vector<std::size_t> group_order(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) group_order[g] = g;
  stable_sort_indexes(group_order, [&](std::size_t a, std::size_t b) { return before(groups[a][0], groups[b][0]); });

  std::vector<std::size_t> order;
  order.reserve(droppable.size());
  for (std::size_t round = 0; order.size() < droppable.size(); ++round) {
    for (std::size_t g : group_order) {
      if (round < groups[g].size()) order.push_back(groups[g][round]);
    }
  }
  return order;
}

std::string assemble(std::span<const std::string> items, const std::vector<bool>& kept,
                     std::span<const std::string> markers) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(kept[i] ? items[i] : markers[i]);
  }
  out.push_back(']');
  return out;
}

// ---- Counting ------------------------------------------------------------------

CutTable::CutTable(const TokenEstimator& estimator) : pairs_(256 * 256, 0) {
  for (unsigned before = 0; before < 256; ++before) {
    for (unsigned after = 0; after < 256; ++after) {
      if (estimator.additive_between(static_cast<unsigned char>(before), static_cast<unsigned char>(after))) {
        pairs_[before * 256 + after] = 1;
        may_follow_cut_[after] = true;
        any_ = true;
      }
    }
  }
}

// ---- Pruner --------------------------------------------------------------------

struct Pruner::State {
  struct Array {
    EligibleArray where;
    bool preserved = false;
    std::vector<std::string> texts;    // compact JSON of each element
    std::vector<std::string> markers;  // compact JSON of each element's marker
    std::vector<std::string> hashes;
    std::vector<std::int64_t> text_tokens, marker_tokens;
    std::vector<bool> always_kept;  // elements that cost no more than their marker
  };

  explicit State(const TokenEstimator& e) : estimator(&e), cuts(e) {}

  std::int64_t count(std::string_view text) const { return static_cast<std::int64_t>(estimator->count_bytes(text)); }
  std::string_view part(const Array& a, const std::vector<bool>& kept, std::size_t i) const {
    return kept[i] ? a.texts[i] : a.markers[i];
  }
  // Tokens of the array with element `i` kept minus with its marker, the
  // other elements as `kept` says.
  std::int64_t exact_delta(const Array& a, std::vector<bool>& kept, std::size_t i) const;

  const TokenEstimator* estimator;
  CutTable cuts;
  json::Value document;
  std::string ns;
  std::vector<Array> arrays;
  std::vector<Candidate> droppable;
  std::vector<std::size_t> walk;  // positions into droppable
  std::int64_t item_tokens = 0, marker_tokens = 0, marker_bytes = 0;
};

namespace {

// The text before element `i` of the assembled array ("[" and the earlier
// parts with their commas), from its last cut on; all of it when it has no
// cut. Built backwards so that the work is proportional to what is kept.
template <class PartFn>
std::string prefix_window(std::size_t i, PartFn part, const CutTable& cuts) {
  std::string reversed;
  auto push = [&](std::string_view piece) -> bool {
    std::size_t start = reversed.size();
    reversed.append(piece.rbegin(), piece.rend());
    for (std::size_t k = start == 0 ? 0 : start - 1; k + 1 < reversed.size(); ++k) {
      // reversed[k + 1] comes right before reversed[k] in the text.
      if (cuts.is_cut(static_cast<unsigned char>(reversed[k + 1]), static_cast<unsigned char>(reversed[k]))) {
        reversed.resize(k + 1);
        return true;
      }
    }
    return false;
  };
  bool found = push(i == 0 ? "[" : ",");
  for (std::size_t j = i; !found && j > 0; --j) {
    found = push(part(j - 1)) || push(j - 1 == 0 ? "[" : ",");
  }
  std::reverse(reversed.begin(), reversed.end());
  return reversed;
}

// The text after element `i` up to its first cut; all of it when it has none.
template <class PartFn>
std::string suffix_window(std::size_t i, std::size_t n, PartFn part, const CutTable& cuts) {
  std::string text;
  auto push = [&](std::string_view piece) -> bool {
    std::size_t start = text.size();
    text.append(piece);
    for (std::size_t p = std::max<std::size_t>(start, 1); p < text.size(); ++p) {
      if (cuts.is_cut(static_cast<unsigned char>(text[p - 1]), static_cast<unsigned char>(text[p]))) {
        text.resize(p);
        return true;
      }
    }
    return false;
  };
  bool found = push(i + 1 == n ? "]" : ",");
  for (std::size_t j = i + 1; !found && j < n; ++j) found = push(part(j)) || push(j + 1 == n ? "]" : ",");
  return text;
}

}  // namespace

std::int64_t Pruner::State::exact_delta(const Array& a, std::vector<bool>& kept, std::size_t i) const {
  if (!cuts.any()) {
    kept[i] = true;
    const std::int64_t with_element = count(assemble(a.texts, kept, a.markers));
    kept[i] = false;
    return with_element - count(assemble(a.texts, kept, a.markers));
  }
  auto part_at = [&](std::size_t j) { return part(a, kept, j); };
  const std::string before = prefix_window(i, part_at, cuts);
  const std::string after = suffix_window(i, a.texts.size(), part_at, cuts);
  return count(before + a.texts[i] + after) - count(before + a.markers[i] + after);
}

Pruner::Pruner(std::unique_ptr<State> state) : state_(std::move(state)) {}
Pruner::Pruner(Pruner&&) noexcept = default;
Pruner& Pruner::operator=(Pruner&&) noexcept = default;
Pruner::~Pruner() = default;

std::expected<Pruner, JsonPruneError> Pruner::prepare(std::string_view bytes,
                                                      std::span<const std::string> preserve_paths, std::string_view ns,
                                                      const TokenEstimator& estimator) {
  auto parsed = json::parse(bytes);
  if (!parsed) return std::unexpected(JsonPruneError{parsed.error()});

  auto state = std::make_unique<State>(estimator);
  state->document = std::move(*parsed);
  state->ns = std::string(ns);

  // Every marker is this prefix, the hash and this suffix.
  const std::string marker_prefix = "{\"$zx_ref\":{\"hash\":\"";
  std::string marker_suffix = "\",\"alg\":\"sha256\",\"namespace\":";
  json::write_string(ns, marker_suffix);
  marker_suffix += "}}";

  for (EligibleArray& eligible : collect_eligible_arrays(state->document)) {
    State::Array& a = state->arrays.emplace_back();
    a.where = std::move(eligible);
    a.preserved = is_preserved(a.where.path, preserve_paths);
    if (a.preserved) continue;

    const json::Array& items = *a.where.items;
    const std::size_t n = items.size();
    const StatsMap stats = numeric_field_stats(items);
    a.always_kept.assign(n, false);
    for (std::size_t i = 0; i < n; ++i) {
      std::string text = json::write_compact(items[i]);
      std::string hash = hex_sha256(text);
      std::string marker = marker_prefix + hash + marker_suffix;
      std::int64_t text_tokens = state->count(text);
      std::int64_t marker_tokens = state->count(marker);
      if (text_tokens > marker_tokens) {
        state->droppable.push_back({structural_fingerprint(items[i]), element_score(items[i], stats),
                                    has_failure_signal(items[i]), i == 0 || i + 1 == n, state->arrays.size() - 1, i});
        state->item_tokens += text_tokens;
        state->marker_tokens += marker_tokens;
        state->marker_bytes += static_cast<std::int64_t>(marker.size());
      } else {
        a.always_kept[i] = true;
      }
      a.texts.push_back(std::move(text));
      a.hashes.push_back(std::move(hash));
      a.markers.push_back(std::move(marker));
      a.text_tokens.push_back(text_tokens);
      a.marker_tokens.push_back(marker_tokens);
    }
  }
  state->walk = diversity_walk_order(state->droppable);
  return Pruner(std::move(state));
}

std::optional<Selection> Pruner::select(double keep_ratio) const {
  if (keep_ratio >= 1.0 || state_->droppable.empty()) return std::nullopt;
  const State& s = *state_;

  Selection selection;
  for (const State::Array& a : s.arrays) selection.kept.push_back(a.always_kept);

  const std::int64_t cap = saturating_add(s.marker_tokens, keep_budget(s.item_tokens - s.marker_tokens, keep_ratio));
  std::int64_t tokens = s.marker_tokens;
  std::int64_t bytes = s.marker_bytes;
  std::int64_t accepted = 0;
  std::vector<std::size_t> verifications(s.arrays.size(), 0);

  for (std::size_t position : s.walk) {
    const Candidate& c = s.droppable[position];
    const State::Array& a = s.arrays[c.array];
    std::vector<bool>& kept = selection.kept[c.array];
    const std::int64_t new_bytes = bytes - static_cast<std::int64_t>(a.markers[c.index].size()) +
                                   static_cast<std::int64_t>(a.texts[c.index].size());
    const std::int64_t new_tokens = tokens - a.marker_tokens[c.index] + a.text_tokens[c.index];

    bool accept = false;
    if (new_bytes <= cap || new_tokens + accepted / 2 + kEstimateAllowance <= cap) {
      accept = true;
      tokens = new_tokens;
    } else if (verifications[c.array] < kMaxVerificationsPerArray) {
      ++verifications[c.array];
      const std::int64_t delta = s.exact_delta(a, kept, c.index);
      if (tokens + delta <= cap) {
        accept = true;
        tokens += delta;
      }
    }
    if (accept) {
      kept[c.index] = true;
      bytes = new_bytes;
      ++accepted;
    }
  }

  for (const Candidate& c : s.droppable) {
    if (!selection.kept[c.array][c.index]) return selection;
  }
  return std::nullopt;
}

namespace {

// Writes or rebuilds the document, numbering the arrays of two or more
// elements in the order collect_eligible_arrays found them.
template <class OnArray>
void write_rewritten(const json::Value& v, std::size_t& next_array, std::string& out, OnArray on_array) {
  if (!v.is_array() && !v.is_object()) {
    json::write_compact(v, out);
  } else if (v.is_array() && v.as_array().size() >= 2) {
    on_array(next_array++, v, out);
  } else {
    json::write_compact_container(v, out, [&](const json::Value& child, std::string& child_out) {
      write_rewritten(child, next_array, child_out, on_array);
    });
  }
}

template <class OnArray>
json::Value rebuild_rewritten(const json::Value& v, std::size_t& next_array, OnArray on_array) {
  switch (v.kind()) {
    case json::Kind::Object: {
      json::Object obj;
      obj.reserve(v.as_object().size());
      for (const auto& member : v.as_object()) {
        obj.append_unique(member.key, rebuild_rewritten(member.value, next_array, on_array));
      }
      return json::Value(std::move(obj));
    }
    case json::Kind::Array: {
      const json::Array& items = v.as_array();
      if (items.size() >= 2) return on_array(next_array++, v);
      json::Array copy;
      for (const json::Value& item : items) copy.push_back(rebuild_rewritten(item, next_array, on_array));
      return json::Value(std::move(copy));
    }
    default: return v;
  }
}

}  // namespace

std::uint64_t Pruner::count_tokens(std::string_view text) const { return state_->estimator->count_bytes(text); }

std::string Pruner::compact_text(const Selection& selection) const {
  const State& s = *state_;
  std::string out;
  std::size_t next_array = 0;
  write_rewritten(s.document, next_array, out, [&](std::size_t n, const json::Value& v, std::string& o) {
    const State::Array& a = s.arrays[n];
    if (a.preserved) {
      json::write_compact(v, o);
      return;
    }
    o.push_back('[');
    for (std::size_t i = 0; i < a.texts.size(); ++i) {
      if (i > 0) o.push_back(',');
      o.append(s.part(a, selection.kept[n], i));
    }
    o.push_back(']');
  });
  return out;
}

json::Value Pruner::rewrite_tree(const Selection& selection) const {
  const State& s = *state_;
  std::size_t next_array = 0;
  return rebuild_rewritten(s.document, next_array, [&](std::size_t n, const json::Value& v) {
    const State::Array& a = s.arrays[n];
    if (a.preserved) return v;
    const json::Array& items = v.as_array();
    json::Array copy;
    copy.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      copy.push_back(selection.kept[n][i] ? items[i] : marker_json(a.hashes[i], s.ns));
    }
    return json::Value(std::move(copy));
  });
}

std::vector<DroppedItem> Pruner::dropped_items(const Selection& selection) const {
  std::vector<DroppedItem> dropped;
  for (std::size_t n = 0; n < state_->arrays.size(); ++n) {
    const State::Array& a = state_->arrays[n];
    if (a.preserved) continue;
    for (std::size_t i = 0; i < a.texts.size(); ++i) {
      if (!selection.kept[n][i])
        dropped.push_back({a.hashes[i], a.texts[i], a.where.pointer + "/" + std::to_string(i)});
    }
  }
  return dropped;
}

std::expected<std::optional<PruneOutcome>, JsonPruneError> prune(std::string_view bytes, const LossyOptions& options,
                                                                 const TokenEstimator& estimator) {
  if (bytes.empty() || options.keep_ratio >= 1.0) return std::nullopt;
  auto pruner = Pruner::prepare(bytes, options.preserve_paths, options.namespace_, estimator);
  if (!pruner) return std::unexpected(pruner.error());
  auto selection = pruner->select(options.keep_ratio);
  if (!selection) return std::nullopt;
  return pruner->outcome(*selection);
}

}  // namespace zx::json_prune
