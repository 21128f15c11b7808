/*
 * Tests CompressionReport: the savings figures that make derives from the before and after counts,
 * the exact JSON that to_json produces, and how set_compressed_tokens keeps the budget section in
 * step. Each report starts from make and is then changed field by field before it is serialized
 * with json::write_compact. The JSON checks compare exact text, so key order, spelling, null for
 * unset sections and the 0.0 form of zero ratios are all part of what is pinned.
 */
#include <gtest/gtest.h>

#include <limits>

#include "zanthorix/json.h"
#include "zanthorix/report.h"

namespace zx {
namespace {

// Every test report shares one estimator, status, preset, format and scope, with no transforms or
// warnings, so only the two token counts differ between cases.
CompressionReport sample(std::uint64_t before, std::uint64_t after) {
  return CompressionReport::make(before, after, {"tiktoken", "o200k_base", true}, Status::Compressed, "balanced",
                                 "json", "all", {}, {});
}

// Saved tokens never wrap: 10 before and 20 after gives 0, not a huge unsigned value. Zero before
// gives ratio 0 rather than a division by zero. 100 to 37 gives 63 saved, ratio 0.63 and pct 63.0.
// UINT64_MAX to 0 must come out as exactly 1.0 and 100.0.
TEST(Report, SavingsFormulas) {
  struct Case {
    std::uint64_t before, after, saved;
    double ratio, pct;
  };
  const Case cases[] = {
      {0, 0, 0, 0.0, 0.0},
      {10, 20, 0, 0.0, 0.0},
      {100, 37, 63, 0.63, 63.0},
      {3, 2, 1, 0.3333333333333333, 33.33333333333333},
      {UINT64_MAX, 0, UINT64_MAX, 1.0, 100.0},
  };
  for (const auto& c : cases) {
    auto r = sample(c.before, c.after);
    // These two values are fixed by make whatever the counts are.
    EXPECT_EQ(r.schema_version, "2.0");
    EXPECT_EQ(r.output_encoding, "native");
    EXPECT_EQ(r.saved_tokens, c.saved);
    // Doubles are compared with EXPECT_EQ, so the expected values must match to the last bit;
    // reordering the arithmetic in make can break the 3 to 2 case.
    EXPECT_EQ(r.savings_ratio, c.ratio);
    EXPECT_EQ(r.savings_pct, c.pct);
  }
}

// Compares the whole compact string, so adding, renaming or reordering any key fails here, even an
// optional one that is written as null.
TEST(Report, JsonFormHasEveryKeyInOrder) {
  auto r = sample(5, 5);
  // Status is changed after make and must serialize in snake case as "passthrough".
  r.status = Status::Passthrough;
  json::Value v = to_json(r);
  EXPECT_EQ(json::write_compact(v),
            "{\"schema_version\":\"2.0\",\"original_tokens\":5,\"compressed_tokens\":5,\"saved_tokens\":0,"
            "\"savings_ratio\":0.0,\"savings_pct\":0.0,\"estimator\":{\"backend\":\"tiktoken\",\"model\":"
            "\"o200k_base\",\"is_exact\":true},\"status\":\"passthrough\",\"preset\":\"balanced\",\"format\":"
            "\"json\",\"output_encoding\":\"native\",\"task_scope\":\"all\",\"request_id\":null,\"pipeline\":null,"
            "\"quality\":null,\"budget\":null,\"encoding\":null,\"pruning\":null,\"cache\":null,\"retrieval\":null,"
            "\"output_savings\":null,\"bypass\":null,\"command\":null,\"ledger\":null,\"transforms\":[],"
            "\"warnings\":[]}");
}

// Fills each optional section and checks each by substring, so the order of keys inside the
// sections is pinned, but not where the sections sit in the report.
TEST(Report, SectionsAndRecordsSerialize) {
  TransformReport skipped{.id = "json_minify",
                          .version = "1.0.0",
                          .tokens_before = 7,
                          .tokens_after = 7,
                          .status = TransformStatus::Skipped,
                          .skipped_reason = SkippedReason::TargetAlreadyMet};
  Warning w{WarningCode::SafetyDowngrade, Severity::Warn, "json_minify",
            "json_minify was rolled back: a safety invariant would have been violated"};
  // A model of nullopt must serialize as null inside the estimator object.
  auto r = CompressionReport::make(7, 7, {"heuristic", std::nullopt, false}, Status::Compressed, "aggressive", "json",
                                   "all", {skipped}, {w});
  r.budget = BudgetReport{BudgetStatus::Met, 100, 0, 7};
  // The delta of -3 is passed in, and the check below shows that a negative value is written with
  // its sign.
  r.encoding = EncodingReport{"toon", "4.1", true, 10, 7, -3, {}};
  // ttl_seconds is nullopt here and must appear as null, directly before persisted_original_bytes
  // of 12.
  r.retrieval = RetrievalReport{"default", "sha256", 1, std::nullopt, 12, 0};
  r.quality =
      QualityReport{"unvalidated", "all", std::nullopt, std::numeric_limits<double>::infinity(), std::nullopt, false};
  std::string text = json::write_compact(to_json(r));
  EXPECT_NE(text.find("\"estimator\":{\"backend\":\"heuristic\",\"model\":null,\"is_exact\":false}"),
            std::string::npos);
  // saved_tokens and savings_ratio are derived for the record from 7 before and 7 after,
  // elapsed_micros is unset and written as null, and the enum values appear in snake case.
  EXPECT_NE(text.find("\"transforms\":[{\"id\":\"json_minify\",\"version\":\"1.0.0\",\"tokens_before\":7,"
                      "\"tokens_after\":7,\"saved_tokens\":0,\"savings_ratio\":0.0,\"elapsed_micros\":null,"
                      "\"status\":\"skipped\",\"skipped_reason\":\"target_already_met\",\"warnings\":[]}]"),
            std::string::npos);
  EXPECT_NE(text.find("\"warnings\":[{\"code\":\"safety_downgrade\",\"severity\":\"warn\",\"transform\":"
                      "\"json_minify\",\"message\":"),
            std::string::npos);
  EXPECT_NE(text.find("\"budget\":{\"status\":\"met\",\"target_tokens\":100,\"protected_floor\":0,"
                      "\"achieved_tokens\":7}"),
            std::string::npos);
  EXPECT_NE(text.find("\"token_delta\":-3"), std::string::npos);
  EXPECT_NE(text.find("\"quality_retention\":null"), std::string::npos);  // non-finite becomes null
  EXPECT_NE(text.find("\"ttl_seconds\":null,\"persisted_original_bytes\":12"), std::string::npos);
  // Same report, same JSON every time.
  EXPECT_EQ(text, json::write_compact(to_json(r)));
}

// Trace: 200 before, 101 after gives 99 saved. 101 is above the target of 100, so the status is
// BestEffort, and exactly 100 counts as Met. With a floor of 120 above the target, the status is
// Unreachable even though 10 is below the target. Clearing the target gives NotRequested whatever
// the count is.
TEST(Report, RecomputingCompressedTokensUpdatesBudget) {
  auto r = sample(200, 90);
  r.budget = BudgetReport{BudgetStatus::Met, 100, 50, 90};
  r.set_compressed_tokens(101);
  EXPECT_EQ(r.saved_tokens, 99u);
  EXPECT_EQ(r.budget->achieved_tokens, 101u);
  EXPECT_EQ(r.budget->status, BudgetStatus::BestEffort);
  r.set_compressed_tokens(100);
  EXPECT_EQ(r.budget->status, BudgetStatus::Met);
  r.budget->protected_floor = 120;
  r.set_compressed_tokens(10);
  EXPECT_EQ(r.budget->status, BudgetStatus::Unreachable);
  r.budget->target_tokens.reset();
  r.set_compressed_tokens(10);
  EXPECT_EQ(r.budget->status, BudgetStatus::NotRequested);
}

}  // namespace
}  // namespace zx
