#include "zanthorix/recall.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "zanthorix/json.h"
#include "zanthorix/sha256.h"
#include "zanthorix/transforms/result_cut.h"

namespace zx {
namespace {

std::string numbered_lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

RecallPart lines_part(std::string bytes, std::uint64_t first_line) {
  RecallPart part;
  part.bytes = std::move(bytes);
  part.first_line = first_line;
  return part;
}

TEST(RecallEntry, RoundTripsEveryKindAndRefusesOtherBytes) {
  RecallPart elements;
  elements.kind = RecallKind::Elements;
  elements.bytes = R"([{"a":1},{"a":2}])";
  elements.pointer = "/items/0/x~1y";
  elements.first_index = 7;
  elements.answer_tokens = 300;
  for (const RecallPart& part : {lines_part("a\n\u27e6b\u27e7\nc", 41), elements}) {
    auto parsed = parse_recall_entry(encode_recall_entry(part));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->kind, part.kind);
    EXPECT_EQ(parsed->bytes, part.bytes);
    EXPECT_EQ(parsed->first_line, part.first_line);
    EXPECT_EQ(parsed->pointer, part.pointer);
    EXPECT_EQ(parsed->first_index, part.first_index);
    EXPECT_EQ(parsed->answer_tokens, part.answer_tokens);
  }
  for (std::string_view other : {"", "plain text\nmore", "{\"zanthorix_recall\":2,\"kind\":\"lines\"}\nx",
                                 "{\"zanthorix_recall\":1,\"kind\":\"what\",\"first_line\":1}\nx"})
    EXPECT_FALSE(parse_recall_entry(other)) << other;
}

// Another entry whose digest starts like this one's forces a longer id, and a
// recall by the shared prefix names neither.
TEST(RecallIds, ACollidingPrefixIsLengthenedAndNeverResolvedByGuess) {
  testing::TempDir dir("zx-recall");
  RetrievalStore store = RetrievalStore::filesystem(dir.path());
  const std::string entry = encode_recall_entry(lines_part(numbered_lines(1, 20), 1));
  const std::string digest = hex_sha256(entry);
  // An entry planted under the same 12-digit prefix (its payload is all the
  // listing looks at).
  std::filesystem::create_directories(dir.path() / "default");
  std::string other = digest.substr(0, kRecallIdLength) + std::string(64 - kRecallIdLength, 'f');
  if (other == digest) other.back() = 'e';
  std::ofstream(dir.path() / "default" / (other + ".bin")) << "x";

  auto ids = store_recall_entries(store, std::vector<std::string>{entry}, "default", kRecallTtlSeconds);
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 1u);
  EXPECT_EQ((*ids)[0], digest.substr(0, kRecallIdLength + 4));

  const TokenEstimator& estimator = shared_estimator();
  auto ambiguous = recall(store, digest.substr(0, kRecallIdLength), "default", {}, estimator);
  ASSERT_TRUE(ambiguous);
  EXPECT_EQ(ambiguous->status, LookupStatus::NotFound);
  EXPECT_NE(ambiguous->text.find("ambiguous"), std::string::npos);
  auto found = recall(store, (*ids)[0], "default", {}, estimator);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->status, LookupStatus::Found);
  EXPECT_EQ(found->hash, digest);
  EXPECT_EQ(found->part.bytes, numbered_lines(1, 20));
}

TEST(RecallIds, OtherNamespacesAndBadIds) {
  RetrievalStore store = RetrievalStore::memory();
  const std::string entry = encode_recall_entry(lines_part("secretless\n", 1));
  auto ids = store_recall_entries(store, std::vector<std::string>{entry}, "t-a", kRecallTtlSeconds);
  ASSERT_TRUE(ids);
  EXPECT_EQ((*ids)[0].size(), kRecallIdLength);
  const TokenEstimator& estimator = shared_estimator();
  EXPECT_EQ(recall(store, (*ids)[0], "t-a", {}, estimator)->status, LookupStatus::Found);
  EXPECT_EQ(recall(store, (*ids)[0], "t-b", {}, estimator)->status, LookupStatus::NotFound);
  for (std::string_view bad : {"", "abc", "ABCDEF012345", "0123456789ag", "../../etc/passwd"})
    EXPECT_FALSE(recall(store, bad, "t-a", {}, estimator)) << bad;
  RecallQuery backwards;
  backwards.lines = std::pair<std::uint64_t, std::uint64_t>{5, 2};
  EXPECT_FALSE(recall(store, (*ids)[0], "t-a", backwards, estimator));
}

TEST(RecallAnswers, RangesAndPatternsAreNumberedAndBounded) {
  const TokenEstimator& estimator = shared_estimator();
  RecallPart part = lines_part(numbered_lines(101, 400), 101);
  part.answer_tokens = 100;
  RecallQuery range;
  range.lines = std::pair<std::uint64_t, std::uint64_t>{150, 152};
  const std::string three = answer_part(part, "0123456789ab", range, estimator);
  EXPECT_NE(three.find("150\tline 150\n151\tline 151\n152\tline 152\n"), std::string::npos) << three;
  EXPECT_EQ(three.find("149\t"), std::string::npos);

  const std::string all = answer_part(part, "0123456789ab", {}, estimator);
  EXPECT_LE(estimator.count_bytes(all), 100u);
  EXPECT_NE(all.find("answer cut"), std::string::npos) << all;

  RecallQuery pattern;
  pattern.pattern = "LINE 333";
  const std::string found = answer_part(part, "0123456789ab", pattern, estimator);
  EXPECT_NE(found.find("1 line matching"), std::string::npos) << found;
  EXPECT_NE(found.find("331\tline 331\n332\tline 332\n333\tline 333\n334\tline 334\n335\tline 335\n"),
            std::string::npos)
      << found;
}

// A line longer than any answer shows its beginning and what is left of it;
// the lines after it stay reachable.
TEST(RecallAnswers, ALineLongerThanTheBoundShowsItsBeginning) {
  const TokenEstimator& estimator = shared_estimator();
  std::string huge;
  for (int i = 0; i < 3000; ++i) huge += "w\u00e9rd" + std::to_string(i) + " ";
  RecallPart part = lines_part("short\n" + huge + "\nafter\n", 10);
  part.answer_tokens = 200;
  RecallQuery one;
  one.lines = std::pair<std::uint64_t, std::uint64_t>{11, 12};
  const std::string answer = answer_part(part, "0123456789ab", one, estimator);
  EXPECT_LE(estimator.count_bytes(answer), 200u) << answer;
  EXPECT_NE(answer.find("\n11\tw\u00e9rd0 w\u00e9rd1 "), std::string::npos) << answer;
  EXPECT_NE(answer.find("more bytes of this line not shown]"), std::string::npos) << answer;
  EXPECT_NE(answer.find("ask for lines 12-12"), std::string::npos) << answer;
  RecallQuery pattern;
  pattern.pattern = "w\u00e9rd2999";
  const std::string found = answer_part(part, "0123456789ab", pattern, estimator);
  EXPECT_LE(estimator.count_bytes(found), 200u) << found;
  EXPECT_NE(found.find("1 line matching"), std::string::npos) << found;
  EXPECT_NE(found.find("w\u00e9rd2999 \n"), std::string::npos) << found;
  EXPECT_NE(found.find("bytes of this line before]"), std::string::npos) << found;
}

// RFC 4231, test cases 1 and 6 (a key longer than a block).
TEST(Tenants, HmacMatchesTheStandardVectorsAndNamespacesKeepTheCredentialOut) {
  EXPECT_EQ(hmac_sha256_hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hmac_sha256_hex(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  auto a = tenant_namespace("Bearer sk-test-a", "store key");
  auto b = tenant_namespace("Bearer sk-test-b", "store key");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*a, *tenant_namespace("  Bearer sk-test-a ", "store key"));
  EXPECT_NE(*a, *tenant_namespace("Bearer sk-test-a", "other key"));
  EXPECT_TRUE(is_valid_namespace(*a));
  EXPECT_EQ(a->find("sk-test"), std::string::npos);
  EXPECT_FALSE(tenant_namespace("", "k"));
  EXPECT_FALSE(tenant_namespace("Bearer x", ""));
}

TEST(RecallTool, EachApiGetsItsShape) {
  for (RequestApi api : {RequestApi::OpenaiChat, RequestApi::OpenaiResponses, RequestApi::Anthropic}) {
    auto tool = recall_tool_json(api);
    ASSERT_TRUE(tool);
    auto value = json::parse(*tool);
    ASSERT_TRUE(value) << *tool;
    const json::Value* holder = api == RequestApi::OpenaiChat ? value->find("function") : &*value;
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(holder->find("name")->as_string(), kRecallToolName);
    EXPECT_NE(holder->find(api == RequestApi::Anthropic ? "input_schema" : "parameters"), nullptr);
  }
  EXPECT_FALSE(recall_tool_json(RequestApi::Auto));
}

TEST(ResultCut, SignalLines) {
  for (std::string_view line : {"ERROR: disk full", "warning: unused variable", "FAILED tests/test_x.py::test_y",
                                "  File \"app.py\", line 3, in main", "    at run (server.js:10:3)",
                                "process exited with code 137", "Exit status: 2", "Traceback (most recent call last):"})
    EXPECT_TRUE(result_cut::is_signal_line(line)) << line;
  for (std::string_view line : {"all good", "exit code 0", "compiling main.c", "at the end of the day"})
    EXPECT_FALSE(result_cut::is_signal_line(line)) << line;
}

}  // namespace
}  // namespace zx
