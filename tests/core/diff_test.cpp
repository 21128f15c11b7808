/*
 * Checks compact_diff on a table of small diffs, with and without change lines kept, and on a
 * large input whose exact output length is computed.
 */
#include "zanthorix/transforms/diff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zx::diff::compact_diff;

struct DiffCase {
  const char* name;
  std::string text;
  bool keep_change_lines;
  std::string expected;
};

// Three context lines come before the change and two after. With change lines kept, these become
// two context notes around -old and +new; without them, all seven lines after the hunk header fold
// into one note.
const std::string kHunk = "@@ -1,6 +1,6 @@\n a\n b\n c\n-old\n+new\n d\n e\n";

// Header lines are kept, runs of other dropped lines become one bracketed count, and the output
// has no final line feed. A line is a header only when its whole prefix matches, and CR LF is cut
// to LF on kept lines.
TEST(CompactDiff, Table) {
  const std::vector<DiffCase> cases = {
      {"hunk, change lines kept", kHunk, true,
       "@@ -1,6 +1,6 @@\n[3 context lines dropped]\n-old\n+new\n[2 context lines dropped]"},
      {"hunk, headers only", kHunk, false, "@@ -1,6 +1,6 @@\n[7 lines dropped]"},
      {"file headers kept either way", "diff --git a/f b/f\nindex 1..2 100644\n--- a/f\n+++ b/f\n@@ -1 +1 @@\n", false,
       "diff --git a/f b/f\nindex 1..2 100644\n--- a/f\n+++ b/f\n@@ -1 +1 @@"},
      {"bare --- is a change line", "---\n+++\n", true, "---\n+++"},
      {"bare --- is dropped without change lines", "---\n+++\n", false, "[2 lines dropped]"},
      {"prefix must be complete", "diff --gi\nindex\n@\n", false, "[3 lines dropped]"},
      {"empty lines are dropped", "@@ x\n\n\n+a\n", true, "@@ x\n[2 context lines dropped]\n+a"},
      {"CR LF removed from kept lines", "@@ x\r\n+a\r\n ctx\r\n", true, "@@ x\n+a\n[1 context lines dropped]"},
      {"lone CR at the end kept", "+a\r", true, "+a\r"},
      {"no extra line for the trailing LF", " a\n", true, "[1 context lines dropped]"},
      {"empty text", "", true, ""},
      {"single line feed is one dropped line", "\n", false, "[1 lines dropped]"},
      {"only context", " a\n b\n c", false, "[3 lines dropped]"},
      {"no-newline notice dropped", "+a\n\\ No newline at end of file\n", true, "+a\n[1 context lines dropped]"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact_diff(c.text, c.keep_change_lines), c.expected) << c.name;
}

TEST(CompactDiff, LargeInputIsLinear) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "@@ -1 +1 @@\n context\n context\n+added\n";
  std::string out = compact_diff(text, true);
  // Each four-line input hunk becomes three output lines of 45 bytes with line feeds, so 100000
  // hunks give 4500000 bytes less the final line feed.
  EXPECT_EQ(out.size(), 100000 * std::string("@@ -1 +1 @@\n[2 context lines dropped]\n+added\n").size() - 1);
}

}  // namespace
