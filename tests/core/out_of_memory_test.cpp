// Running out of memory, one allocation at a time: this executable replaces
// the global operator new so that a test can make its n-th allocation from
// now fail, and checks for every n that what was being built is left whole,
// or that the work fails cleanly (the sanitizer build catches a double free,
// a use after free or a leak on the way out).
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <optional>
#include <string>

#include "zanthorix/budget.h"
#include "zanthorix/codec.h"
#include "zanthorix/json.h"
#include "zanthorix/pipeline.h"
#include "zanthorix/request.h"
#include "zanthorix/token_estimator.h"

namespace {

// When positive, the allocation that brings it down to zero fails.
thread_local long allocations_until_failure = 0;

}  // namespace

// GCC takes the frees below for frees of memory from the standard operator
// new; here operator new is malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (allocations_until_failure > 0 && --allocations_until_failure == 0) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace zx {
namespace {

// Runs make() with its n-th allocation failing, for n = 1, 2, ... until a
// run needs no more than n - 1 allocations. After each run, with memory
// back, check(made) sees make()'s result, or nullopt when the run ran out.
template <class Make, class Check>
void fail_each_allocation_in_turn(Make make, Check check) {
  for (long nth = 1; nth < 100000; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth) + " failing");
    std::optional<decltype(make())> made;
    allocations_until_failure = nth;
    try {
      made.emplace(make());
    } catch (const std::bad_alloc&) {}
    allocations_until_failure = 0;
    check(made);
    if (made.has_value() || ::testing::Test::HasFatalFailure()) return;
  }
  FAIL() << "still running out of memory after 100000 allocations";
}

}  // namespace
}  // namespace zx

namespace zx::json {
namespace {

// Keys long enough to live outside the key itself, so that making one
// allocates too.
std::string key_of(std::size_t i) { return "a member's key, number " + std::to_string(i); }

// Every member is found by its key, in order, and no other key is.
void expect_whole(const Object& o, std::size_t size) {
  ASSERT_EQ(o.size(), size);
  for (std::size_t i = 0; i < size; ++i) {
    ASSERT_EQ((o.begin() + static_cast<std::ptrdiff_t>(i))->key, key_of(i));
    const Value* found = o.find(key_of(i));
    ASSERT_NE(found, nullptr) << i;
    ASSERT_EQ(found->as_int(), static_cast<std::int64_t>(i));
  }
  ASSERT_EQ(o.find(key_of(size)), nullptr);
}

// Appending a member past the sizes where the object's key index is made
// (past 32 members) or grows (past 64 and 256): whichever allocation fails,
// the object is as before the append, and the append succeeds once memory
// is there.
TEST(JsonObject, AnAppendThatRunsOutOfMemoryLeavesTheObjectAsItWas) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{7}, std::size_t{32}, std::size_t{64}, std::size_t{256}}) {
    for (long nth = 1;; ++nth) {
      Object o;
      for (std::size_t i = 0; i < size; ++i) o.append_unique(key_of(i), Value(static_cast<std::int64_t>(i)));
      Key key(key_of(size));
      Value value(static_cast<std::int64_t>(size));
      bool failed = false;
      allocations_until_failure = nth;
      try {
        o.append_unique(std::move(key), std::move(value));
      } catch (const std::bad_alloc&) {
        failed = true;
      }
      allocations_until_failure = 0;
      SCOPED_TRACE("size " + std::to_string(size) + ", allocation " + std::to_string(nth) + " failed");
      expect_whole(o, failed ? size : size + 1);
      if (!failed) break;
      ASSERT_LT(nth, 10) << "an append should take only a few allocations";
    }
  }
}

// The reader builds containers on its stacks and then moves them into place,
// indexing large objects: whichever allocation fails, the parse fails
// cleanly (no double free or leak, which the sanitizer build checks) or
// reads the document whole. The documents take each way an object is made:
// moved from the stack (long keys, which allocate), taking over the stack's
// storage (more than 4096 members, at the top), and merged (repeated keys).
TEST(JsonReader, RunningOutOfMemoryAtAnyAllocationFailsTheParseCleanly) {
  // Values in arrays, which allocate, or plain numbers, which do not.
  auto object_of = [](std::size_t members, auto key, bool arrays = true) {
    std::string text = "{";
    for (std::size_t i = 0; i < members; ++i) {
      const std::string number = std::to_string(i);
      text += (i ? ",\"" : "\"") + key(i) + "\":" + (arrays ? "[" + number + "]" : number);
    }
    return text + "}";
  };
  const std::string documents[] = {
      object_of(100, key_of),
      object_of(
          5000, [](std::size_t i) { return std::to_string(i); }, false),
      object_of(100, [](std::size_t i) { return key_of(i % 60); }),
      "[" + object_of(40, key_of) + "," + object_of(3, key_of) + "]",
  };
  for (const std::string& text : documents) {
    const auto expected = parse(text);
    ASSERT_TRUE(expected.has_value());
    fail_each_allocation_in_turn([&] { return parse(text); },
                                 [&](const auto& parsed) {
                                   if (!parsed) return;
                                   ASSERT_TRUE(parsed->has_value());
                                   ASSERT_TRUE(**parsed == *expected);
                                 });
  }
}

}  // namespace
}  // namespace zx::json

namespace zx {
namespace {

// A JSON array of n records: {"id":i then the rest of record i.
template <class Rest>
std::string records_json(int n, Rest rest) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    out += i > 0 ? R"(,{"id":)" : R"({"id":)";
    out += std::to_string(i);
    out += rest(i);
  }
  return out + "]";
}

std::string repeated(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// A whole compress call on payloads that take each transform, with each
// allocation failing in turn: the call either runs out of memory (the
// exception reaches the caller, as the binding and the command expect) or
// returns exactly what it returns with memory to spare.
TEST(Compress, RunningOutOfMemoryAtAnyAllocationFailsTheCallCleanly) {
  const std::string records = records_json(40, [](int i) {
    return R"(,"name":"service-)" + std::to_string(i % 3) + R"(","region":"eu-west-1","tags":["a","b"]})";
  });
  const std::string repeated_values =
      "{\"a\":" + repeated(R"(["a long repeated string value",)", 1) +
      repeated(R"("a long repeated string value",{"k":"another repeated value"},)", 30) + "1]}";
  const std::string chat = R"({"model":"m","messages":[{"role":"user","content":"list them"},)"
                           R"({"role":"tool","tool_call_id":"c1","content":)" +
                           json::write_compact(json::Value(records)) + "}]}";
  const std::string logs = repeated("2026-12-13T10:00:01Z INFO worker 7 handled request /api/items in 12 ms\n", 20) +
                           "2026-12-13T10:00:02Z ERROR worker 3 failed: connection reset\n";
  const std::string diff = "diff --git a/f.txt b/f.txt\n--- a/f.txt\n+++ b/f.txt\n@@ -1,3 +1,3 @@\n a\n-b\n+c\n d\n";
  const struct {
    std::string_view payload;
    InputFormat format;
  } cases[] = {
      {records, InputFormat::Json},   {repeated_values, InputFormat::Json}, {chat, InputFormat::OpenaiJson},
      {logs, InputFormat::PlainText}, {diff, InputFormat::GitDiff},         {records, InputFormat::Auto},
  };
  auto estimator = TiktokenEstimator::o200k_base();
  ASSERT_TRUE(estimator.has_value());
  for (int variant = 0; variant < 3; ++variant) {
    CompressionPolicyBuilder builder;
    builder.preset(variant == 0 ? Preset::Balanced : Preset::Aggressive);
    if (variant == 2) builder.encoding(Encoding::Toon).lossy(true);
    auto policy = std::move(builder).build();
    ASSERT_TRUE(policy.has_value());
    for (const auto& c : cases) {
      if (variant == 2 && c.format != InputFormat::Json) continue;  // TOON is for generic JSON alone
      const auto expected = compress_with_estimator({c.payload, c.format}, *policy, **estimator);
      ASSERT_TRUE(expected.has_value()) << expected.error().message;
      fail_each_allocation_in_turn([&] { return compress_with_estimator({c.payload, c.format}, *policy, **estimator); },
                                   [&](const auto& out) {
                                     if (!out) return;
                                     ASSERT_TRUE(out->has_value()) << (*out).error().message;
                                     ASSERT_EQ((*out)->payload, expected->payload);
                                     ASSERT_EQ((*out)->report.compressed_tokens, expected->report.compressed_tokens);
                                     ASSERT_EQ((*out)->report.transforms.size(), expected->report.transforms.size());
                                   });
    }
  }
}

// The same for decoding what compress wrote: folded records, a value
// dictionary and TOON, each back to the JSON it stands for.
TEST(Decode, RunningOutOfMemoryAtAnyAllocationFailsTheCallCleanly) {
  const std::string records = records_json(
      40, [](int i) { return R"(,"name":"service-)" + std::to_string(i % 3) + R"(","region":"eu-west-1"})"; });
  const std::string repeated_values =
      "[" + repeated(R"({"k":"a long repeated string value","v":"another repeated value"},)", 30) + "1]";
  auto estimator = TiktokenEstimator::o200k_base();
  ASSERT_TRUE(estimator.has_value());
  for (const bool toon : {false, true}) {
    CompressionPolicyBuilder builder;
    builder.preset(Preset::Aggressive);
    if (toon) builder.encoding(Encoding::Toon);
    auto policy = std::move(builder).build();
    ASSERT_TRUE(policy.has_value());
    for (const std::string& payload : {records, repeated_values}) {
      const auto compressed = compress_with_estimator({payload, InputFormat::Json}, *policy, **estimator);
      ASSERT_TRUE(compressed.has_value()) << compressed.error().message;
      ASSERT_NE(compressed->payload, payload);  // something to decode
      const auto expected = decode(compressed->payload, DecodeMode::Auto);
      ASSERT_TRUE(expected.has_value()) << expected.error().message;
      fail_each_allocation_in_turn([&] { return decode(compressed->payload, DecodeMode::Auto); },
                                   [&](const auto& out) {
                                     if (!out) return;
                                     ASSERT_TRUE(out->has_value()) << (*out).error().message;
                                     ASSERT_EQ(**out, *expected);
                                   });
    }
  }
}

// The same for compacting an agent's request: its tool results (JSON
// records and logs) compressed and spliced back, or the call runs out of
// memory.
TEST(CompactRequest, RunningOutOfMemoryAtAnyAllocationFailsTheCallCleanly) {
  const std::string rows =
      records_json(40, [](int) -> std::string { return R"(,"state":"running","zone":"eu-west-1a"})"; });
  const std::string logs = repeated("2026-12-13T10:00:01Z INFO worker 7 handled request /api/items in 12 ms\n", 60);
  std::string body = R"({"model":"m","messages":[{"role":"user","content":"check"},)";
  body +=
      R"({"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"list","arguments":"{}"}},)";
  body += R"({"id":"c2","type":"function","function":{"name":"logs","arguments":"{}"}}]},)";
  body += R"({"role":"tool","tool_call_id":"c1","content":)" + json::write_compact(json::Value(rows)) + "},";
  body += R"({"role":"tool","tool_call_id":"c2","content":)" + json::write_compact(json::Value(logs)) + "}]}";
  const RequestOptions options;
  const auto expected = compress_request(body, options);
  ASSERT_TRUE(expected.has_value()) << expected.error().message;
  ASSERT_LT(expected->tokens_after, expected->tokens_before);
  fail_each_allocation_in_turn([&] { return compress_request(body, options); },
                               [&](const auto& out) {
                                 if (!out) return;
                                 ASSERT_TRUE(out->has_value()) << (*out).error().message;
                                 ASSERT_EQ((*out)->body, expected->body);
                                 ASSERT_EQ(request_account_json(**out), request_account_json(*expected));
                               });
}

}  // namespace
}  // namespace zx
