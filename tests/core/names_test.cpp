/*
 * Tests the resolve functions that turn a name into an enum, or into a Config error whose message
 * quotes the name. InputFormat and Preset match any letter case and quote the name upper-cased.
 * Encoding matches any case but quotes the name as given. TaskScope matches exact names only.
 * DecodeMode quotes the name lower-cased and calls it a decode format.
 */
#include <gtest/gtest.h>

#include <string>

#include "zanthorix/names.h"

namespace zx {
namespace {

// Gives "<ok>" for a success, so an unexpected success shows up as a mismatch in the message, and
// checks that every failure is of kind Config.
template <class T>
std::string error_of(const Result<T>& r) {
  if (r) return "<ok>";
  EXPECT_EQ(r.error().kind, ErrorKind::Config);
  return r.error().message;
}

// Escaped control characters, quotes and backslashes in the quoted name keep the message on one
// readable line. Non-ASCII bytes pass through unchanged.
TEST(ResolveFormat, CaseInsensitiveExactNames) {
  EXPECT_EQ(resolve_format("openai_json"), InputFormat::OpenaiJson);
  EXPECT_EQ(resolve_format("OpenAI_Json"), InputFormat::OpenaiJson);
  EXPECT_EQ(resolve_format("AUTO"), InputFormat::Auto);
  EXPECT_EQ(resolve_format("anthropic_json"), InputFormat::AnthropicJson);
  EXPECT_EQ(resolve_format("Json"), InputFormat::Json);
  EXPECT_EQ(resolve_format("plain_text"), InputFormat::PlainText);
  EXPECT_EQ(resolve_format("command_output"), InputFormat::CommandOutput);
  EXPECT_EQ(resolve_format("git_diff"), InputFormat::GitDiff);
  EXPECT_EQ(error_of(resolve_format("openai-json")), R"(unknown InputFormat: "OPENAI-JSON")");
  EXPECT_EQ(error_of(resolve_format(" json")), R"(unknown InputFormat: " JSON")");
  EXPECT_EQ(error_of(resolve_format("")), R"(unknown InputFormat: "")");
  // Only ASCII letters change case; non-ASCII stays, control characters are escaped.
  EXPECT_EQ(error_of(resolve_format("j\xc3\xa9son\t\"\\")), "unknown InputFormat: \"J\xc3\xa9SON\\t\\\"\\\\\"");
}

TEST(ResolvePreset, CaseInsensitive) {
  EXPECT_EQ(resolve_preset("conservative"), Preset::Conservative);
  EXPECT_EQ(resolve_preset("BaLaNcEd"), Preset::Balanced);
  EXPECT_EQ(resolve_preset("AGGRESSIVE"), Preset::Aggressive);
  EXPECT_EQ(error_of(resolve_preset("fast")), R"(unknown Preset: "FAST")");
}

// Matching ignores case, as "ToOn" shows, but the error quotes the name unchanged.
TEST(ResolveEncoding, ShowsTheNameAsGiven) {
  EXPECT_EQ(resolve_encoding("json"), Encoding::Json);
  EXPECT_EQ(resolve_encoding("ToOn"), Encoding::Toon);
  EXPECT_EQ(error_of(resolve_encoding("Toon2")), R"(unknown Encoding: "Toon2")");
  EXPECT_EQ(error_of(resolve_encoding("YAML")), R"(unknown Encoding: "YAML")");
}

// "Code_Review" fails and keeps its case in the message.
TEST(ResolveTaskScope, ExactNamesOnly) {
  EXPECT_EQ(resolve_task_scope("all"), TaskScope::All);
  EXPECT_EQ(resolve_task_scope("code_review"), TaskScope::CodeReview);
  EXPECT_EQ(resolve_task_scope("change_summary"), TaskScope::ChangeSummary);
  EXPECT_EQ(resolve_task_scope("agent_history"), TaskScope::AgentHistory);
  EXPECT_EQ(error_of(resolve_task_scope("Code_Review")), R"(unknown TaskScope: "Code_Review")");
}

TEST(ResolveDecodeMode, LowerCased) {
  EXPECT_EQ(resolve_decode_mode("AUTO"), DecodeMode::Auto);
  EXPECT_EQ(resolve_decode_mode("json"), DecodeMode::Json);
  EXPECT_EQ(resolve_decode_mode("Toon"), DecodeMode::Toon);
  EXPECT_EQ(resolve_decode_mode("TEXT"), DecodeMode::Text);
  // The quoted name here is lower-cased, unlike InputFormat and Preset.
  EXPECT_EQ(error_of(resolve_decode_mode("YAML")), R"(unknown decode format: "yaml")");
}

}  // namespace
}  // namespace zx
