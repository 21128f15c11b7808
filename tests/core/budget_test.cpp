/*
 * Tests for the token-budget helpers. They cover which parts of a chat request or diff
 * protected_segments keeps (system messages, the last user message, diff header lines), how
 * protected_floor counts tokens over the joined segments, how message_content_bytes renders a
 * message's content, and how budget_status classifies a budget. QuarterCounter supplies a
 * deterministic estimator whose rounding shows when text is counted as one piece rather than part
 * by part.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zanthorix/budget.h"
#include "zanthorix/json.h"
#include "zanthorix/report.h"
#include "zanthorix/token_estimator.h"

namespace zx {
namespace {

using Segments = std::vector<std::string>;

// ceil(len / 4): counting the concatenation differs from summing the parts.
class QuarterCounter final : public TokenEstimator {
 public:
  EstimatorInfo info() const override { return {"quarter", std::nullopt, true}; }
  // Rounds up, so two bytes count as one token. "ab" and "cd" give 1 token joined but 2 tokens
  // summed.
  std::uint64_t count_bytes(std::string_view b) const override { return (b.size() + 3) / 4; }
};

CompressionPolicy policy(bool protect_last_user = true) {
  CompressionPolicy p;
  p.protect_last_user_message = protect_last_user;
  return p;
}

TEST(ProtectedSegments, OpenAiSystemMessagesThenLastUserMessage) {
  const std::string payload = R"({"messages":[
    {"role":"system","content":"rule one"},
    {"role":"user","content":"first"},
    {"role":"System","content":"not a system role"},
    {"role":"user","content":"second"},
    {"role":"system","content":"rule \"two\""},
    {"role":"assistant","content":"ok"},
    {"role":"user","content":"third"},
    {"role":"assistant","content":"done"}]})";
  // "System" with a capital letter is not taken as a system role. Of the three user messages, only
  // the last one, "third", is protected, and only when protect_last_user_message is set.
  EXPECT_EQ(protected_segments(payload, InputFormat::OpenaiJson, policy()),
            (Segments{"rule one", "rule \"two\"", "third"}));
  EXPECT_EQ(protected_segments(payload, InputFormat::OpenaiJson, policy(false)),
            (Segments{"rule one", "rule \"two\""}));
}

TEST(ProtectedSegments, LastUserMessageWithoutContentProtectsNothing) {
  const std::string payload = R"({"messages":[
    {"role":"user","content":"earlier"},
    {"role":"system"},
    {"role":"user","name":"no content"}]})";
  // The last user message has no content, so nothing is protected, even though an earlier user
  // message has content.
  EXPECT_EQ(protected_segments(payload, InputFormat::OpenaiJson, policy()), Segments{});
}

TEST(ProtectedSegments, NonStringContentIsItsCompactJson) {
  const std::string payload = R"({"messages":[{"role":"user","content":[ {"type":"text", "text":"hi"} ]},
    {"role":5,"content":"role is not a string"}]})";
  // Array content comes back as compact JSON with the spaces gone. A message whose role is the
  // number 5 contributes nothing.
  EXPECT_EQ(protected_segments(payload, InputFormat::OpenaiJson, policy()),
            (Segments{R"([{"type":"text","text":"hi"}])"}));
}

TEST(ProtectedSegments, AnthropicSystemStringOrArray) {
  EXPECT_EQ(protected_segments(R"({"system":"be \"brief\"","messages":[{"role":"user","content":"q"}]})",
                               InputFormat::AnthropicJson, policy()),
            (Segments{"be \"brief\"", "q"}));
  // A system array is still kept as compact JSON when "messages" is not an array.
  EXPECT_EQ(protected_segments(R"({"system":[ {"type":"text","text":"s"} ],"messages":"nope"})",
                               InputFormat::AnthropicJson, policy()),
            (Segments{R"([{"type":"text","text":"s"}])"}));
  EXPECT_EQ(protected_segments(R"({"system":7,"messages":[{"role":"user","content":"q"}]})", InputFormat::AnthropicJson,
                               policy(false)),
            Segments{});
}

TEST(ProtectedSegments, UnparsableOrOtherFormatsYieldNothing) {
  const std::string chat = R"({"messages":[{"role":"system","content":"s"}]})";
  EXPECT_EQ(protected_segments("{\"messages\":[", InputFormat::OpenaiJson, policy()), Segments{});
  EXPECT_EQ(protected_segments(R"({"messages":{"role":"system"}})", InputFormat::OpenaiJson, policy()), Segments{});
  EXPECT_EQ(protected_segments("[1]", InputFormat::AnthropicJson, policy()), Segments{});
  for (InputFormat f : {InputFormat::Auto, InputFormat::Json, InputFormat::PlainText, InputFormat::CommandOutput})
    EXPECT_EQ(protected_segments(chat, f, policy()), Segments{});
}

TEST(ProtectedSegments, DiffHeaderLines) {
  const std::string diff =
      "diff --git a/x b/x\r\n"
      "--- a/x\n"
      "+++ b/x\n"
      "@@ -1,2 +1,2 @@ fn\n"
      " context\n"
      "-old\n"
      "+new\n"
      "@\n"
      "---x\n"
      "diff --gi\n"
      "@@ tail without newline";
  // The CRLF line comes back ending in "\n". "@", "---x" and "diff --gi" are not header lines, and
  // the final line without a newline gains one.
  EXPECT_EQ(protected_segments(diff, InputFormat::GitDiff, policy()),
            (Segments{"diff --git a/x b/x\n", "--- a/x\n", "+++ b/x\n", "@@ -1,2 +1,2 @@ fn\n",
                      "@@ tail without newline\n"}));
  // Invalid UTF-8 becomes U+FFFD.
  EXPECT_EQ(protected_segments("@@ \xff\n", InputFormat::GitDiff, policy()), (Segments{"@@ \xef\xbf\xbd\n"}));
}

TEST(ProtectedFloor, CountsTheConcatenation) {
  QuarterCounter counter;
  EXPECT_EQ(protected_floor({}, counter), 0u);
  // "ab" and "cd" join into 4 bytes, which is one token, where counting each part would give 2.
  EXPECT_EQ(protected_floor({"ab", "cd"}, counter), 1u);
  // "abcde" is 5 bytes, so (5 + 3) / 4 gives 2.
  EXPECT_EQ(protected_floor({"abc", "", "de"}, counter), 2u);
}

TEST(MessageContentBytes, StringsUnescapedOthersCompact) {
  auto content = [](const char* text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return message_content_bytes(*v);
  };
  EXPECT_EQ(content(R"({"content":"a\"b\u00e9"})"), "a\"b\xc3\xa9");
  EXPECT_EQ(content(R"({"content": {"k" : [1, 2.50]}})"), R"({"k":[1,2.5]})");
  EXPECT_EQ(content(R"({"content":null})"), "null");
  EXPECT_EQ(content(R"({"content":false})"), "false");
  EXPECT_EQ(content(R"({"role":"user"})"), std::nullopt);
  EXPECT_EQ(content(R"(["content"])"), std::nullopt);
}

TEST(BudgetStatus, Rule) {
  // With no budget requested the status is NotRequested, whatever the other two values are.
  EXPECT_EQ(budget_status(std::nullopt, 50, 1000), BudgetStatus::NotRequested);
  EXPECT_EQ(budget_status(100, 120, 0), BudgetStatus::Unreachable);
  EXPECT_EQ(budget_status(0, 1, 0), BudgetStatus::Unreachable);
  EXPECT_EQ(budget_status(0, 0, 0), BudgetStatus::Met);
  EXPECT_EQ(budget_status(100, 100, 100), BudgetStatus::Met);
  EXPECT_EQ(budget_status(100, 50, 100), BudgetStatus::Met);
  // Each Met case has a third value at most the first one. Here 101 exceeds the budget of 100,
  // which gives BestEffort.
  EXPECT_EQ(budget_status(100, 50, 101), BudgetStatus::BestEffort);
}

}  // namespace
}  // namespace zx
