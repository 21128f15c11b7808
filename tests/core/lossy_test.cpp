#include "zanthorix/lossy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "zanthorix/json.h"
#include "zanthorix/retrieval.h"
#include "zanthorix/sha256.h"
#include "zanthorix/transforms/json_prune.h"

namespace fs = std::filesystem;

namespace zx {
namespace {

// The exact estimator when it can be built, else the byte heuristic: the
// step's decisions are compared with counts from the same estimator.
const TokenEstimator& estimator() {
  static const std::unique_ptr<TokenEstimator> chosen = []() -> std::unique_ptr<TokenEstimator> {
    if (auto built = TiktokenEstimator::o200k_base()) return std::move(*built);
    return std::make_unique<ByteHeuristicEstimator>();
  }();
  return *chosen;
}

// A listing of service records, each worth more tokens than its marker; a
// few report failures.
std::string listing(int n, std::string_view extra_message = "") {
  json::Array items;
  for (int i = 0; i < n; ++i) {
    json::Object o;
    o.append_unique("id", json::Value(i));
    o.append_unique("service", json::Value(i % 3 == 0 ? "billing" : "search"));
    o.append_unique("status", json::Value(i % 11 == 5 ? 503 : 200));
    o.append_unique("latency_ms", json::Value(12.5 + (i * 7) % 40));
    std::string message = "request handled for tenant " + std::to_string(i * 37 % 101) +
                          " after checking the cache, the replica set and the quota service; the response "
                          "was assembled from three shards, compressed, signed with the current key and "
                          "streamed back to the caller over the keep-alive connection it arrived on";
    if (i == 17) message += extra_message;
    o.append_unique("message", json::Value(message));
    items.push_back(json::Value(std::move(o)));
  }
  json::Object doc;
  doc.append_unique("page", json::Value(1));
  doc.append_unique("items", json::Value(std::move(items)));
  return json::write_compact(json::Value(std::move(doc)));
}

class LossyStep : public ::testing::Test {
 protected:
  LossyStep() {
    policy_.lossy = true;
    policy_.retrieval_store = (tmp_.path() / "store").string();
    policy_.retrieval_namespace = "run-1";
  }

  Result<LossyStepOutcome> run(std::string_view payload, std::optional<std::uint64_t> target = std::nullopt,
                               std::optional<std::uint64_t> tl = std::nullopt, std::vector<std::string> segments = {},
                               InputFormat format = InputFormat::Json) {
    const std::uint64_t t0 = estimator().count_bytes(payload);
    return run_lossy_step(payload, t0, tl.value_or(t0), format, target, policy_, estimator(), segments, slot_);
  }

  fs::path store_root() const { return *policy_.retrieval_store; }

  testing::TempDir tmp_{"zx-lossy"};
  CompressionPolicy policy_;
  std::optional<RetrievalReport> slot_;
};

std::vector<const json::Value*> markers_in(const json::Value& v) {
  std::vector<const json::Value*> out;
  if (const json::Value* body = v.find("$zx_ref")) {
    out.push_back(body);
  } else if (v.is_array()) {
    for (const auto& e : v.as_array())
      for (auto* m : markers_in(e)) out.push_back(m);
  } else if (v.is_object()) {
    for (const auto& m : v.as_object())
      for (auto* x : markers_in(m.value)) out.push_back(x);
  }
  return out;
}

TEST_F(LossyStep, SkipsWhenTheTargetIsMetOrTheFormatIsNotGenericJson) {
  const std::string payload = listing(30);
  auto met = run(payload, /*target=*/100000);
  ASSERT_TRUE(met);
  EXPECT_FALSE(met->adopted);
  EXPECT_EQ(met->record.status, TransformStatus::Skipped);
  EXPECT_EQ(met->record.skipped_reason, SkippedReason::TargetAlreadyMet);
  EXPECT_EQ(met->record.id, "json_prune");
  EXPECT_EQ(met->record.version, "1.0.0");
  EXPECT_EQ(met->record.tokens_before, met->record.tokens_after);

  for (InputFormat f : {InputFormat::OpenaiJson, InputFormat::AnthropicJson, InputFormat::PlainText}) {
    auto chat = run(payload, std::nullopt, std::nullopt, {}, f);
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->record.skipped_reason, SkippedReason::NotApplicableToFormat);
  }
  auto broken = run("{\"items\":[1,2", std::nullopt);
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->record.skipped_reason, SkippedReason::NotApplicableToFormat);

  auto nothing = run(R"({"a":[1],"b":{"c":"text"}})");
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->record.status, TransformStatus::NoOp);
  EXPECT_FALSE(nothing->record.skipped_reason);
  EXPECT_FALSE(slot_);
  EXPECT_FALSE(fs::exists(store_root()));
}

TEST_F(LossyStep, StoresEveryDroppedElementWhereRetrieveFindsIt) {
  const std::string payload = listing(40);
  auto out = run(payload);
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->adopted);
  EXPECT_EQ(out->record.status, TransformStatus::Applied);
  EXPECT_EQ(out->tokens, estimator().count_bytes(out->text));
  EXPECT_EQ(out->record.tokens_after, out->tokens);
  EXPECT_LT(out->tokens, out->record.tokens_before);
  EXPECT_EQ(out->record.saved_tokens, out->record.tokens_before - out->tokens);

  json::Value input = *json::parse(payload);
  json::Value output = *json::parse(out->text);
  const json::Array& before = input.find("items")->as_array();
  const json::Array& after = output.find("items")->as_array();
  ASSERT_EQ(before.size(), after.size());

  RetrievalStore store = RetrievalStore::filesystem(store_root());
  std::uint64_t markers = 0, bytes = 0;
  for (std::size_t i = 0; i < after.size(); ++i) {
    const json::Value* ref = after[i].find("$zx_ref");
    if (ref == nullptr) {
      EXPECT_EQ(after[i], before[i]);
      continue;
    }
    // A marker hands back exactly the element it replaced.
    auto parsed = parse_retrieval_reference(json::write_compact(after[i]));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->namespace_, "run-1");
    LookupResult found = store.retrieve(parsed->hash, *parsed->namespace_);
    ASSERT_EQ(found.status, LookupStatus::Found);
    EXPECT_EQ(found.bytes, json::write_compact(before[i]));
    ++markers;
    bytes += found.bytes.size();
  }
  EXPECT_GT(markers, 10u);
  EXPECT_LT(markers, before.size());  // signals and a share of the rest stay
  for (std::size_t i = 5; i < before.size(); i += 11) EXPECT_EQ(after[i], before[i]) << "status 503 at " << i;

  ASSERT_TRUE(slot_);
  EXPECT_EQ(slot_->store_namespace, "run-1");
  EXPECT_EQ(slot_->hash_algorithm, "sha256");
  EXPECT_EQ(slot_->marker_count, markers);
  EXPECT_EQ(slot_->persisted_original_bytes, bytes);
  EXPECT_EQ(slot_->skipped_original_bytes, 0u);
  EXPECT_EQ(slot_->ttl_seconds, 604800u);
}

TEST_F(LossyStep, SearchKeepsAsMuchAsTheTargetAllows) {
  const std::string payload = listing(60);
  auto first = run(payload);
  ASSERT_TRUE(first && first->adopted);
  const std::size_t markers_at_floor = markers_in(*json::parse(first->text)).size();

  // A target between the first attempt and the input: the search keeps more.
  const std::uint64_t target = (first->tokens + estimator().count_bytes(payload)) / 2;
  auto searched = run(payload, target);
  ASSERT_TRUE(searched && searched->adopted);
  EXPECT_LE(searched->tokens, target);
  EXPECT_GT(searched->tokens, first->tokens);
  EXPECT_LT(markers_in(*json::parse(searched->text)).size(), markers_at_floor);

  // A target even the first attempt misses: the first attempt as it is.
  auto missed = run(payload, first->tokens - 1);
  ASSERT_TRUE(missed && missed->adopted);
  EXPECT_EQ(missed->text, first->text);
}

TEST_F(LossyStep, RollsBackWhenTheLosslessAlternativeIsAsGood) {
  const std::string payload = listing(30);
  auto first = run(payload);
  ASSERT_TRUE(first && first->adopted);
  slot_.reset();
  fs::remove_all(store_root());

  auto tie = run(payload, std::nullopt, first->tokens);
  ASSERT_TRUE(tie);
  EXPECT_FALSE(tie->adopted);
  EXPECT_EQ(tie->record.status, TransformStatus::RolledBack);
  EXPECT_EQ(tie->record.tokens_after, tie->record.tokens_before);
  EXPECT_TRUE(tie->record.warnings.empty());
  EXPECT_FALSE(slot_);
  EXPECT_FALSE(fs::exists(store_root()));  // decided before anything was stored
}

TEST_F(LossyStep, RollsBackWithAWarningWhenAProtectedSegmentWouldBeLost) {
  const std::string payload = listing(30);
  auto first = run(payload);
  ASSERT_TRUE(first && first->adopted);
  // A segment that only a dropped element carries.
  json::Value input = *json::parse(payload);
  json::Value output = *json::parse(first->text);
  std::string segment;
  for (std::size_t i = 0; i < input.find("items")->as_array().size(); ++i) {
    if (output.find("items")->as_array()[i].find("$zx_ref")) {
      segment = json::write_compact(input.find("items")->as_array()[i]);
      break;
    }
  }
  ASSERT_FALSE(segment.empty());
  slot_.reset();

  auto out = run(payload, std::nullopt, std::nullopt, {"", segment});
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->adopted);
  EXPECT_EQ(out->record.status, TransformStatus::RolledBack);
  ASSERT_EQ(out->record.warnings.size(), 1u);
  const Warning& w = out->record.warnings[0];
  EXPECT_EQ(w.code, WarningCode::SafetyDowngrade);
  EXPECT_EQ(w.severity, Severity::Warn);
  EXPECT_EQ(w.transform, "json_prune");
  EXPECT_EQ(w.message, "json_prune was rolled back: a safety invariant would have been violated");
  EXPECT_FALSE(slot_);  // no accounting, though the originals stay stored
  EXPECT_EQ(RetrievalStore::filesystem(store_root()).retrieve(hex_sha256(segment), "run-1").status,
            LookupStatus::Found);
}

TEST_F(LossyStep, PreviewStoresInMemoryAndPutsBackWhatItCannotStore) {
  policy_.preview = true;
  policy_.lossy_ratio = 0.0;  // every element worth more than its marker is dropped
  const std::string secret = " key AKIAABCDEFGHIJKLMNOP";
  const std::string payload = listing(30, secret);
  auto out = run(payload);
  ASSERT_TRUE(out && out->adopted);
  EXPECT_FALSE(slot_);
  EXPECT_FALSE(fs::exists(store_root()));
  json::Value output = *json::parse(out->text);
  const json::Value& with_secret = output.find("items")->as_array()[17];
  EXPECT_FALSE(with_secret.find("$zx_ref"));  // refused by the store, so kept in place
  EXPECT_NE(with_secret.find("message")->as_string().find(secret), std::string::npos);
  EXPECT_GT(markers_in(output).size(), 5u);
}

TEST_F(LossyStep, SecretInTheBatchPutsEveryElementBackAndPersistsNothing) {
  policy_.lossy_ratio = 0.0;
  const std::string payload = listing(30, " key AKIAABCDEFGHIJKLMNOP");
  auto out = run(payload);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->adopted);
  EXPECT_EQ(out->record.status, TransformStatus::NoOp);  // compact input: put back, it is unchanged
  EXPECT_EQ(out->record.tokens_after, out->record.tokens_before);
  ASSERT_TRUE(slot_);
  EXPECT_EQ(slot_->marker_count, 0u);
  EXPECT_GT(slot_->skipped_original_bytes, 0u);
  EXPECT_FALSE(fs::exists(store_root() / "run-1"));
}

// A root under a regular file cannot be created by anyone; a read-only
// directory stops every user but the superuser.
std::vector<fs::path> unwritable_roots(const fs::path& tmp) {
  std::ofstream(tmp / "file") << "not a directory";
  std::vector<fs::path> roots = {tmp / "file" / "store"};
  if (::geteuid() != 0) {
    fs::create_directory(tmp / "read-only");
    fs::permissions(tmp / "read-only", fs::perms::owner_read | fs::perms::owner_exec);
    roots.push_back(tmp / "read-only");
  }
  return roots;
}

TEST_F(LossyStep, UnwritableStorePutsEveryElementBack) {
  const std::string payload = listing(30);
  // The bytes of every element the pruning drops.
  auto pruned = json_prune::prune(payload, {{}, "run-1", policy_.lossy_ratio}, estimator());
  ASSERT_TRUE(pruned && *pruned);
  std::uint64_t dropped_bytes = 0;
  for (const auto& d : (*pruned)->dropped) dropped_bytes += d.bytes.size();

  for (const fs::path& root : unwritable_roots(tmp_.path())) {
    policy_.retrieval_store = root.string();
    slot_.reset();
    auto out = run(payload);
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->adopted) << root;
    EXPECT_EQ(out->record.status, TransformStatus::NoOp);  // compact input: put back, it is unchanged
    ASSERT_TRUE(slot_);
    EXPECT_EQ(slot_->marker_count, 0u);
    EXPECT_EQ(slot_->persisted_original_bytes, 0u);
    EXPECT_EQ(slot_->skipped_original_bytes, dropped_bytes);
    EXPECT_EQ(slot_->ttl_seconds, 604800u);
  }

  // Whitespace in the input: the put-back document is its compact form, which
  // counts fewer tokens, so it is adopted as such.
  slot_.reset();
  auto respaced = run(json::write_pretty(*json::parse(payload)));
  ASSERT_TRUE(respaced && respaced->adopted);
  EXPECT_EQ(respaced->text, payload);
}

TEST_F(LossyStep, AddsToTheSlotOfTheOriginalCapture) {
  slot_ = RetrievalReport{"run-1", "sha256", 1, std::nullopt, 1000, 0};
  policy_.retrieval_ttl_seconds = 90000;
  auto out = run(listing(30));
  ASSERT_TRUE(out && out->adopted);
  EXPECT_GT(slot_->marker_count, 1u);
  EXPECT_GT(slot_->persisted_original_bytes, 1000u);
  EXPECT_EQ(slot_->ttl_seconds, 90000u);
}

TEST(CaptureOriginal, StoresTheWholePayloadWhenAsked) {
  testing::TempDir tmp("zx-lossy");
  CompressionPolicy policy;
  policy.retrieval_store = (tmp.path() / "store").string();
  const std::string payload = "{\"a\":[1,2,3]}";

  EXPECT_FALSE(capture_original(payload, InputFormat::Json, policy).value());  // neither flag
  policy.lossy = true;
  EXPECT_FALSE(capture_original(payload, InputFormat::PlainText, policy).value());  // lossy only captures JSON
  policy.preview = true;
  EXPECT_FALSE(capture_original(payload, InputFormat::Json, policy).value());
  EXPECT_FALSE(fs::exists(tmp.path() / "store"));
  policy.preview = false;

  auto stored_result = capture_original(payload, InputFormat::Json, policy);
  ASSERT_TRUE(stored_result && *stored_result);
  const auto& stored = *stored_result;
  EXPECT_EQ(stored->store_namespace, "default");
  EXPECT_EQ(stored->hash_algorithm, "sha256");
  EXPECT_EQ(stored->marker_count, 1u);
  EXPECT_EQ(stored->ttl_seconds, 604800u);
  EXPECT_EQ(stored->persisted_original_bytes, payload.size());
  EXPECT_EQ(stored->skipped_original_bytes, 0u);
  EXPECT_EQ(RetrievalStore::filesystem(*policy.retrieval_store).retrieve(hex_sha256(payload), "default").bytes,
            payload);

  policy.lossy = false;
  policy.store_original = true;
  const std::string secret = "Authorization: Bearer abc.def";
  auto refused_result = capture_original(secret, InputFormat::PlainText, policy);
  ASSERT_TRUE(refused_result && *refused_result);
  const auto& refused = *refused_result;
  EXPECT_EQ(refused->marker_count, 0u);
  EXPECT_FALSE(refused->ttl_seconds);
  EXPECT_EQ(refused->skipped_original_bytes, secret.size());

  policy.retrieval_backend = "sqlite";
  auto unopened_result = capture_original(payload, InputFormat::Json, policy);
  ASSERT_TRUE(unopened_result && *unopened_result);
  const auto& unopened = *unopened_result;
  EXPECT_EQ(unopened->skipped_original_bytes, payload.size());
}

}  // namespace
}  // namespace zx
