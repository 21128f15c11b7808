/*
 * Exercises the compression driver end to end through compress_with_estimator, with token counters
 * chosen so every count in an expectation can be worked out by hand. ByteCounter counts one token
 * per byte, TableCounter overrides the count of chosen texts, and Heuristic rounds bytes/4 up. run
 * builds a policy from an optional configure callback, compresses, and records failures with
 * EXPECT so the test continues. outcomes and warnings flatten report records into "id:status" and
 * "code:transform" strings that tests compare as whole vectors. Some tests bypass the driver and
 * call run_transform_entry_using on a hand-filled PipelineState with a runner returning a fixed
 * output, to check that a row's safety checks roll a wrong output back. A final property test runs
 * random JSON and logs and checks that the figures chain and the output decodes back to the input.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "pipeline_internal.h"
#include "random_json.h"
#include "zanthorix/budget.h"
#include "zanthorix/codec.h"
#include "zanthorix/json.h"
#include "zanthorix/pipeline.h"
#include "zanthorix/text.h"
#include "zanthorix/transforms/log_fold.h"

namespace zx {
namespace {

// Exact and one token per byte: any whitespace removal saves.
class ByteCounter : public TokenEstimator {
 public:
  // The third field is true here and false in Heuristic; AutoGetsOnlyRedaction relies on this,
  // since only the Heuristic run draws a heuristic_budget_used warning.
  EstimatorInfo info() const override { return {"bytes", std::nullopt, true}; }
  // The count is the byte length, so "hello world" counts 11, the achieved_tokens that
  // AutoGetsOnlyRedaction expects.
  std::uint64_t count_bytes(std::string_view b) const override { return b.size(); }
};

// One token per byte, except for the texts given a count of their own.
class TableCounter final : public ByteCounter {
 public:
  // std::less<> makes the map transparent, so find at the next lines can look up a string_view
  // without building a std::string.
  std::map<std::string, std::uint64_t, std::less<>> counts;
  // A text found in the map gets its fixed count; any other falls back to its byte length.
  // NeverWorseOutcomes sets only the minified text, so the pretty input keeps its 10-byte count.
  std::uint64_t count_bytes(std::string_view b) const override {
    auto it = counts.find(b);
    return it == counts.end() ? b.size() : it->second;
  }
};

// Inexact counter; (size + 3) / 4 rounds up, so "hello world" (11 bytes) counts 14 / 4 = 3.
class Heuristic final : public TokenEstimator {
 public:
  EstimatorInfo info() const override { return {"heuristic", std::nullopt, false}; }
  std::uint64_t count_bytes(std::string_view b) const override { return (b.size() + 3) / 4; }
};

using Configure = std::function<void(CompressionPolicyBuilder&)>;

// The default estimator is a temporary bound to the const reference; it lives until the end of the
// full expression containing the call, which covers the whole call.
CompressionOutput run(std::string payload, InputFormat format, const Configure& configure = {},
                      const TokenEstimator& estimator = ByteCounter()) {
  CompressionPolicyBuilder b;
  // An empty configure leaves the builder's defaults, which the reports show as preset "balanced"
  // and task scope "all".
  if (configure) configure(b);
  // build is called on an rvalue, so the builder is consumed and must not be used after this line.
  auto policy = std::move(b).build();
  // EXPECT rather than ASSERT: gtest's ASSERT macros return from the enclosing function, which
  // only works in functions returning void.
  EXPECT_TRUE(policy) << policy.error().message;
  auto out = compress_with_estimator(CompressionInput{payload, format}, *policy, estimator);
  EXPECT_TRUE(out) << out.error().message;
  // A failed compression returns a default-constructed output; the failure itself is already
  // recorded by the EXPECT above.
  return out ? std::move(*out) : CompressionOutput{};
}

// "id:status" or "id:skipped/reason", one per record.
std::vector<std::string> outcomes(const CompressionReport& r) {
  // Example: a fold skipped by the preset's cap yields
  // "json_field_fold:skipped/not_enabled_in_mode", and an applied minify yields
  // "json_minify:applied".
  std::vector<std::string> out;
  for (const TransformReport& t : r.transforms) {
    // Appended piece by piece: GCC 12 warns of a false overlap in the chained
    // operator+ (-Wrestrict), which fails a build with warnings as errors.
    std::string s = t.id;
    s += ':';
    s += name_of(t.status);
    // The reason is optional and only appended, after a slash, when the record carries one.
    if (t.skipped_reason) {
      s += '/';
      s += name_of(*t.skipped_reason);
    }
    out.push_back(std::move(s));
  }
  return out;
}

// "code" or "code:transform", one per warning.
std::vector<std::string> warnings(const std::vector<Warning>& ws) {
  std::vector<std::string> out;
  // A warning tied to a row gets its id after a colon, e.g. "safety_downgrade:json_minify"; one
  // with no transform, such as "heuristic_budget_used", is the bare code.
  for (const Warning& w : ws) out.push_back(std::string(name_of(w.code)) + (w.transform ? ":" + *w.transform : ""));
  return out;
}

// Three records with the same three keys, pretty-printed, so minify has whitespace to drop and the
// fold has uniform columns. Under ByteCounter its byte length is the starting token count.
const std::string kRecords = R"([
  {"id": 1, "name": "alpha", "status": "active"},
  {"id": 2, "name": "beta", "status": "active"},
  {"id": 3, "name": "gamma", "status": "inactive"}
])";

// Auto format selects only redaction, and a no-op leaves the text byte-identical, so the report is
// Passthrough. A budget section is still reported, as NotRequested, with achieved_tokens 11 from
// the byte count.
TEST(Pipeline, AutoGetsOnlyRedaction) {
  auto out = run("hello world", InputFormat::Auto);
  EXPECT_EQ(outcomes(out.report), std::vector<std::string>{"secret_redaction:no_op"});
  EXPECT_EQ(warnings(out.report.warnings), std::vector<std::string>{"unredacted_content_possible:secret_redaction"});
  EXPECT_EQ(out.report.status, Status::Passthrough);
  EXPECT_EQ(out.payload, "hello world");
  EXPECT_EQ(out.report.output_encoding, "native");
  EXPECT_EQ(out.report.format, "auto");
  EXPECT_EQ(out.report.preset, "balanced");
  EXPECT_EQ(out.report.task_scope, "all");
  ASSERT_TRUE(out.report.budget);
  EXPECT_EQ(out.report.budget->status, BudgetStatus::NotRequested);
  EXPECT_EQ(out.report.budget->achieved_tokens, 11u);
  // With no lossy, encoding or retrieval options set, none of the optional report sections is
  // present.
  EXPECT_FALSE(out.report.retrieval || out.report.pruning || out.report.quality || out.report.encoding);

  // The heuristic warning is listed before the redaction warning, so the order of warnings is part
  // of the expectation.
  auto heuristic = run("hello world", InputFormat::Auto, {}, Heuristic());
  EXPECT_EQ(warnings(heuristic.report.warnings),
            (std::vector<std::string>{"heuristic_budget_used", "unredacted_content_possible:secret_redaction"}));
  // warnings[0] is the heuristic one per the order checked just above.
  EXPECT_EQ(heuristic.report.warnings[0].message, "token counts are heuristic estimates (~bytes/4), not exact");
  EXPECT_EQ(heuristic.report.warnings[0].severity, Severity::Info);
}

// 0xff is one invalid byte replaced by U+FFFD, three bytes (EF BF BD), so "ab\xff" grows from 3 to
// 5 bytes. The row is a NoOp with saved clamped at 0, yet the report is Compressed because the
// payload differs from the input.
TEST(Pipeline, InvalidUtf8IsNeverPassthrough) {
  auto out = run("ab\xff", InputFormat::PlainText);
  EXPECT_EQ(out.payload, "ab\xef\xbf\xbd");
  EXPECT_EQ(out.report.status, Status::Compressed);
  const TransformReport& r = out.report.transforms.front();
  EXPECT_EQ(r.status, TransformStatus::NoOp);
  EXPECT_EQ(r.tokens_before, 3u);
  EXPECT_EQ(r.tokens_after, 5u);
  EXPECT_EQ(r.saved_tokens, 0u);
}

TEST(Pipeline, RedactionIsRecordedAndCounted) {
  // "sk-" plus 24 letters is 27 bytes, a form the redaction row replaces with
  // "[REDACTED:api_key]".
  const std::string key = "sk-" + std::string(24, 'a');
  auto out = run("key " + key + " end", InputFormat::PlainText);
  EXPECT_EQ(out.payload, "key [REDACTED:api_key] end");
  const TransformReport& r = out.report.transforms.front();
  EXPECT_EQ(r.status, TransformStatus::Applied);
  // Before is 4 ("key ") + 27 + 4 (" end") = 35; after is the 26-byte redacted payload.
  EXPECT_EQ(r.tokens_before, 4u + key.size() + 4u);
  EXPECT_EQ(r.tokens_after, out.payload.size());
  EXPECT_EQ(out.report.original_tokens, r.tokens_before);
  EXPECT_EQ(out.report.compressed_tokens, out.payload.size());
  // back() is the last report warning, which for an applied redaction carries the best-effort
  // message.
  EXPECT_EQ(out.report.warnings.back().message,
            "redaction is best-effort; it is not a guarantee that no secret survives");
}

TEST(Pipeline, GenericJsonRunsItsRowsInOrder) {
  // Generic JSON runs redaction, minify, fold and value dictionary in that order; the fold's
  // __zx_cols__ marker makes the output encoding "json" rather than "native".
  auto out = run(kRecords, InputFormat::Json);
  EXPECT_EQ(outcomes(out.report), (std::vector<std::string>{"secret_redaction:no_op", "json_minify:applied",
                                                            "json_field_fold:applied", "json_value_dict:no_op"}));
  EXPECT_EQ(out.report.output_encoding, "json");
  EXPECT_EQ(out.report.status, Status::Compressed);
  EXPECT_NE(out.payload.find("__zx_cols__"), std::string::npos);
  // Each row starts from the count the previous one left.
  const auto& t = out.report.transforms;
  // Redaction was a no-op, so minify starts from the input's byte count.
  EXPECT_EQ(t[1].tokens_before, kRecords.size());
  EXPECT_EQ(t[2].tokens_before, t[1].tokens_after);
  EXPECT_EQ(t[3].tokens_before, t[2].tokens_after);
  EXPECT_EQ(t[1].saved_tokens, t[1].tokens_before - t[1].tokens_after);
  // savings_ratio is saved / before, computed in double.
  EXPECT_DOUBLE_EQ(t[1].savings_ratio, double(t[1].saved_tokens) / double(t[1].tokens_before));
  EXPECT_EQ(out.report.compressed_tokens, out.payload.size());
  // Even with fold markers the output is itself parseable JSON.
  auto decoded = json::parse(out.payload);
  ASSERT_TRUE(decoded);
}

// The checks of the fold and the dictionary match the output against the
// text before it, and compare values only when the two differ in form:
// records in another key order, numbers and strings spelled otherwise.
// Either way the row is adopted and the output decodes to the payload's
// value.
TEST(Pipeline, FoldAndDictionaryAreCheckedWhateverTheFormOfTheText) {
  // Each payload as it is, and beside a long string: a text of 512 KB or
  // more is checked holding one value at a time, a smaller one comparing
  // values.
  auto check = [](const std::string& payload, std::size_t row, const std::string& expected) {
    // 600 << 10 is 614,400 bytes of 'x', over 512 KB, so the padded text takes the large-text
    // check while the bare payload takes the value-comparing one.
    const std::string padded = R"({"pad":")" + std::string(600 << 10, 'x') + R"(","data":)" + payload + "}";
    for (const std::string& text : {payload, padded}) {
      auto out = run(text, InputFormat::Json);
      const auto o = outcomes(out.report);
      ASSERT_GT(o.size(), row);
      // The message tells the padded run apart by length, since the padded text is always longer
      // than the payload.
      EXPECT_EQ(o[row], expected) << payload << (text.size() > payload.size() ? " (padded)" : "");
      // decode_json undoes the fold and dictionary markers; the restored text must parse to the
      // same value as the text that went in.
      auto restored = decode_json(out.payload);
      ASSERT_TRUE(restored) << restored.error().message;
      EXPECT_EQ(*json::parse(*restored), *json::parse(text)) << payload;
    }
  };
  const std::string records[] = {
      kRecords,
      R"([{"id": 1, "name": "alpha", "status": "active"}, {"name": "beta", "id": 2, "status": "active"},
          {"status": "inactive", "id": 3, "name": "gamma"}])",
      R"([{"id": 1.50, "name": "alpha", "status": "active"}, {"id": 2E0, "name": "beta", "status": "active"},
          {"id": 3, "name": "gamm\u0061", "status": "inactive"}])",
  };
  // Index 2 is the fold, after redaction (0) and minify (1).
  for (const std::string& payload : records) check(payload, 2, "json_field_fold:applied");
  // Four of a long value, the first spelled with an escape in one case.
  const std::string value = "a value long enough to be worth a dictionary entry of its own";
  // Three copies here plus the first in each payload make four occurrences of the long value.
  const std::string repeated = "\"" + value + "\", \"" + value + "\", \"" + value + "\"";
  // The third payload spells its first copy with an escape; the trailing 1 or 1.50 adds a
  // non-string element in two spellings.
  const std::string repeats[] = {
      "[\"" + value + "\", " + repeated + ", 1]",
      "[\"" + value + "\", " + repeated + ", 1.50]",
      "[\"a value long enough to be worth a dictionary entry of its \\u006fwn\", " + repeated + ", 1]",
  };
  // Index 3 is the value dictionary.
  for (const std::string& payload : repeats) check(payload, 3, "json_value_dict:applied");
}

TEST(Pipeline, ConservativeCapsBlockEverySavingButMinify) {
  // Both rows are enabled explicitly, yet under Conservative the fold is still skipped by the
  // mode's cap and the dictionary finds nothing to do.
  auto out = run(kRecords, InputFormat::Json,
                 [](auto& b) { b.preset(Preset::Conservative).enabled({"json_field_fold", "json_value_dict"}); });
  EXPECT_EQ(outcomes(out.report),
            (std::vector<std::string>{"secret_redaction:no_op", "json_minify:applied",
                                      "json_field_fold:skipped/not_enabled_in_mode", "json_value_dict:no_op"}));
}

TEST(Pipeline, JsonFormatsRejectUnparsablePayloads) {
  // Default policy; the JSON formats below parse the payload before any row runs.
  auto policy = CompressionPolicyBuilder().build();
  for (InputFormat f : {InputFormat::Json, InputFormat::OpenaiJson, InputFormat::AnthropicJson}) {
    auto out = compress_with_estimator({"{\"a\":1,}", f}, *policy, ByteCounter());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, ErrorKind::InvalidInput);
    // Column 8 is the closing brace that follows the comma in {"a":1,}.
    EXPECT_EQ(out.error().message, "invalid JSON: trailing comma at line 1 column 8");
  }
  // Other formats do not look.
  EXPECT_TRUE(compress_with_estimator({"{\"a\":1,}", InputFormat::PlainText}, *policy, ByteCounter()));
}

TEST(Pipeline, PolicyIsValidatedAgain) {
  // Built directly, bypassing the builder, so only the driver's own validation can reject it; it
  // does, with ErrorKind::Config.
  CompressionPolicy policy;
  policy.disabled = {"secret_redaction"};
  auto out = compress_with_estimator({"x", InputFormat::Auto}, policy, ByteCounter());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ErrorKind::Config);
  EXPECT_EQ(out.error().message, "secret_redaction cannot be disabled via CompressionPolicy.disabled");
}

TEST(Pipeline, TargetAlreadyMetSkipsEveryRow) {
  // A target equal to the starting count already counts as met.
  auto out = run(kRecords, InputFormat::Json, [](auto& b) { b.target_tokens(kRecords.size()); });
  EXPECT_EQ(outcomes(out.report),
            (std::vector<std::string>{"secret_redaction:no_op", "json_minify:skipped/target_already_met",
                                      "json_field_fold:skipped/target_already_met",
                                      "json_value_dict:skipped/target_already_met"}));
  // Every skipped row reports the unchanged starting count on both sides.
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(out.report.transforms[i].tokens_before, kRecords.size());
    EXPECT_EQ(out.report.transforms[i].tokens_after, kRecords.size());
  }
  EXPECT_EQ(out.payload, kRecords);
  EXPECT_EQ(out.report.budget->status, BudgetStatus::Met);
}

TEST(Pipeline, TargetStopsFurtherRowsOnceMet) {
  // Minify alone meets the target; the rest are skipped with the smaller count.
  auto out = run(kRecords, InputFormat::Json, [](auto& b) { b.target_tokens(kRecords.size() - 10); });
  EXPECT_EQ(outcomes(out.report), (std::vector<std::string>{"secret_redaction:no_op", "json_minify:applied",
                                                            "json_field_fold:skipped/target_already_met",
                                                            "json_value_dict:skipped/target_already_met"}));
  // The skipped fold records minify's smaller count, not the input's.
  EXPECT_EQ(out.report.transforms[2].tokens_before, out.report.transforms[1].tokens_after);
  EXPECT_EQ(out.report.budget->status, BudgetStatus::Met);
  EXPECT_EQ(out.report.budget->target_tokens, kRecords.size() - 10);
}

TEST(Pipeline, MissedTargetIsBestEffort) {
  // 5 tokens cannot be reached by lossless rows, so the budget is BestEffort with achieved equal
  // to the final count; generic JSON has no protected segments, so the floor is 0.
  auto out = run(kRecords, InputFormat::Json, [](auto& b) { b.target_tokens(5); });
  EXPECT_EQ(out.report.budget->status, BudgetStatus::BestEffort);
  EXPECT_EQ(out.report.budget->achieved_tokens, out.report.compressed_tokens);
  EXPECT_EQ(out.report.budget->protected_floor, 0u);
}

// Chat payload whose two message texts are protected segments; their bytes together form the
// floor.
const std::string kChat = R"({"messages": [
  {"role": "system", "content": "You are terse."},
  {"role": "user", "content": "Hello there"}
]})";

TEST(Pipeline, UnreachableTargetStopsBeforeAnyRow) {
  auto out = run(kChat, InputFormat::OpenaiJson, [](auto& b) { b.target_tokens(3); });
  // The floor is 14 ("You are terse.") + 11 ("Hello there") = 25 bytes.
  const std::uint64_t floor = std::string("You are terse.Hello there").size();
  // A target below the floor stops the run after redaction, before any other row, leaving the
  // payload and a Passthrough status.
  EXPECT_EQ(outcomes(out.report), std::vector<std::string>{"secret_redaction:no_op"});
  EXPECT_EQ(warnings(out.report.warnings),
            (std::vector<std::string>{"unredacted_content_possible:secret_redaction", "unreachable_target"}));
  EXPECT_EQ(out.report.warnings[1].message,
            "target 3 tokens is below the protected floor of " + std::to_string(floor) + " tokens");
  EXPECT_EQ(out.report.warnings[1].severity, Severity::Warn);
  ASSERT_TRUE(out.report.budget);
  EXPECT_EQ(out.report.budget->status, BudgetStatus::Unreachable);
  EXPECT_EQ(out.report.budget->protected_floor, floor);
  EXPECT_EQ(out.report.budget->achieved_tokens, kChat.size());
  EXPECT_EQ(out.payload, kChat);
  EXPECT_EQ(out.report.status, Status::Passthrough);

  // Equal to the floor is reachable.
  auto reachable = run(kChat, InputFormat::OpenaiJson, [&](auto& b) { b.target_tokens(floor); });
  EXPECT_EQ(outcomes(reachable.report), (std::vector<std::string>{"secret_redaction:no_op", "json_minify:applied"}));
  EXPECT_EQ(reachable.report.budget->status, BudgetStatus::BestEffort);
}

TEST(Pipeline, ChatMinifyKeepsProtectedSegments) {
  auto out = run(kChat, InputFormat::OpenaiJson);
  EXPECT_EQ(outcomes(out.report), (std::vector<std::string>{"secret_redaction:no_op", "json_minify:applied"}));
  // Chat formats keep the native encoding even after minify.
  EXPECT_EQ(out.report.output_encoding, "native");
  EXPECT_EQ(out.report.budget->protected_floor, std::string("You are terse.Hello there").size());
}

TEST(Pipeline, MissingProtectedSegmentRollsBack) {
  // The system text holds an escaped quote: its unescaped bytes are not in any JSON output.
  const std::string chat = R"({ "system": "say \"hi\"", "messages": [ ] })";
  auto out = run(chat, InputFormat::AnthropicJson);
  EXPECT_EQ(outcomes(out.report), (std::vector<std::string>{"secret_redaction:no_op", "json_minify:rolled_back"}));
  const TransformReport& r = out.report.transforms[1];
  // A rolled-back row reports the unchanged count on both sides, no skipped reason and no
  // row-level warnings.
  EXPECT_EQ(r.tokens_before, chat.size());
  EXPECT_EQ(r.tokens_after, chat.size());
  EXPECT_EQ(r.saved_tokens, 0u);
  EXPECT_FALSE(r.skipped_reason);
  EXPECT_TRUE(r.warnings.empty());
  // The rollback warning goes to the report, after the redaction warning at index 0.
  ASSERT_EQ(out.report.warnings.size(), 2u);
  const Warning& w = out.report.warnings[1];
  EXPECT_EQ(w.code, WarningCode::SafetyDowngrade);
  EXPECT_EQ(w.severity, Severity::Warn);
  EXPECT_EQ(w.transform, "json_minify");
  EXPECT_EQ(w.message, "json_minify was rolled back: a safety invariant would have been violated");
  EXPECT_EQ(out.payload, chat);
  EXPECT_EQ(out.report.status, Status::Passthrough);
}

// Outputs that save tokens but are wrong, one per JSON row: each must fail
// the row's checks and leave the text as it was.
// The mode table's row of a transform; nullptr when it has none.
const ModeEntry* mode_row(TransformId id) {
  // Linear search over the mode table returning the first entry with the id.
  for (const ModeEntry& e : mode_table()) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

TEST(Pipeline, WrongTransformOutputsAreRolledBack) {
  struct Case {
    TransformId row;
    const char* before;
    const char* wrong;  // what the faulty transform returns
    bool before_is_json;
  };
  // Each wrong output is shorter than its input yet changes it: a key loses its space, keys swap
  // order, the object is unbalanced, a nested key is renamed, a record or element is dropped, or
  // log fields and lines vanish.
  const Case cases[] = {
      {TransformId::JsonMinify, R"({ "a b": 1 })", R"({"ab":1})", true},  // a key loses its space
      {TransformId::JsonMinify, R"({ "a": 1, "b": 2 })", R"({"b":2,"a":1})", true},
      {TransformId::JsonMinify, R"({ "a": 1 })", R"({"a":1)", false},
      {TransformId::SchemaCompaction, R"({ "x": { "y": 1 } })", R"({"x":{"z":1}})", true},
      {TransformId::JsonFieldFold, R"([ {"a": 1}, {"a": 2}, {"a": 3} ])", R"([{"a":1},{"a":2}])", true},
      {TransformId::JsonValueDict, R"([ "long value", "long value" ])", R"(["long value"])", true},
      {TransformId::LogFieldFold, "a=1 b=2\na=3 b=4\na=5 b=6\n", "a=1\n", false},
  };
  // Static so the capture-free runner below can read the output set for each case.
  static const char* wrong = nullptr;
  // Ignores the row, input and scope it is given and returns the current wrong text.
  const TransformRunner faulty = [](TransformId, const RowInput&, TaskScope) -> RowOutput {
    return std::string(wrong);
  };
  const ByteCounter estimator;
  for (const Case& c : cases) {
    const ModeEntry* row = mode_row(c.row);
    ASSERT_NE(row, nullptr);
    wrong = c.wrong;
    PipelineState state;
    state.text = c.before;
    // Seeded from the byte length to agree with ByteCounter.
    state.tokens = state.text.size();
    state.text_is_json = c.before_is_json;
    // The log fold is run with CommandOutput format; every other row here with Json.
    const InputFormat format = c.row == TransformId::LogFieldFold ? InputFormat::CommandOutput : InputFormat::Json;
    // Runs the single mode entry against the state, which collects the row's record and warnings.
    run_transform_entry_using(faulty, *row, Preset::Aggressive, TaskScope::All, format, estimator, {}, std::nullopt,
                              state);
    // A rollback leaves the text byte-identical to what the row was given.
    EXPECT_EQ(state.text, c.before) << c.wrong;
    ASSERT_EQ(state.transforms.size(), 1u);
    EXPECT_EQ(state.transforms[0].status, TransformStatus::RolledBack) << c.wrong;
    // Exactly one warning, a safety downgrade tagged with the row's name.
    EXPECT_EQ(warnings(state.warnings), (std::vector<std::string>{"safety_downgrade:" + std::string(name_of(c.row))}));
  }
}

// On texts of 512 KB or more the fold's and the dictionary's checks match
// the output against the text before it: a wrong output is still rolled
// back, whether the text is in compact form (the match decides) or not (the
// values are compared), and a right one is adopted.
TEST(Pipeline, LargeTextsAreCheckedHoldingOneValue) {
  struct Case {
    TransformId row;
    std::string data;  // beside the long string, as the text before has it
    const char* output_data;
    // Whether output_data is the faithful transform of data, and so whether the row should be
    // adopted.
    bool right;
  };
  // folded_two has one row fewer than the three records it claims to fold.
  const std::string folded_two = R"({"__zx_cols__":["a_long_column_name"],"__zx_rows__":[[1],[2]]})";
  const std::string folded_three = R"({"__zx_cols__":["a_long_column_name"],"__zx_rows__":[[1],[2],[3]]})";
  const std::string three = R"([{"a_long_column_name":1},{"a_long_column_name":2},{"a_long_column_name":3}])";
  // Spaces between records put the text out of compact form, so values are compared and a right
  // fold is adopted.
  const std::string three_spaced = R"([{"a_long_column_name":1}, {"a_long_column_name":2}, {"a_long_column_name":3}])";
  // three_float and three_e spell the last value 3.0 and 3e0, while folded_three writes 3, so the
  // output differs from the text in form.
  const std::string three_float = R"([{"a_long_column_name":1},{"a_long_column_name":2},{"a_long_column_name":3.0}])";
  const std::string three_e = R"([{"a_long_column_name":1},{"a_long_column_name":2},{"a_long_column_name":3e0}])";
  const std::string v = R"("a value long enough to repeat, and to be worth a dictionary entry of its own")";
  const std::string v_escaped =
      R"("a value long enough to repeat, and to be worth a dictionary entry of its \u006fwn")";
  // The dictionary cases drop a reference, accept one escaped spelling of the value, and use
  // reference 1 when the dictionary holds only entry 0.
  const Case cases[] = {
      {TransformId::JsonFieldFold, three, folded_two.c_str(), false},
      {TransformId::JsonFieldFold, three_float, folded_three.c_str(), false},
      {TransformId::JsonFieldFold, three, folded_three.c_str(), true},
      {TransformId::JsonFieldFold, three_e, folded_three.c_str(), false},
      {TransformId::JsonFieldFold, three_spaced, folded_three.c_str(), true},
      {TransformId::JsonValueDict, "[" + v + "," + v + "," + v + "]", R"([{"__zx_ref__":0},{"__zx_ref__":0}])", false},
      {TransformId::JsonValueDict, "[" + v + "," + v + "," + v + "]",
       R"([{"__zx_ref__":0},{"__zx_ref__":0},{"__zx_ref__":0}])", true},
      {TransformId::JsonValueDict, "[" + v_escaped + "," + v + "," + v + "]",
       R"([{"__zx_ref__":0},{"__zx_ref__":0},{"__zx_ref__":0}])", true},
      {TransformId::JsonValueDict, "[" + v + "," + v + "," + v + "]",
       R"([{"__zx_ref__":0},{"__zx_ref__":1},{"__zx_ref__":0}])", false},
  };
  // 614,400 bytes, so every before text is over 512 KB.
  const std::string pad = std::string(600 << 10, 'x');
  // Static for the same reason as wrong above: the runner captures nothing.
  static std::string output;
  const TransformRunner given = [](TransformId, const RowInput&, TaskScope) -> RowOutput { return output; };
  const ByteCounter estimator;
  for (const Case& c : cases) {
    const ModeEntry* row = mode_row(c.row);
    ASSERT_NE(row, nullptr);
    const std::string before = R"({"pad":")" + pad + R"(","data":)" + c.data + "}";
    const std::string body = R"({"pad":")" + pad + R"(","data":)" + c.output_data + "}";
    // Dictionary outputs wrap the body with a one-entry __zx_dict__ holding v and the data under
    // __zx_data__; fold outputs are the body alone.
    output =
        c.row == TransformId::JsonValueDict ? R"({"__zx_dict__":[)" + v + R"(],"__zx_data__":)" + body + "}" : body;
    PipelineState state;
    state.text = before;
    state.tokens = state.text.size();
    state.text_is_json = true;
    run_transform_entry_using(given, *row, Preset::Aggressive, TaskScope::All, InputFormat::Json, estimator, {},
                              std::nullopt, state);
    ASSERT_EQ(state.transforms.size(), 1u);
    EXPECT_EQ(state.transforms[0].status, c.right ? TransformStatus::Applied : TransformStatus::RolledBack)
        << c.data << " -> " << c.output_data;
    // The text equals the given output exactly when the output is right and was adopted.
    EXPECT_EQ(state.text == output, c.right) << c.data;
  }
}

TEST(Pipeline, SchemaCompactionDroppingObjectExamplesIsRolledBack) {
  // Already minified, so json_minify is a no_op and schema compaction sees the same text.
  const std::string filler(400, 'x');
  // The 400-byte filler is user content; the tools' examples are objects whose member names
  // compaction must not drop.
  const std::string chat =
      R"({"messages":[{"role":"user","content":")" + filler + R"("}],"tools":[{"examples":[{"a":1},{"b":2}]}]})";
  auto out = run(chat, InputFormat::OpenaiJson, [](auto& b) { b.enabled({"schema_compaction"}); });
  EXPECT_EQ(outcomes(out.report),
            (std::vector<std::string>{"secret_redaction:no_op", "json_minify:no_op", "schema_compaction:rolled_back"}));
  // The rollback draws a safety_downgrade warning for schema_compaction after the redaction
  // warning.
  EXPECT_EQ(warnings(out.report.warnings), (std::vector<std::string>{"unredacted_content_possible:secret_redaction",
                                                                     "safety_downgrade:schema_compaction"}));
  // The payload is left as it came in.
  EXPECT_EQ(out.payload, chat);

  // Scalar examples carry no member names: the compaction passes.
  const std::string scalars =
      R"({"messages":[{"role":"user","content":")" + filler + R"("}],"tools":[{"examples":[1,2,3]}]})";
  // Same shape with scalar examples; the compaction here is adopted.
  auto kept = run(scalars, InputFormat::OpenaiJson, [](auto& b) { b.enabled({"schema_compaction"}); });
  EXPECT_EQ(outcomes(kept.report),
            (std::vector<std::string>{"secret_redaction:no_op", "json_minify:no_op", "schema_compaction:applied"}));
}

TEST(Pipeline, NeverWorseOutcomes) {
  // pretty is 10 bytes, minified 7; only the minified text's count is varied.
  const std::string pretty = "{ \"a\": 1 }";
  const std::string minified = "{\"a\":1}";
  struct Case {
    std::uint64_t minified_count;
    const char* expected;
    // Bound to the locals above, which outlive cases.
    const std::string& payload;
  };
  // Minified counts of 10, 11 and 9 against the pretty text's 10: equal is a no_op, more is
  // skipped for would_increase_tokens, fewer is applied.
  const Case cases[] = {
      {pretty.size(), "json_minify:no_op", pretty},
      {pretty.size() + 1, "json_minify:skipped/would_increase_tokens", pretty},
      {pretty.size() - 1, "json_minify:applied", minified},
  };
  for (const Case& c : cases) {
    TableCounter counter;
    counter.counts[minified] = c.minified_count;
    auto out = run(pretty, InputFormat::OpenaiJson, {}, counter);
    EXPECT_EQ(outcomes(out.report), (std::vector<std::string>{"secret_redaction:no_op", c.expected}));
    EXPECT_EQ(out.payload, c.payload);
    // Passthrough exactly when the payload stays the pretty input.
    EXPECT_EQ(out.report.status, c.payload == pretty ? Status::Passthrough : Status::Compressed);
  }
}

// lines identical heartbeat lines then a distinct final "done" line.
std::string repetitive_log(int lines) {
  std::string log;
  for (int i = 0; i < lines; ++i) log += "worker heartbeat ok\n";
  return log + "done\n";
}

TEST(Pipeline, LogCompactionCapsByPreset) {
  const std::string log = repetitive_log(40);
  auto only_compaction = [](Preset p) {
    return [p](CompressionPolicyBuilder& b) {
      // The field fold is disabled so log_compaction is the only text row that can act.
      b.preset(p).task_scope(TaskScope::General).enabled({"log_compaction"}).disabled({"log_field_fold"});
    };
  };
  // Collapsing 40 lines into one saves far more than 0.65 and 0.75.
  for (Preset p : {Preset::Conservative, Preset::Balanced, Preset::Aggressive}) {
    // Under every preset the saving exceeds the cap, so the row is skipped as not_enabled_in_mode
    // and the log returns unchanged.
    auto out = run(log, InputFormat::PlainText, only_compaction(p));
    EXPECT_EQ(outcomes(out.report),
              (std::vector<std::string>{"secret_redaction:no_op", "log_compaction:skipped/not_enabled_in_mode"}));
    EXPECT_EQ(out.payload, log);
  }
  // A modest saving passes the Balanced cap but not the Conservative one.
  const std::string mixed = "alpha one\nalpha one\nbeta two three four five six seven eight\n";
  // Index 1 is the row after redaction.
  EXPECT_EQ(outcomes(run(mixed, InputFormat::PlainText, only_compaction(Preset::Balanced)).report)[1],
            "log_compaction:applied");
  EXPECT_EQ(outcomes(run(mixed, InputFormat::PlainText, only_compaction(Preset::Conservative)).report)[1],
            "log_compaction:skipped/not_enabled_in_mode");
}

TEST(Pipeline, LogCompactionLeavesFoldedLogsAlone) {
  std::string log;
  // Thirty lines cycling three paths; the doubling gives 60 lines with the same records in
  // sequence.
  for (int i = 0; i < 30; ++i) log += "GET /items/" + std::to_string(i % 3) + " 200 in 5ms\n";
  log += log;  // identical records follow one another after folding
  auto out = run(log, InputFormat::PlainText, [](auto& b) {
    b.preset(Preset::Aggressive).task_scope(TaskScope::General).enabled({"log_compaction"});
  });
  // The field fold runs first; its output starts with the fold marker line, and log_compaction is
  // then skipped as not applicable to that format.
  EXPECT_EQ(outcomes(out.report), (std::vector<std::string>{"secret_redaction:no_op", "log_field_fold:applied",
                                                            "log_compaction:skipped/not_applicable_to_format"}));
  ASSERT_TRUE(out.payload.starts_with(log_fold::kMarkerLine));
  // The fold must unfold to the 60 original lines exactly.
  EXPECT_EQ(log_fold::unfold_log(out.payload), log);
}

TEST(Pipeline, TextTransformsSkipInvalidUtf8AfterRedactionRepairsIt) {
  // Redaction repairs invalid UTF-8, so text rows always see valid text.
  std::string log;
  // Each line ends in an invalid 0xff byte before its line feed.
  for (int i = 0; i < 20; ++i) log += "req " + std::to_string(i) + " ok\xff\n";
  auto out = run(log, InputFormat::CommandOutput);
  EXPECT_EQ(outcomes(out.report), (std::vector<std::string>{"secret_redaction:no_op", "log_field_fold:applied"}));
  // Unfolding gives the repaired text, not the original bytes, because redaction replaced each
  // 0xff before the fold ran.
  EXPECT_EQ(log_fold::unfold_log(out.payload), decode_utf8_lossy(log));
}

// One hunk with five context lines, one removed and one added line.
const std::string kDiff =
    "diff --git a/f.txt b/f.txt\n"
    "index 111..222 100644\n"
    "--- a/f.txt\n"
    "+++ b/f.txt\n"
    "@@ -1,9 +1,9 @@\n"
    " context line one that is long enough\n"
    " context line two that is long enough\n"
    " context line three that is long enough\n"
    "-removed line\n"
    "+added line\n"
    " context line four that is long enough\n"
    " context line five\n";

TEST(Pipeline, DiffCompactionByScope) {
  auto experimental = [](TaskScope s, Preset p = Preset::Aggressive) {
    // Experimental is enabled because diff_compaction requires it; the preset defaults to
    // Aggressive.
    return [s, p](CompressionPolicyBuilder& b) { b.preset(p).task_scope(s).allow_experimental(true); };
  };
  // CodeReview keeps changed lines and drops three context lines.
  auto review = run(kDiff, InputFormat::GitDiff, experimental(TaskScope::CodeReview));
  EXPECT_EQ(outcomes(review.report), (std::vector<std::string>{"secret_redaction:no_op", "diff_compaction:applied"}));
  EXPECT_NE(review.payload.find("+added line"), std::string::npos);
  EXPECT_NE(review.payload.find("[3 context lines dropped]"), std::string::npos);
  // The floor is the four header lines: 27 + 12 + 12 + 16 = 67 bytes; the index line is not part
  // of it.
  EXPECT_EQ(review.report.budget->protected_floor,
            std::string("diff --git a/f.txt b/f.txt\n--- a/f.txt\n+++ b/f.txt\n@@ -1,9 +1,9 @@\n").size());

  // A change summary keeps only the headers: a saving of 0.63, above the Balanced cap of 0.6.
  auto summary = run(kDiff, InputFormat::GitDiff, experimental(TaskScope::ChangeSummary));
  EXPECT_EQ(outcomes(summary.report), (std::vector<std::string>{"secret_redaction:no_op", "diff_compaction:applied"}));
  EXPECT_EQ(summary.payload.find("+added line"), std::string::npos);
  // A change summary drops the five context lines plus the removed and added lines: seven.
  EXPECT_NE(summary.payload.find("[7 lines dropped]"), std::string::npos);
  // The same summary under Balanced exceeds that preset's cap and is skipped.
  auto capped = run(kDiff, InputFormat::GitDiff, experimental(TaskScope::ChangeSummary, Preset::Balanced));
  EXPECT_EQ(outcomes(capped.report),
            (std::vector<std::string>{"secret_redaction:no_op", "diff_compaction:skipped/not_enabled_in_mode"}));

  // The default scope does not select the row at all.
  auto all = run(kDiff, InputFormat::GitDiff, experimental(TaskScope::All));
  EXPECT_EQ(outcomes(all.report), std::vector<std::string>{"secret_redaction:no_op"});
}

TEST(Pipeline, DiffCompactionThatDropsAProtectedHeaderNewlineRollsBack) {
  // The output has no trailing line feed, so a header on the last line loses
  // the "\n" its protected segment carries.
  const std::string diff = " context line that is rather long, long, long\n@@ -1 +1 @@\n";
  auto out =
      run(diff, InputFormat::GitDiff, [](auto& b) { b.task_scope(TaskScope::CodeReview).allow_experimental(true); });
  EXPECT_EQ(outcomes(out.report), (std::vector<std::string>{"secret_redaction:no_op", "diff_compaction:rolled_back"}));
  EXPECT_EQ(warnings(out.report.warnings).back(), "safety_downgrade:diff_compaction");
}

TEST(Pipeline, ToonOnlyForGenericJson) {
  CompressionPolicyBuilder builder;
  // The builder accepts TOON for any format; the driver rejects it for chat input.
  builder.encoding(Encoding::Toon);
  auto policy = std::move(builder).build();
  ASSERT_TRUE(policy);
  auto out = compress_with_estimator({kChat, InputFormat::OpenaiJson}, *policy, ByteCounter());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(out.error().message, "TOON encoding is only valid for generic JSON input");
}

TEST(Pipeline, ToonReencodesAndRecountsGenericJson) {
  // The target of 10 tokens is below what the records can reach; the budget's achieved figure must
  // then equal the TOON count.
  auto out = run(kRecords, InputFormat::Json, [](auto& b) { b.encoding(Encoding::Toon).target_tokens(10); });
  ASSERT_TRUE(out.report.encoding);
  const EncodingReport& e = *out.report.encoding;
  EXPECT_EQ(out.report.output_encoding, "toon");
  EXPECT_EQ(e.codec, "toon");
  EXPECT_EQ(e.version, "4.1");
  EXPECT_TRUE(e.roundtrip_verified);
  EXPECT_EQ(e.tokens_after, out.payload.size());
  // token_delta is after minus before, signed, so it goes negative when TOON saves.
  EXPECT_EQ(e.token_delta, std::int64_t(e.tokens_after) - std::int64_t(e.tokens_before));
  EXPECT_EQ(out.report.compressed_tokens, e.tokens_after);
  EXPECT_EQ(out.report.budget->achieved_tokens, e.tokens_after);
  // Report savings are computed from the original count and the TOON count, not the pre-encoding
  // count.
  EXPECT_EQ(out.report.saved_tokens, saved(out.report.original_tokens, e.tokens_after));
  EXPECT_EQ(out.report.status, Status::Compressed);
  // The TOON text decodes to the same value as the input.
  auto decoded = decode(out.payload, DecodeMode::Toon);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*json::parse(*decoded), *json::parse(kRecords));
}

TEST(Pipeline, LargerToonIsKeptWithAWarning) {
  // Counting TOON text as very expensive makes the encoding cost tokens.
  class ToonIsExpensive final : public ByteCounter {
   public:
    std::uint64_t count_bytes(std::string_view b) const override {
      // JSON-looking and empty texts count by bytes; anything else, such as TOON text, counts ten
      // per byte, which forces a positive delta.
      return b.starts_with("{") || b.starts_with("[") || b.empty() ? b.size() : 10 * b.size();
    }
  } counter;
  // Minify turns the 8-byte input into 7 bytes before the encoding runs.
  auto out = run("{\"a\": 1}", InputFormat::Json, [](auto& b) { b.encoding(Encoding::Toon); }, counter);
  ASSERT_TRUE(out.report.encoding);
  const std::int64_t delta = out.report.encoding->token_delta;
  ASSERT_GT(delta, 0);
  const std::string message = "explicit TOON encoding increased output by " + std::to_string(delta) + " tokens";
  ASSERT_EQ(out.report.encoding->warnings.size(), 1u);
  EXPECT_EQ(out.report.encoding->warnings[0].message, message);
  // The same message is in the encoding section and, untied to any transform, last in the report
  // warnings.
  EXPECT_EQ(out.report.warnings.back().message, message);
  EXPECT_EQ(out.report.warnings.back().code, WarningCode::OutputEncodingIncreased);
  EXPECT_FALSE(out.report.warnings.back().transform);
  // The TOON text costs more than the input, yet saved_tokens and the ratio are reported as 0, not
  // as negative figures.
  EXPECT_EQ(out.report.saved_tokens, 0u);
  EXPECT_EQ(out.report.savings_ratio, 0.0);
  EXPECT_EQ(out.report.status, Status::Compressed);  // minify applied before the encoding
}

TEST(Pipeline, LossyOnChatFormatsIsNotApplicable) {
  auto out = run(kChat, InputFormat::OpenaiJson, [](auto& b) { b.lossy(true); });
  // Lossy on a chat format adds json_prune to the outcomes but skips it as not applicable to the
  // format.
  EXPECT_EQ(outcomes(out.report), (std::vector<std::string>{"secret_redaction:no_op", "json_minify:applied",
                                                            "json_prune:skipped/not_applicable_to_format"}));
  ASSERT_TRUE(out.report.pruning);
  // The pruning section records the request even though pruning never ran; no quality section
  // appears.
  EXPECT_TRUE(out.report.pruning->requested);
  EXPECT_FALSE(out.report.pruning->applied);
  EXPECT_FALSE(out.report.quality);
}

TEST(Pipeline, LossyDefersFoldAndDictionaryBehindPrune) {
  // Nothing to prune (no array of two or more elements): the lossless alternative goes on.
  const std::string doc = R"({"rows": [{"a": 1}], "b": "text"})";
  auto out = run(doc, InputFormat::Json, [](auto& b) { b.lossy(true).preview(true); });
  const auto o = outcomes(out.report);
  ASSERT_EQ(o.size(), 5u);
  EXPECT_EQ(o[1], "json_minify:applied");
  EXPECT_EQ(o[2], "json_prune:no_op");
  // Prune was a no-op, so the lossless fold and dictionary still run; their outcome depends on the
  // document, hence only the prefix is checked.
  EXPECT_TRUE(o[3].starts_with("json_field_fold:"));
  EXPECT_TRUE(o[4].starts_with("json_value_dict:"));
  ASSERT_TRUE(out.report.pruning);
  EXPECT_FALSE(out.report.pruning->applied);
  EXPECT_TRUE(out.report.pruning->preview);
  // One candidate item and none pruned.
  EXPECT_EQ(out.report.pruning->candidate_items, 1u);
  EXPECT_EQ(out.report.pruning->pruned_items, 0u);
}

TEST(Pipeline, AdoptedPruningSkipsTheDeferredRows) {
  std::string doc = "{\"items\":[";
  // Distinct elements much larger than their markers, so dropping them pays
  // and the value dictionary finds nothing to share.
  std::mt19937 rng(7);
  for (int i = 0; i < 40; ++i) {
    std::string text;
    // 200 random letters per element keep the elements distinct and large.
    for (int c = 0; c < 200; ++c) text.push_back(static_cast<char>('a' + rng() % 26));
    if (i) doc += ',';
    doc += "{\"n\":";
    doc += std::to_string(i);
    doc += ",\"t\":\"";
    doc += text;
    doc += "\"}";
  }
  doc += "]}";
  auto out = run(doc, InputFormat::Json,
                 [](auto& b) { b.lossy(true).preview(true).lossy_ratio(0.3).preserve_paths({"$.none"}); });
  const auto o = outcomes(out.report);
  ASSERT_EQ(o.size(), 5u);
  EXPECT_EQ(o[2], "json_prune:applied");
  // With pruning adopted, fold and dictionary are skipped as incompatible with lossy output.
  EXPECT_EQ(o[3], "json_field_fold:skipped/incompatible_with_lossy");
  EXPECT_EQ(o[4], "json_value_dict:skipped/incompatible_with_lossy");
  // The skipped fold reports the pruned count, which is also the final count.
  EXPECT_EQ(out.report.transforms[3].tokens_before, out.report.compressed_tokens);
  ASSERT_TRUE(out.report.pruning && out.report.quality);
  const PruningReport& p = *out.report.pruning;
  EXPECT_TRUE(p.applied);
  EXPECT_GT(p.pruned_items, 0u);
  // Retained items are the candidates left after pruning.
  EXPECT_EQ(p.retained_items, p.candidate_items - p.pruned_items);
  EXPECT_EQ(p.evidence_refs, 0u);  // preview
  EXPECT_EQ(p.preserve_paths, std::vector<std::string>{"$.none"});
  EXPECT_EQ(out.report.quality->eval_profile_id, "unvalidated");
  EXPECT_EQ(out.report.quality->task_scope, "all");
  // No evaluation profile, so the quality gate reports unvalidated and not passed.
  EXPECT_FALSE(out.report.quality->gate_passed);
}

TEST(Pipeline, CountsArrayItemsAndMarkersAtEveryDepth) {
  auto v = json::parse(R"({"a":[1,[2,3],{"$zx_ref":"x","b":[{"$zx_ref":"y"}]}],"c":{"d":[]}})");
  ASSERT_TRUE(v);
  // Elements of every array at any depth: "a" has 3, the nested [2,3] has 2, "b" has 1, and "d" is
  // empty: 6.
  EXPECT_EQ(count_array_items(*v), 3u + 2u + 1u);
  // Two objects carry the $zx_ref key, one of them nested inside "b".
  EXPECT_EQ(count_retrieval_markers(*v), 2u);
  // A scalar holds no arrays, so it counts 0.
  EXPECT_EQ(count_array_items(json::Value("x")), 0u);
}

TEST(Pipeline, SkippedRecordShape) {
  // A skipped record repeats the given count as both before and after, with nothing saved and no
  // elapsed time.
  TransformReport r = skipped_at("log_compaction", "1.0.0", 42, SkippedReason::WouldIncreaseTokens);
  EXPECT_EQ(r.id, "log_compaction");
  EXPECT_EQ(r.tokens_before, 42u);
  EXPECT_EQ(r.tokens_after, 42u);
  EXPECT_EQ(r.saved_tokens, 0u);
  EXPECT_EQ(r.savings_ratio, 0.0);
  EXPECT_FALSE(r.elapsed_micros);
  EXPECT_EQ(r.status, TransformStatus::Skipped);
  EXPECT_EQ(r.skipped_reason, SkippedReason::WouldIncreaseTokens);
}

// Random JSON documents and logs through the whole driver with the exact
// counter: the reported figures match a recount, applied rows strictly save,
// and the lossless output decodes back to the input.
TEST(PipelineProperty, LosslessRowsRoundTripAndFiguresAddUp) {
  // The shared estimator, used here as an exact counter, so recounts below must match the report.
  const TokenEstimator& exact = shared_estimator();
  // Fixed seed so the generated logs repeat from run to run.
  std::mt19937_64 rng(20240611);
  for (int seed = 0; seed < 150; ++seed) {
    testing::RandomJson gen(seed);
    const json::Value doc = gen.value();
    // Even seeds write the document pretty, odd ones compact, so minify sees both cases.
    const bool pretty = seed % 2 == 0;
    const std::string payload = pretty ? json::write_pretty(doc) : json::write_compact(doc);
    std::string log;
    // Between 0 and 11 lines, mostly GET lines, with about one ending in four being \r\n; an empty
    // log is possible.
    for (int i = 0, n = static_cast<int>(rng() % 12); i < n; ++i)
      log += "t=" + std::to_string(rng() % 1000) + (rng() % 3 ? " GET /a/" : " boot ") + std::to_string(rng() % 5) +
             (rng() % 4 ? "\n" : "\r\n");
    for (auto [text, format] : {std::pair{payload, InputFormat::Json}, std::pair{log, InputFormat::PlainText}}) {
      auto out = run(text, format, {}, exact);
      const CompressionReport& r = out.report;
      EXPECT_EQ(r.compressed_tokens, exact.count_bytes(out.payload));
      EXPECT_EQ(r.original_tokens, exact.count_bytes(text));
      // Passthrough exactly when the payload is byte-identical to the input.
      EXPECT_EQ(r.status == Status::Passthrough, out.payload == text);
      // The chain starts from the first record's count after, since redaction can change the count
      // before later rows run.
      std::uint64_t current = r.transforms.front().tokens_after;
      for (std::size_t i = 1; i < r.transforms.size(); ++i) {
        const TransformReport& t = r.transforms[i];
        EXPECT_EQ(t.tokens_before, current) << t.id;
        // Applied rows must strictly save; any other status leaves the count unchanged.
        if (t.status == TransformStatus::Applied) EXPECT_LT(t.tokens_after, t.tokens_before) << t.id;
        else EXPECT_EQ(t.tokens_after, t.tokens_before) << t.id;
        current = t.tokens_after;
      }
      // The last row's count is the report's final count, so nothing after the rows changes it.
      EXPECT_EQ(current, r.compressed_tokens);
      if (format == InputFormat::Json) {
        auto restored = decode_json(out.payload);
        ASSERT_TRUE(restored) << restored.error().message;
        auto a = json::parse(*restored);
        ASSERT_TRUE(a) << *restored;
        // Compared with the generated value rather than the text, so pretty whitespace does not
        // matter.
        EXPECT_EQ(*a, doc) << text;
      } else {
        // Logs must unfold byte for byte, \r\n endings included.
        EXPECT_EQ(log_fold::unfold_log(out.payload), text);
      }
    }
  }
}

}  // namespace
}  // namespace zx
