/*
 * Tests lossy pruning of JSON arrays: prune parses a document, finds arrays eligible for pruning,
 * ranks their elements (failure signals, numeric outliers, edges, shapes taking turns) and keeps
 * what the keep ratio allows under a token estimator, replacing the rest with $zx_ref markers that
 * carry a sha256 hash and a namespace. Helpers build records of equal byte cost and ratios that
 * keep an exact number of them under the byte heuristic. Other tests check that revert_markers
 * undoes markers through RFC 6901 pointers, that counts add up across the cuts a CutTable
 * declares, and that Pruner's windowed re-counts choose as full re-counts do.
 */
#include "zanthorix/transforms/json_prune.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "random_json.h"
#include "zanthorix/sha256.h"
#include "zanthorix/token_estimator.h"

namespace zx::json_prune {
namespace {

// Byte heuristic estimator, used by tests that need no exact tokenizer; it declares no cuts
// (checked in CutTable.CountsAddUpAcrossDeclaredCuts).
const ByteHeuristicEstimator kHeuristic;

// The exact o200k_base estimator; tests that need it skip without it.
const TokenEstimator* exact_or_null() {
  // Built once, on the first call. A failed build is stored as null, which REQUIRE_EXACT_ESTIMATOR
  // turns into a skip.
  static const std::unique_ptr<TiktokenEstimator> estimator = [] {
    auto built = TiktokenEstimator::o200k_base();
    return built ? std::move(*built) : nullptr;
  }();
  return estimator.get();
}
// Dereferences without a check, so it may be called only after REQUIRE_EXACT_ESTIMATOR has passed.
const TokenEstimator& exact_estimator() { return *exact_or_null(); }
// Expands to a bare if statement whose GTEST_SKIP returns from the test, so it must stand as the
// first statement of a test body.
#define REQUIRE_EXACT_ESTIMATOR() \
  if (exact_or_null() == nullptr) GTEST_SKIP() << "the exact estimator is unavailable"

// The exact counts, but without the cuts: every count is of the whole text.
// Counts the whole arrays it is asked about (the exact re-counts).
class UncutEstimator final : public TokenEstimator {
 public:
  EstimatorInfo info() const override { return exact_estimator().info(); }
  // Texts starting "[{" or "[\"" are taken to be whole arrays, since the listings' arrays start
  // with an object or a string; the count is read at the end of
  // Pruner.SelectionsMatchFullRecounts.
  std::uint64_t count_bytes(std::string_view bytes) const override {
    if (bytes.starts_with("[{") || bytes.starts_with("[\"")) ++array_counts;
    return exact_estimator().count_bytes(bytes);
  }
  // Mutable because count_bytes is const.
  mutable int array_counts = 0;
};

// Fields in brace order: preserved paths, marker namespace, keep ratio.
LossyOptions options(double keep_ratio, std::vector<std::string> preserve = {}) {
  return LossyOptions{std::move(preserve), "default", keep_ratio};
}

json::Value parse(std::string_view text) { return *json::parse(text); }

bool is_marker(const json::Value& v) { return v.is_object() && v.find("$zx_ref") != nullptr; }

// Positions of the elements of `array` that were kept (not markers).
std::set<std::size_t> kept_positions(const json::Value& array) {
  std::set<std::size_t> kept;
  for (std::size_t i = 0; i < array.as_array().size(); ++i) {
    if (!is_marker(array.as_array()[i])) kept.insert(i);
  }
  return kept;
}

// An object with the given members, padded with a "pad" string so that its
// compact JSON is exactly `width` bytes: every such record costs the same.
json::Value record(std::vector<std::pair<std::string, json::Value>> members, std::size_t width = 300) {
  // width must be at least the length with an empty pad, or the subtraction below wraps. For
  // {"id":1} the unpadded text {"id":1,"pad":""} is 17 bytes, so the pad gets 283 'p' bytes and
  // the total is 300.
  json::Object o;
  for (auto& [k, v] : members) o.append_unique(k, std::move(v));
  o.append_unique("pad", json::Value(""));
  std::size_t len = json::write_compact(json::Value(o)).size();
  *o.find("pad") = json::Value(std::string(width - len, 'p'));
  return json::Value(std::move(o));
}

// A keep ratio whose budget keeps exactly `kept` of `n` equal-cost records
// under the byte heuristic: enough for the estimate with its allowance, too
// little for one more element even when measured exactly.
double ratio_keeping(std::size_t kept, std::size_t n, const json::Value& sample) {
  // e is the estimate for one record and m the estimate for a marker, built with a 64-character
  // hash like a sha256 hex digest. diff is what dropping one element saves.
  const std::int64_t e = static_cast<std::int64_t>(kHeuristic.count_bytes(json::write_compact(sample)));
  const std::int64_t m = static_cast<std::int64_t>(
      kHeuristic.count_bytes(json::write_compact(marker_json(std::string(64, 'a'), "default"))));
  const std::int64_t diff = e - m;
  // With diff >= 40 and kept <= 12, the extra terms (at most 6 + 33 + 0.25) stay under one diff,
  // so the budget never has room for one more element.
  EXPECT_GE(diff, 40);
  // Example: kept 3, n 20, diff 50 gives budget 150 + 1 + 33 = 184 and ratio 184.25 / 1000 =
  // 0.18425.
  const std::int64_t budget = static_cast<std::int64_t>(kept) * diff + static_cast<std::int64_t>(kept) / 2 + 33;
  return (static_cast<double>(budget) + 0.25) / static_cast<double>(static_cast<std::int64_t>(n) * diff);
}

// ---- Guards and eligibility ------------------------------------------------------

TEST(Prune, NothingToPrune) {
  // prune returns an error only on failure; an empty inner value means nothing was pruned.
  auto r = prune("not json", options(1.0), kHeuristic);  // a ratio of 1 never parses
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_FALSE(*prune("", options(0.3), kHeuristic));
  for (const char* doc : {"{\"a\":[1]}", "[]", "5", "\"text\"", "{\"a\":[[1]],\"b\":{}}", "[1,2,3,4,5]"}) {
    auto none = prune(doc, options(0.0), kHeuristic);
    ASSERT_TRUE(none) << doc;
    EXPECT_FALSE(*none) << doc;  // no array of two or more, or elements cheaper than markers
  }
  // Invalid JSON is an error once the ratio is below 1, and its parse_error is the reader's error
  // for the same text.
  auto bad = prune("not json", options(0.3), kHeuristic);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().parse_error.to_string(), json::parse("not json").error().to_string());
}

TEST(Prune, EligibleArraysCarryDottedPathsAndEscapedPointers) {
  json::Value doc = parse(R"({"data":[{"items":[1,2]}],"a/b~c":[3,4],"x":{"y":[[5,6]]},"z":[[7],[8]],"e":[]})");
  // path joins member names with dots and leaves out array indices; pointer is RFC 6901, with "~"
  // written as "~0" and "/" as "~1". "x.y" points at /x/y/0 because the outer array has one
  // element, while "z" has two and is eligible itself. The empty "e" is left out.
  auto arrays = collect_eligible_arrays(doc);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& a : arrays) got.emplace_back(a.path, a.pointer);
  std::vector<std::pair<std::string, std::string>> want = {
      {"data.items", "/data/0/items"}, {"a/b~c", "/a~1b~0c"}, {"x.y", "/x/y/0"}, {"z", "/z"}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(arrays[3].items->size(), 2u);  // not looked into: [7] and [8] are elements
  // The root array has the empty pointer.
  EXPECT_EQ(collect_eligible_arrays(parse("[1,2]"))[0].pointer, "");
}

TEST(Prune, PreservedPaths) {
  struct Case {
    std::string path;
    std::vector<std::string> preserve;
    bool preserved;
  };
  // From the cases: an entry preserves a path when it equals the path, or starts with the path
  // plus a dot and goes on. Matching is case-sensitive, an entry shorter than the path preserves
  // nothing, and the root path is preserved by any non-empty list, even [""].
  const Case cases[] = {
      {"", {}, false},
      {"", {"anything"}, true},
      {"", {""}, true},
      {"items", {"items"}, true},
      {"items", {"items.name"}, true},
      {"items", {"items."}, false},
      {"items", {"item"}, false},
      {"items", {"Items"}, false},
      {"items", {"other", "items"}, true},
      {"a.b", {"a"}, false},
      {"a.b", {"a.b.c.d"}, true},
      {"a.bc", {"a.b"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_preserved(c.path, c.preserve), c.preserved) << c.path;
}

TEST(Prune, PreservedArraysStayWhole) {
  json::Array items, other;
  for (int i = 0; i < 6; ++i) {
    items.push_back(record({{"id", i}}));
    other.push_back(record({{"id", i + 100}}));
  }
  json::Object doc;
  doc.append_unique("items", json::Value(items));
  doc.append_unique("other", json::Value(other));
  const std::string text = json::write_compact(json::Value(doc));

  // Ratio 0 would drop every record, but "items" is preserved and comes back equal, while every
  // element of "other" becomes a marker.
  auto r = prune(text, options(0.0, {"items"}), kHeuristic);
  ASSERT_TRUE(r && *r);
  const json::Value& out = (*r)->value;
  EXPECT_EQ(*out.find("items"), json::Value(items));
  EXPECT_TRUE(kept_positions(*out.find("other")).empty());
  for (const auto& d : (*r)->dropped) EXPECT_TRUE(d.pointer.starts_with("/other/")) << d.pointer;

  // A root array is preserved by any preserve path at all.
  auto root = prune(json::write_compact(json::Value(items)), options(0.0, {"x"}), kHeuristic);
  ASSERT_TRUE(root);
  EXPECT_FALSE(*root);
}

// ---- Which elements are kept -------------------------------------------------------

TEST(Prune, FailureSignalsAreKeptFirst) {
  json::Array items;
  for (int i = 0; i < 20; ++i) items.push_back(record({{"id", i}, {"status", 200}, {"ok", true}}));
  items[3] = record({{"id", 3}, {"status", 404.0}, {"ok", true}});  // a float status is no signal
  items[5] = record({{"id", 5}, {"status", 503}, {"ok", true}});
  items[9] = record({{"id", 9}, {"status", 200}, {"ok", false}});
  items[14] = record({{"id", 14}, {"Status", 404}, {"ok", true}});  // keys compare lower-cased
  const std::string text = json::write_compact(json::Value(items));

  // The budget fits exactly 3 of the 20 equal-cost records; all three go to signals (503, ok
  // false, Status 404), so no edge such as 0 or 19 gets in.
  auto r = prune(text, options(ratio_keeping(3, 20, items[0])), kHeuristic);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(kept_positions((*r)->value), (std::set<std::size_t>{5, 9, 14}));
}

TEST(Prune, CountingSignalsAndOutliersComeBeforeEdges) {
  json::Array items;
  // Latencies 10 to 12 form the baseline: 9000 at 7 is an outlier, and 4 carries a nonzero retry
  // count.
  for (int i = 0; i < 12; ++i) items.push_back(record({{"id", "n"}, {"latency_ms", 10 + i % 3}, {"retries", 0}}));
  items[7] = record({{"id", "n"}, {"latency_ms", 9000}, {"retries", 0}});
  items[4] = record({{"id", "n"}, {"latency_ms", 11}, {"retries", 2}});
  const std::string text = json::write_compact(json::Value(items));

  auto two = prune(text, options(ratio_keeping(2, 12, items[0])), kHeuristic);
  ASSERT_TRUE(two && *two);
  EXPECT_EQ(kept_positions((*two)->value), (std::set<std::size_t>{4, 7}));
  auto four = prune(text, options(ratio_keeping(4, 12, items[0])), kHeuristic);
  ASSERT_TRUE(four && *four);
  EXPECT_EQ(kept_positions((*four)->value), (std::set<std::size_t>{0, 4, 7, 11}));  // then the edges
}

TEST(Prune, ShapesTakeTurns) {
  json::Array items;
  for (int i = 0; i < 8; ++i) items.push_back(record({{"user", "u"}, {"action", "login"}}));
  for (int i = 0; i < 8; ++i) items.push_back(record({{"job", "j"}, {"state", "done"}}));
  const std::string text = json::write_compact(json::Value(items));

  // The groups' first candidates are both edges (positions 0 and 15), so the
  // groups go in fingerprint order: "action,pad,user" before "job,pad,state".
  auto r = prune(text, options(ratio_keeping(4, 16, items[0])), kHeuristic);
  ASSERT_TRUE(r && *r);
  // After the two edges, each group gives one more, 1 and 8.
  EXPECT_EQ(kept_positions((*r)->value), (std::set<std::size_t>{0, 1, 15, 8}));
}

TEST(Prune, WalkOrderInterleavesGroupsAndSortsWithinThem) {
  // Fields: fingerprint, score, signal flag, edge flag, and two zeros.
  auto c = [](std::string fp, double score, bool signal, bool edge) {
    return Candidate{std::move(fp), score, signal, edge, 0, 0};
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Candidate> cs = {
      c("b", 0, false, true),     // 0
      c("a", 0, false, false),    // 1
      c("a", 5, false, false),    // 2
      c("b", 1, false, false),    // 3
      c("a", 0, true, false),     // 4
      c("c", nan, false, false),  // 5
      c("a", 0, false, true),     // 6
      c("c", 2, false, false),    // 7
  };
  // Groups: a = [4 signal, 2 score 5, 6 edge, 1]; b = [3 score 1, 0 edge];
  // c = [5, 7] (a NaN score ties with everything, so they keep their order).
  // Group order by first candidates: a (signal), b (score 1), c (NaN ties
  // with b's 1 and with a's, so c stays after b by fingerprint).
  EXPECT_EQ(diversity_walk_order(cs), (std::vector<std::size_t>{4, 3, 5, 2, 0, 7, 6, 1}));
}

TEST(Prune, NumericStatistics) {
  EXPECT_EQ(exact_median({3, 1, 2}), 2);
  // An even count averages the middle two: 2 and 3 give 2.5.
  EXPECT_EQ(exact_median({4, 1, 3, 2}), 2.5);
  // "$self" takes the top-level numbers 1, 3, 10 (true is not counted): median 3, deviations 2, 0,
  // 7, MAD 2. "a" takes 2 and 6: median 4, deviations 2 and 2, MAD 2.
  auto stats = numeric_field_stats(parse(R"([1,{"a":2,"b":"x","n":{"c":1}},3,{"a":6,"d":1},10,true])").as_array());
  ASSERT_EQ(stats.size(), 2u);  // "$self" and "a"; "d" has one value, "c" is nested
  EXPECT_EQ(stats["$self"].median, 3);
  EXPECT_EQ(stats["$self"].mad, 2);
  EXPECT_EQ(stats["a"].median, 4);
  EXPECT_EQ(stats["a"].mad, 2);
  // Top-level keys only, sorted bytewise, so "B" comes before "a"; a non-object gives its kind's
  // name.
  EXPECT_EQ(structural_fingerprint(parse(R"({"b":1,"a":{"z":1},"B":2})")), "B,a,b");
  EXPECT_EQ(structural_fingerprint(parse("{}")), "");
  EXPECT_EQ(structural_fingerprint(parse("-1.5")), "number");
  EXPECT_EQ(structural_fingerprint(parse("[1]")), "array");
}

TEST(Prune, KeepRatioZeroDropsEveryDroppableElement) {
  json::Array items;
  for (int i = 0; i < 10; ++i) items.push_back(record({{"id", i}, {"status", i == 3 ? 500 : 200}}));
  items.push_back(json::Value(7));  // cheaper than a marker: always kept
  auto r = prune(json::write_compact(json::Value(items)), options(0.0), kHeuristic);
  ASSERT_TRUE(r && *r);
  // Ratio 0 drops even the status 500 signal; only the number at position 10 stays.
  EXPECT_EQ(kept_positions((*r)->value), std::set<std::size_t>{10});
  EXPECT_EQ((*r)->dropped.size(), 10u);
}

// ---- Markers, dropped items and reverting -----------------------------------------

// Realistic listings with assorted shapes: API records, log lines, nested
// objects, strings without digits, and tiny punctuation-only elements.
json::Value listing(std::mt19937_64& rng) {
  // rng is shared between calls, so each listing depends on how many came before. Cases 3 and 4
  // push a non-object element and skip the object push.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto words = [&](int n) {
    // The words hold multibyte text, quotes, a slash and a tilde, so dropped bytes and pointers
    // need escaping.
    static const char* const kWords[] = {"alpha", "beta",  "gamma", "delta",      "request",    "timeout", "user",
                                         "café",  "naïve", "—",     "\"quoted\"", "slash/path", "tilde~"};
    std::string s;
    for (int i = 0; i < n; ++i) s += std::string(i ? " " : "") + kWords[pick(13)];
    return s;
  };
  json::Array items;
  // Between 2 and 41 elements.
  const int n = 2 + pick(40);
  for (int i = 0; i < n; ++i) {
    json::Object o;
    switch (pick(6)) {
      case 0:
        o.append_unique("id", json::Value(static_cast<std::uint64_t>(pick(100000))));
        o.append_unique("service", json::Value(words(1)));
        o.append_unique("status", json::Value(pick(5) == 0 ? 503 : 200));
        o.append_unique("latency_ms", json::Value(pick(3) == 0 ? 2.5 * pick(1000) : 12.0));
        o.append_unique("message", json::Value(words(3 + pick(12))));
        break;
      case 1:
        o.append_unique("level", json::Value("info"));
        o.append_unique("text", json::Value(words(8 + pick(20))));
        o.append_unique("ok", json::Value(pick(4) != 0));
        break;
      case 2: {
        json::Object inner;
        inner.append_unique("k/ey", json::Value(words(5)));
        inner.append_unique("n", json::Value(static_cast<std::int64_t>(-pick(50))));
        o.append_unique("nested", json::Value(std::move(inner)));
        o.append_unique("tags", json::Value(json::Array{json::Value(words(2)), json::Value(words(2))}));
        break;
      }
      case 3: items.push_back(pick(2) ? json::Value(json::Object{}) : json::Value("---")); continue;
      case 4: items.push_back(json::Value(words(10 + pick(10)))); continue;
      default:
        o.append_unique("retries", json::Value(pick(3)));
        o.append_unique("error", json::Value(words(6 + pick(6))));
    }
    items.push_back(json::Value(std::move(o)));
  }
  json::Object doc;
  doc.append_unique("page", json::Value(1));
  doc.append_unique("results", json::Value(std::move(items)));
  // "meta" holds a single element, too few to be eligible.
  if (pick(2)) doc.append_unique("meta", json::Value(json::Array{json::Value(json::Object{})}));
  return json::Value(std::move(doc));
}

TEST(Prune, MarkersHashTheirElementsAndRevertingRestoresTheInput) {
  REQUIRE_EXACT_ESTIMATOR();
  std::mt19937_64 rng(11);
  int pruned_documents = 0;
  for (int trial = 0; trial < 60; ++trial) {
    // Every third trial uses a random value; the ratio cycles through 0, 0.25, 0.5, 0.75 and the
    // estimator alternates.
    json::Value doc = trial % 3 == 0 ? testing::RandomJson(trial).value() : listing(rng);
    const std::string text = json::write_compact(doc);
    const double k = (trial % 4) * 0.25;
    auto r = prune(text, {{}, "ns one", k}, trial % 2 ? kHeuristic : exact_estimator());
    ASSERT_TRUE(r);
    if (!*r) continue;
    ++pruned_documents;
    const PruneOutcome& out = **r;
    ASSERT_FALSE(out.dropped.empty());

    std::map<std::string, json::Value> originals;
    // Each dropped item's bytes must be the compact text of its element, with the hash as hex
    // sha256 of those bytes; the originals are keyed by pointer for revert_markers.
    for (const DroppedItem& d : out.dropped) {
      EXPECT_EQ(d.hash, hex_sha256(d.bytes));
      auto original = json::parse(d.bytes);
      ASSERT_TRUE(original);
      EXPECT_EQ(json::write_compact(*original), d.bytes);
      originals.emplace(d.pointer, *original);
    }
    // Every marker of the output names its element's hash and the namespace.
    std::size_t markers = 0;
    std::function<void(const json::Value&)> walk = [&](const json::Value& v) {
      if (is_marker(v)) {
        const json::Value& body = *v.find("$zx_ref");
        // The marker's compact text fixes the member order: hash, alg, namespace.
        EXPECT_EQ(json::write_compact(v), R"({"$zx_ref":{"hash":")" + std::string(body.find("hash")->as_string()) +
                                              R"(","alg":"sha256","namespace":"ns one"}})");
        ++markers;
        return;
      }
      if (v.is_array())
        for (const auto& e : v.as_array()) walk(e);
      if (v.is_object())
        for (const auto& m : v.as_object()) walk(m.value);
    };
    walk(out.value);
    EXPECT_EQ(markers, out.dropped.size());

    json::Value restored = revert_markers(out.value, originals);
    // Reverting with every dropped element must restore the input byte for byte.
    EXPECT_EQ(json::write_compact(restored), text);
  }
  EXPECT_GT(pruned_documents, 15);
}

TEST(Prune, DroppedItemsPointIntoTheDocument) {
  json::Array inner;
  for (int i = 0; i < 4; ++i) inner.push_back(record({{"i", i}}));
  json::Object holder;
  holder.append_unique("items", json::Value(inner));
  json::Object weird;
  weird.append_unique("a/b~c", json::Value(inner));
  json::Object doc;
  doc.append_unique("data", json::Value(json::Array{json::Value(holder)}));
  doc.append_unique("w", json::Value(weird));
  auto r = prune(json::write_compact(json::Value(doc)), options(0.0), kHeuristic);
  ASSERT_TRUE(r && *r);
  std::vector<std::string> pointers;
  for (const auto& d : (*r)->dropped) pointers.push_back(d.pointer);
  EXPECT_EQ(pointers,
            (std::vector<std::string>{"/data/0/items/0", "/data/0/items/1", "/data/0/items/2", "/data/0/items/3",
                                      "/w/a~1b~0c/0", "/w/a~1b~0c/1", "/w/a~1b~0c/2", "/w/a~1b~0c/3"}));
  const json::Value& first = (*r)->value.find("w")->find("a/b~c")->as_array()[2];
  EXPECT_EQ(first.find("$zx_ref")->find("hash")->as_string(), (*r)->dropped[6].hash);
}

TEST(RevertMarkers, ResolvesRfc6901PointersAndIgnoresTheRest) {
  // "//" names the empty key inside the empty key. The entries marked "no" go out of range, use a
  // leading zero or "-", lack the leading slash, name a missing member, step into a number, or use
  // the invalid escape "~2", and are ignored.
  json::Value doc = parse(R"({"a/b":[0,{"m~n":1}],"c":[1,2],"":{"":5}})");
  std::map<std::string, json::Value> originals = {
      {"/a~1b/1/m~0n", json::Value("x")}, {"/c/1", json::Value("y")},   {"//", json::Value("z")},
      {"/c/2", json::Value("no")},        {"/c/01", json::Value("no")}, {"/c/-", json::Value("no")},
      {"c", json::Value("no")},           {"/zz/0", json::Value("no")}, {"/c/0/x", json::Value("no")},
      {"/a~2b", json::Value("no")},
  };
  EXPECT_EQ(json::write_compact(revert_markers(doc, originals)), R"({"a/b":[0,{"m~n":"x"}],"c":[1,"y"],"":{"":"z"}})");
  // The empty pointer replaces the whole document.
  EXPECT_EQ(revert_markers(doc, {{"", json::Value(1)}}), json::Value(1));
}

// ---- Exact counting through cuts ---------------------------------------------------

// The windows of the exact re-count rest on this: across every cut the
// estimator declares, the counts of the two sides add up to the whole.
TEST(CutTable, CountsAddUpAcrossDeclaredCuts) {
  REQUIRE_EXACT_ESTIMATOR();
  const TokenEstimator& exact = exact_estimator();
  // A CutTable answers, for a pair of adjacent bytes, whether the estimator declares a cut between
  // them.
  const CutTable cuts(exact);
  const CutTable none(kHeuristic);
  std::mt19937_64 rng(5);
  std::vector<std::string> texts = {"a1",
                                    " 1",
                                    "x 1",
                                    "12345678",
                                    "<|endoftext|>1<|endoftext|>x2",
                                    "abc123def456 789\n\t10",
                                    "{\"id\":1,\"v\":[1,2,3.5e10]}",
                                    "'s1 don't2",
                                    "\u00b21 \u0661\u0662x3"};
  for (int i = 0; i < 80; ++i) texts.push_back(json::write_compact(listing(rng)));
  for (int i = 0; i < 30; ++i) texts.push_back(json::write_compact(testing::RandomJson(i).value()));
  std::size_t checked = 0;
  for (const std::string& t : texts) {
    const std::uint64_t whole = exact.count_bytes(t);
    for (std::size_t p = 1; p < t.size(); ++p) {
      const auto before = static_cast<unsigned char>(t[p - 1]), after = static_cast<unsigned char>(t[p]);
      EXPECT_FALSE(none.is_cut(before, after));
      if (!cuts.is_cut(before, after)) continue;
      ++checked;
      // Stops at the first cut whose two sides do not add up to the whole.
      ASSERT_EQ(exact.count_bytes(t.substr(0, p)) + exact.count_bytes(t.substr(p)), whole) << t << " cut at " << p;
    }
  }
  // Makes sure enough cuts were seen for the check to mean something.
  EXPECT_GT(checked, 1000u);
}

// The greedy selection measures an uncertain element by re-counting only
// around it; the choice must be the one a full re-count of the array makes.
TEST(Pruner, SelectionsMatchFullRecounts) {
  REQUIRE_EXACT_ESTIMATOR();
  const UncutEstimator uncut;
  std::mt19937_64 rng(23);
  for (int trial = 0; trial < 120; ++trial) {
    const std::string text = json::write_compact(listing(rng));
    // The same text is prepared twice, once with the exact estimator and its cuts, once with
    // UncutEstimator, which always counts whole texts.
    auto windowed = Pruner::prepare(text, {}, "default", exact_estimator());
    auto full = Pruner::prepare(text, {}, "default", uncut);
    ASSERT_TRUE(windowed && full);
    for (double k : {0.0, 0.1, 0.3, 0.55, 0.9}) {
      auto a = windowed->select(k);
      auto b = full->select(k);
      ASSERT_EQ(a.has_value(), b.has_value()) << text;
      if (!a) continue;
      EXPECT_EQ(a->kept, b->kept) << "keep_ratio " << k << " " << text;
      // The selection's compact text must equal the compact writing of its rewritten tree.
      EXPECT_EQ(windowed->compact_text(*a), json::write_compact(windowed->rewrite_tree(*a)));

      auto whole = prune(text, {{}, "default", k}, exact_estimator());
      // Having seen select return a selection, prune with the same inputs is expected to prune and
      // give the same tree.
      ASSERT_TRUE(whole && *whole);
      EXPECT_EQ((*whole)->value, windowed->rewrite_tree(*a));
    }
  }
  EXPECT_GT(uncut.array_counts, 150);  // the exact re-counts did run
}

}  // namespace
}  // namespace zx::json_prune
