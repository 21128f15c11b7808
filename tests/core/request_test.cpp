/*
 * Tests compress_request end to end. It checks how the API is chosen, where tool results are found
 * in chat, responses and anthropic bodies, the error messages for bad bodies and options, and how
 * the content of a result is detected. Compressed results must be spliced into the original bytes,
 * decode back to the tool output, be redacted, come out the same on every call and in every
 * thread, and leave earlier turns as an unchanged prefix. It also checks the bounded LRU behaviour
 * of OutcomeMemo, and that chunked token counting equals counting the whole text.
 */
#include "zanthorix/request.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "request/counts.h"
#include "request/memo.h"
#include "request/result.h"
#include "zanthorix/codec.h"
#include "zanthorix/json.h"

namespace zx {
namespace {

// A listing of the kind an API tool returns: uniform records, pretty-printed.
std::string listing_json(int rows) {
  // Ids start at 1000 and owners cycle over three teams. Only the last record has no trailing
  // comma, so listing_json(2) holds ids 1000 and 1001 and is valid JSON.
  std::string out = "[\n";
  for (int i = 0; i < rows; ++i) {
    out += "  {\n    \"id\": " + std::to_string(1000 + i) + ",\n    \"name\": \"package-" + std::to_string(i) +
           "\",\n    \"status\": \"active\",\n    \"owner\": \"team-" + std::to_string(i % 3) + "\"\n  }";
    out += i + 1 < rows ? ",\n" : "\n";
  }
  return out + "]";
}

// Log lines sharing templates.
std::string log_text(int lines) {
  std::string out;
  // Only the numbers vary: seconds cycle from 10 to 59, workers from 0 to 3, and durations from 3
  // to 9 ms, so every line shares one template.
  for (int i = 0; i < lines; ++i)
    out += "2024-05-01T10:00:" + std::to_string(10 + i % 50) + "Z INFO worker-" + std::to_string(i % 4) +
           " processed request id=" + std::to_string(7000 + i) + " in " + std::to_string(3 + i % 7) + "ms\n";
  return out;
}

// Produces a quoted and escaped JSON string literal, so the exact bytes of a tool result can be
// placed in a body and found there again with find.
std::string literal(std::string_view text) {
  std::string out;
  json::write_string(text, out);
  return out;
}

// The tool message is at index 3, and its call id call_1 matches the assistant call to
// list_packages, which is how the tool name is resolved. tool_content must already be a JSON
// value. The irregular spacing around "messages" would not survive a compact rewrite, so the
// prefix checks notice if the body is rebuilt instead of spliced.
std::string chat_body(const std::string& tool_content) {
  return R"({"model": "gpt-4o",  "messages": [{"role":"system","content":"Be brief."},)"
         R"({"role":"user","content":"list packages"},)"
         R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function",)"
         R"("function":{"name":"list_packages","arguments":"{}"}}]},)"
         R"({"role":"tool","tool_call_id":"call_1","content":)" +
         tool_content + R"(}], "temperature": 1.50})";
}

RequestOptions with_min_tokens(std::uint64_t min_tokens) {
  RequestOptions options;
  options.min_tokens = min_tokens;
  return options;
}

// Finding tool results: every site of each API, with the tool name found
// through the call id. A huge threshold keeps every text result untouched.
TEST(CompressRequest, FindsToolResultsOfEachApi) {
  struct Case {
    std::string label;
    std::string body;
    RequestApi api;
    std::vector<std::string> paths, tools, statuses, reasons;
  };
  const std::vector<Case> cases = {
      {"openai chat string",
       chat_body("\"out\""),
       RequestApi::OpenaiChat,
       {"/messages/3/content"},
       {"list_packages"},
       {"skipped"},
       {"below_min_tokens"}},
      {"openai chat parts",
       R"({"messages":[{"role":"tool","tool_call_id":"x","content":[{"type":"text","text":"a"},)"
       R"({"type":"image_url","image_url":{"url":"u"}}]}]})",
       RequestApi::OpenaiChat,
       {"/messages/0/content/0/text", "/messages/0/content/1"},
       {"", ""},
       {"skipped", "skipped"},
       {"below_min_tokens", "not_text"}},
      {"openai chat no content",
       R"({"messages":[{"role":"tool","tool_call_id":"x","content":7}]})",
       RequestApi::OpenaiChat,
       {"/messages/0/content"},
       {""},
       {"skipped"},
       {"not_text"}},
      {"openai responses",
       R"({"model":"m","input":[{"role":"user","content":"hi"},)"
       R"({"type":"function_call","call_id":"c9","name":"ls","arguments":"{}"},)"
       R"({"type":"function_call_output","call_id":"c9","output":"file"}]})",
       RequestApi::OpenaiResponses,
       {"/input/2/output"},
       {"ls"},
       {"skipped"},
       {"below_min_tokens"}},
      {"openai responses string input", R"({"input":"hello"})", RequestApi::OpenaiResponses, {}, {}, {}, {}},
      {"anthropic",
       R"({"system":"s","messages":[{"role":"assistant","content":[{"type":"tool_use","id":"tu1","name":"grep",)"
       R"("input":{}}]},{"role":"user","content":[{"type":"text","text":"x"},{"type":"tool_result",)"
       R"("tool_use_id":"tu1","content":"hit"},{"type":"tool_result","tool_use_id":"tu1","content":)"
       R"([{"type":"text","text":"a"},{"type":"image","source":{}}]},{"type":"tool_result","tool_use_id":"zz"}]}]})",
       RequestApi::Anthropic,
       {"/messages/1/content/1/content", "/messages/1/content/2/content/0/text", "/messages/1/content/2/content/1",
        "/messages/1/content/3/content"},
       {"grep", "grep", "grep", ""},
       {"skipped", "skipped", "skipped", "skipped"},
       {"below_min_tokens", "below_min_tokens", "not_text", "no_content"}},
  };
  for (const Case& c : cases) {
    RequestOptions options = with_min_tokens(1'000'000);
    auto result = compress_request(c.body, options);
    ASSERT_TRUE(result.has_value()) << c.label << ": " << result.error().message;
    EXPECT_EQ(result->api, c.api) << c.label;
    EXPECT_EQ(result->body, c.body) << c.label;
    ASSERT_EQ(result->tool_results.size(), c.paths.size()) << c.label;
    for (std::size_t i = 0; i < c.paths.size(); ++i) {
      const ToolResultAccount& r = result->tool_results[i];
      EXPECT_EQ(r.path, c.paths[i]) << c.label;
      EXPECT_EQ(r.tool_name, c.tools[i]) << c.label;
      EXPECT_EQ(r.status, c.statuses[i]) << c.label;
      EXPECT_EQ(r.reason, c.reasons[i]) << c.label;
    }
  }
}

// Tool, developer and plain user messages all resolve to chat. A tool_result block inside content,
// or a top-level system field, selects anthropic, and an input array selects responses. Default
// options leave the choice to this shape check.
TEST(CompressRequest, AutoPicksTheApiByShape) {
  const std::vector<std::pair<std::string, RequestApi>> cases = {
      {R"({"messages":[{"role":"tool","content":"x"}]})", RequestApi::OpenaiChat},
      {R"({"messages":[{"role":"developer","content":"x"}]})", RequestApi::OpenaiChat},
      {R"({"messages":[{"role":"user","content":"x"}]})", RequestApi::OpenaiChat},
      {R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"x"}]}]})",
       RequestApi::Anthropic},
      {R"({"system":"s","messages":[{"role":"user","content":"x"}]})", RequestApi::Anthropic},
      {R"({"input":[{"type":"function_call_output","call_id":"a","output":"x"}]})", RequestApi::OpenaiResponses},
  };
  for (const auto& [body, api] : cases) {
    auto result = compress_request(body, RequestOptions{});
    ASSERT_TRUE(result.has_value()) << body;
    EXPECT_EQ(result->api, api) << body;
  }
}

// Each message names the requested API, and Auto is called a "chat request". Only prefixes are
// compared, so any detail after them can change freely.
TEST(CompressRequest, BadBodiesNameTheApiAndWhatIsMissing) {
  struct Case {
    std::string body;
    RequestApi api;
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not json", RequestApi::OpenaiChat, ErrorKind::InvalidInput, "not an openai_chat request: the body is not JSON"},
      {"not json", RequestApi::Auto, ErrorKind::InvalidInput, "not a chat request: the body is not JSON"},
      {"[1]", RequestApi::Anthropic, ErrorKind::InvalidInput,
       "not an anthropic request: the request body is not a JSON object"},
      {R"({"input":[]})", RequestApi::OpenaiChat, ErrorKind::InvalidInput,
       "not an openai_chat request: no \"messages\" array in the request body"},
      {R"({"messages":{}})", RequestApi::Anthropic, ErrorKind::InvalidInput,
       "not an anthropic request: no \"messages\" array in the request body"},
      {R"({"messages":[]})", RequestApi::OpenaiResponses, ErrorKind::InvalidInput,
       "not an openai_responses request: no \"input\" string or array in the request body"},
      {R"({"model":"m"})", RequestApi::Auto, ErrorKind::InvalidInput, "not a chat request: the body has neither"},
  };
  for (const Case& c : cases) {
    RequestOptions options;
    options.api = c.api;
    auto result = compress_request(c.body, options);
    ASSERT_FALSE(result.has_value()) << c.body;
    EXPECT_EQ(result.error().kind, c.kind) << c.body;
    EXPECT_TRUE(result.error().message.starts_with(c.message)) << result.error().message;
  }
}

// A pinned format of OpenaiJson for a tool is refused as a Config error, and compression is not
// attempted.
TEST(CompressRequest, OptionsAreChecked) {
  RequestOptions options;
  options.formats["t"] = InputFormat::OpenaiJson;
  auto result = compress_request(chat_body("\"x\""), options);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ErrorKind::Config);

  // Names round trip through name_of. The matching is exact and case sensitive, so "Anthropic", ""
  // and partial names are all refused.
  for (std::string_view name : {"auto", "openai_chat", "openai_responses", "anthropic"}) {
    auto api = resolve_request_api(name);
    ASSERT_TRUE(api.has_value()) << name;
    EXPECT_EQ(name_of(*api), name);
  }
  for (std::string_view name : {"", "Anthropic", "openai", "chat"})
    EXPECT_EQ(resolve_request_api(name).error().kind, ErrorKind::Config) << name;
}

// A JSON object or array, even with surrounding whitespace, counts as Json, but JSON scalars and
// broken JSON count as PlainText. A diff needs "diff --git" or a "---" line followed by "+++", so
// "---" followed by other text is plain text.
TEST(CompressRequest, DetectsTheContentOfAToolResult) {
  const std::vector<std::pair<std::string, InputFormat>> cases = {
      {"  {\"a\": 1}\n", InputFormat::Json},
      {"[1, 2]", InputFormat::Json},
      {"\"just a string\"", InputFormat::PlainText},
      {"42", InputFormat::PlainText},
      {"{broken", InputFormat::PlainText},
      {"diff --git a/x b/x\nindex 1..2\n", InputFormat::GitDiff},
      {"--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n", InputFormat::GitDiff},
      {"--- a/x\nsomething\n@@ -1 +1 @@\n", InputFormat::PlainText},
      {"total 4\ndrwxr-xr-x 2 root root 4096 .\n", InputFormat::PlainText},
  };
  for (const auto& [text, format] : cases) EXPECT_EQ(request::detect_content_format(text), format) << text;
}

// Everything outside the replaced literal is byte for byte the original, and
// the replaced literal decodes to the tool result.
void expect_spliced_and_decodable(const std::string& body_before, const std::string& tool_text,
                                  const std::string& prefix, const std::string& suffix, InputFormat format,
                                  const RequestOptions& options = {}) {
  // The prefix and suffix are all the bytes outside the tool literal, so any change the compressor
  // makes outside that literal fails the starts_with and ends_with checks.
  auto result = compress_request(body_before, options);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  ASSERT_EQ(result->tool_results.size(), 1u);
  EXPECT_EQ(result->tool_results[0].status, "compressed");
  EXPECT_EQ(result->tool_results[0].format, format);
  const std::string& after = result->body;
  ASSERT_TRUE(after.starts_with(prefix));
  ASSERT_TRUE(after.ends_with(suffix));
  // Cuts out exactly the replacement literal between the prefix and the suffix, then parses it
  // back to the JSON string it encodes.
  auto literal =
      json::parse(std::string_view(after).substr(prefix.size(), after.size() - prefix.size() - suffix.size()));
  ASSERT_TRUE(literal.has_value() && literal->is_string());
  if (format == InputFormat::Json) {
    auto decoded = decode_json(literal->as_string());
    ASSERT_TRUE(decoded.has_value());
    // JSON is compared as parsed values, because the decoded text may lay out the same data
    // differently. Text must match exactly.
    EXPECT_EQ(*json::parse(*decoded), *json::parse(tool_text));
  } else {
    EXPECT_EQ(decode(literal->as_string(), DecodeMode::Text).value(), tool_text);
  }
  // Both the whole body and the single result must count fewer tokens afterwards, so a result that
  // grew would fail here.
  EXPECT_LT(result->tokens_after, result->tokens_before);
  EXPECT_LT(result->tool_results[0].tokens_after, result->tool_results[0].tokens_before);
}

TEST(CompressRequest, SplicesCompressedResultsIntoTheOriginalText) {
  RequestOptions dense;
  dense.profile = RequestProfile::Dense;
  // Log templates are dense only: the readable profile leaves these lines alone.
  for (const auto& [text, format, options] : std::vector<std::tuple<std::string, InputFormat, RequestOptions>>{
           {listing_json(30), InputFormat::Json, {}}, {log_text(40), InputFormat::PlainText, dense}}) {
    const std::string body = chat_body(literal(text));
    // at is the offset just past "content": of the tool message, where the literal starts. The
    // literal is unique in the body, so find cannot match elsewhere.
    const std::size_t at = body.find(R"("content":)" + literal(text)) + std::string(R"("content":)").size();
    expect_spliced_and_decodable(body, text, body.substr(0, at), body.substr(at + literal(text).size()), format,
                                 options);
  }
}

// Command output as a terminal received it: the request carries what the
// terminal showed, folded exactly, and the account names each step.
TEST(CompressRequest, RendersTextAndFoldsWhatRepeats) {
  std::string raw;
  for (int p = 0; p <= 100; ++p)
    raw += "\rReceiving objects: " + std::to_string(p) + "% (" + std::to_string(p) + "/100)";
  raw += ", done.\n";
  for (int i = 0; i < 30; ++i) raw += "\x1b[33mwarning: option --foo is deprecated, use --bar instead\x1b[0m\n";
  std::string shown = "Receiving objects: 100% (100/100), done.\n";
  for (int i = 0; i < 30; ++i) shown += "warning: option --foo is deprecated, use --bar instead\n";

  for (RequestProfile profile : {RequestProfile::Readable, RequestProfile::Dense}) {
    RequestOptions options;
    options.profile = profile;
    auto result = compress_request(chat_body(literal(raw)), options);
    ASSERT_TRUE(result.has_value());
    const ToolResultAccount& account = result->tool_results[0];
    EXPECT_EQ(account.status, "compressed");
    ASSERT_GE(account.transforms.size(), 2u);
    EXPECT_EQ(account.transforms[0], "terminal_render");
    EXPECT_EQ(account.transforms[1], "line_runs");
    auto body = json::parse(result->body);
    ASSERT_TRUE(body.has_value());
    const json::Value* content = body->find("messages")->as_array()[3].find("content");
    EXPECT_EQ(decode(content->as_string(), DecodeMode::Text).value(), shown);
    if (profile == RequestProfile::Readable) {
      EXPECT_NE(content->as_string().find("\u27e6line above repeated 30 times in all\u27e7"), std::string::npos);
    }
  }
  // Profile names are case sensitive, like API names.
  EXPECT_EQ(resolve_request_profile("dense").value(), RequestProfile::Dense);
  EXPECT_EQ(name_of(RequestProfile::Readable), "readable");
  EXPECT_EQ(resolve_request_profile("Dense").error().kind, ErrorKind::Config);
}

// Redaction applies even though this result is below the minimum: the status is "redacted", while
// the reason still records below_min_tokens. The placeholder names the kind of secret it replaced.
TEST(CompressRequest, RedactsEverySecretEvenInSmallResults) {
  const std::string body = chat_body(literal("token sk-abcdefghij0123456789"));
  auto result = compress_request(body, RequestOptions{});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->tool_results[0].status, "redacted");
  EXPECT_EQ(result->tool_results[0].reason, "below_min_tokens");
  EXPECT_EQ(result->body.find("sk-abcdefghij"), std::string::npos);
  EXPECT_NE(result->body.find("[REDACTED:api_key]"), std::string::npos);
}

TEST(CompressRequest, IsDeterministicAndKeepsThePrefixOfEarlierTurns) {
  // The memo is cleared first, so the first call computes, the second comes from the memo, and the
  // third computes again after a second clear. All three must give the same body, and the two
  // computed accounts must match.
  request::shared_outcome_memo().clear();
  const std::string turn1 = chat_body(literal(listing_json(25)));
  auto first = compress_request(turn1, RequestOptions{});
  auto again = compress_request(turn1, RequestOptions{});  // from the memo
  request::shared_outcome_memo().clear();
  auto cold = compress_request(turn1, RequestOptions{});
  ASSERT_TRUE(first && again && cold);
  EXPECT_EQ(first->body, again->body);
  EXPECT_EQ(first->body, cold->body);
  EXPECT_EQ(request_account_json(*first), request_account_json(*cold));

  // Turn two appends a message; the compressed turn one stays its prefix.
  std::string turn2 = turn1.substr(0, turn1.rfind(']')) +
                      R"(,{"role":"assistant","content":"done"},{"role":"tool","tool_call_id":"call_1","content":)" +
                      literal(log_text(30)) + "}" + turn1.substr(turn1.rfind(']'));
  // The new messages are inserted before the last ']', which closes the messages array because the
  // trailing temperature field holds no bracket.
  auto second = compress_request(turn2, RequestOptions{});
  ASSERT_TRUE(second.has_value());
  const std::size_t shared = first->body.rfind(']');
  // Everything in the compressed first turn up to the end of its messages array must be unchanged
  // when a later turn is appended.
  EXPECT_EQ(second->body.substr(0, shared), first->body.substr(0, shared));
}

TEST(CompressRequest, PinnedFormatsFollowTheToolName) {
  RequestOptions options;
  // Pins by tool name, which is resolved through call_1, so the listing is handled as plain text
  // even though it would be detected as Json.
  options.formats["list_packages"] = InputFormat::PlainText;
  auto result = compress_request(chat_body(literal(listing_json(25))), options);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->tool_results[0].format, InputFormat::PlainText);
}

TEST(CompressRequest, AccountJsonHoldsEveryField) {
  auto result = compress_request(chat_body(literal(listing_json(25))), RequestOptions{});
  ASSERT_TRUE(result.has_value());
  auto account = json::parse(request_account_json(*result));
  ASSERT_TRUE(account.has_value());
  // Only presence is checked for the top-level keys. The first result's path, its format in snake
  // case and its status are checked by value.
  for (std::string_view key : {"api", "tokens_before", "tokens_after", "saved_tokens", "savings_ratio", "tool_results"})
    EXPECT_NE(account->find(key), nullptr) << key;
  const json::Array& tool_results = account->find("tool_results")->as_array();
  ASSERT_FALSE(tool_results.empty());
  const json::Value& first = tool_results[0];
  EXPECT_EQ(first.find("path")->as_string(), "/messages/3/content");
  EXPECT_EQ(first.find("format")->as_string(), "json");
  EXPECT_EQ(first.find("status")->as_string(), "compressed");
}

// Calls from several threads at once share the memos and give what one
// thread alone gives.
TEST(CompressRequest, ConcurrentCallsAgreeWithASingleThread) {
  std::vector<std::string> bodies;
  for (int i = 0; i < 6; ++i)
    bodies.push_back(chat_body(literal(i % 2 == 0 ? listing_json(20 + i) : log_text(30 + i))));
  std::vector<std::string> expected;
  // Expected bodies are computed one thread at a time before the memo is cleared, so the threads
  // then race on cold entries.
  for (const std::string& body : bodies) expected.push_back(compress_request(body, RequestOptions{})->body);
  request::shared_outcome_memo().clear();
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round)
        for (std::size_t i = 0; i < bodies.size(); ++i) {
          // Offsetting by t makes the threads visit the bodies in different orders. Each thread
          // writes only its own slot of the pre-sized mismatches vector, so the counters are not
          // shared.
          auto result = compress_request(bodies[(i + t) % bodies.size()], RequestOptions{});
          if (!result || result->body != expected[(i + t) % bodies.size()]) ++mismatches[t];
        }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(OutcomeMemo, EvictsLeastRecentlyUsedWithinItsBound) {
  request::OutcomeMemo memo(2000);
  auto outcome = [](std::size_t size) {
    auto o = std::make_shared<request::ResultOutcome>();
    o->replacement = std::string(size, 'x');
    return o;
  };
  // Three 500-byte replacements are expected not to fit together, so the third insert evicts one
  // entry. The find of "a" leaves "b" as the least recent, so "b" is the one evicted.
  memo.insert("a", outcome(500));
  memo.insert("b", outcome(500));
  ASSERT_NE(memo.find("a"), nullptr);  // "a" is now the most recent
  memo.insert("c", outcome(500));
  EXPECT_LE(memo.bytes(), 2000u);
  EXPECT_NE(memo.find("a"), nullptr);
  EXPECT_EQ(memo.find("b"), nullptr);
  EXPECT_NE(memo.find("c"), nullptr);
  // A single outcome larger than the whole bound is not stored, and nothing is evicted to make
  // room for it.
  memo.insert("huge", outcome(5000));  // larger than the bound: never held
  EXPECT_EQ(memo.find("huge"), nullptr);
}

TEST(OutcomeMemo, IsSafeUnderThreads) {
  request::OutcomeMemo memo(20000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&memo, t] {
      for (int i = 0; i < 2000; ++i) {
        // Keys cycle over 97 values. The separate find and insert are not one step, so two threads
        // can insert the same key, and the bytes bound must still hold.
        const std::string key = std::to_string((i * 7 + t) % 97);
        if (!memo.find(key)) memo.insert(key, std::make_shared<request::ResultOutcome>());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(memo.bytes(), 20000u);
}

// Counting a body chunk by chunk gives the count of the whole, memoized or
// not, for bodies with many declared cuts and with none.
TEST(ChunkedCounts, EqualTheWholeCount) {
  const TokenEstimator& estimator = shared_estimator();
  std::string digits_everywhere;
  for (int i = 0; i < 3000; ++i) digits_everywhere += "item=" + std::to_string(i * 7919) + ", ";
  // The texts cover an empty text, a short one, large chat bodies, a long run of 'a' with no cut
  // point, text full of digits, and that text wrapped in marker strings, so the counts must also
  // agree at its ends.
  const std::vector<std::string> texts = {
      "",
      "short",
      chat_body(literal(listing_json(200))),
      chat_body(literal(log_text(400))),
      std::string(20000, 'a'),  // no cut at all: one chunk
      digits_everywhere,
      "<|endoftext|>" + digits_everywhere + "<|endofprompt|>",
  };
  request::CountMemo memo(1 << 10);
  for (const std::string& text : texts) {
    const std::uint64_t whole = estimator.count_bytes(text);
    // The second count is served from the memo and must equal the first.
    EXPECT_EQ(request::count_by_chunks(text, estimator, memo), whole) << text.substr(0, 40);
    EXPECT_EQ(request::count_by_chunks(text, estimator, memo), whole) << "memoized: " << text.substr(0, 40);
  }
  // A tiny memo starts over when full and still counts right.
  request::CountMemo tiny(2);
  for (const std::string& text : texts)
    EXPECT_EQ(request::count_by_chunks(text, estimator, tiny), estimator.count_bytes(text));
}

}  // namespace
}  // namespace zx
