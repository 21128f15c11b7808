// Running out of memory while building JSON values, one allocation at a time:
// this executable replaces the global operator new so that a test can make
// its n-th allocation from now fail, and checks that what was being built is
// left whole for every n.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "zanthorix/json.h"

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
      object_of(5000, [](std::size_t i) { return std::to_string(i); }, false),
      object_of(100, [](std::size_t i) { return key_of(i % 60); }),
      "[" + object_of(40, key_of) + "," + object_of(3, key_of) + "]",
  };
  for (const std::string& text : documents) {
    const auto expected = parse(text);
    ASSERT_TRUE(expected.has_value());
    for (long nth = 1;; ++nth) {
      allocations_until_failure = nth;
      bool failed = false;
      try {
        auto parsed = parse(text);
        allocations_until_failure = 0;
        ASSERT_TRUE(parsed.has_value());
        ASSERT_TRUE(*parsed == *expected) << "allocation " << nth;
      } catch (const std::bad_alloc&) {
        failed = true;
      }
      allocations_until_failure = 0;
      if (!failed) break;
      ASSERT_LT(nth, 1000);
    }
  }
}

}  // namespace
}  // namespace zx::json
