/*
 * Tests the log compactor. compact splits the text into lines, drops a CR only before a line feed,
 * and optionally strips a leading timestamp with strip_timestamp. It hands each run of equal
 * adjacent lines to push_run, then joins the result with line feeds and no final one. push_run
 * keeps runs of one or two, and writes a longer run as the line, a "[repeated Nx]" marker and the
 * line again. strip_timestamp accepts an ISO or syslog stamp anchored at the line start and
 * returns a view past it.
 */
#include "zanthorix/transforms/logs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zx::logs::compact;
using zx::logs::push_run;
using zx::logs::strip_timestamp;

// One compact case: a name, the input, whether timestamps are stripped, and the expected output.
struct CompactCase {
  const char* name;
  std::string text;
  bool strip;
  std::string expected;
};

TEST(Compact, Table) {
  // Trace of "empty lines between runs": "a\n\n\n\nb" holds the lines a, three empty lines and b.
  // The three empty lines become "", "[repeated 3x]", "", which gives "a\n\n[repeated 3x]\n\nb".
  // One line feed alone is a single empty line and yields "". Lines that differ only in trailing
  // blanks are not merged.
  const std::vector<CompactCase> cases = {
      {"empty", "", false, ""},
      {"single line feed", "\n", false, ""},
      {"run of three then other", "a\na\na\nb\n", false, "a\n[repeated 3x]\na\nb"},
      {"run of two kept, trailing LF dropped", "a\na\nb\n", false, "a\na\nb"},
      {"CR LF removed", "x\r\nx\r\nx\r\n", false, "x\n[repeated 3x]\nx"},
      {"lone CR at the end is kept", "x\r", false, "x\r"},
      {"trailing spaces differ", "a\na \na\n", false, "a\na \na"},
      {"non-adjacent repeats", "a\nb\na", false, "a\nb\na"},
      {"long run counts every line", std::string(12, '\n'), false, "\n[repeated 12x]\n"},
      {"empty lines between runs", "a\n\n\n\nb", false, "a\n\n[repeated 3x]\n\nb"},
      {"ISO timestamps stripped",
       "2024-01-02T03:04:05Z boot\n2024-01-02T03:04:06.123+02:00\tboot\n2024-01-02T03:04:07.5-05:30  boot\n", true,
       "boot\n[repeated 3x]\nboot"},
      {"syslog timestamps stripped", "Jan  2 03:04:05 host x\nJan 12 03:04:06 host x\nFeb 3\t03:04:07 host x", true,
       "host x\n[repeated 3x]\nhost x"},
      {"timestamps kept without the flag", "2024-01-02T03:04:05Z boot\n2024-01-02T03:04:06Z boot\n", false,
       "2024-01-02T03:04:05Z boot\n2024-01-02T03:04:06Z boot"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact(c.text, c.strip), c.expected) << c.name;
}

TEST(StripTimestamp, Table) {
  // An ISO stamp needs a T, a zone of Z or ±hh:mm, a fraction with at least one digit if a dot is
  // present, and blanks after it, all of which are dropped. A syslog stamp needs a capitalised
  // month, a one- or two-digit day, a time and blanks.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-01-02T03:04:05Z boot", "boot"},
      {"2024-01-02T03:04:05.999999Z \t rest of line", "rest of line"},
      {"2024-01-02T03:04:05+01:00 x", "x"},
      {"2024-01-02T03:04:05-11:30 x", "x"},
      // Any Unicode decimal digit counts (Arabic-Indic and fullwidth digits).
      {"\u0662\u0660\u0662\u0664-01-02T03:04:05Z x", "x"},
      {"2024-01-02T03:04:05.\uFF15Z x", "x"},
      {"Jan  2 03:04:05 host", "host"},
      {"Dec 31 23:59:59\tkernel: x", "kernel: x"},
      {"Mar \u0663 10:00:00 x", "x"},
      // Not timestamps: each line comes back unchanged.
      {"2024-01-02 03:04:05Z boot", "2024-01-02 03:04:05Z boot"},  // blank instead of T
      {"2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z"},            // no blank after
      {"2024-01-02T03:04:05Zboot", "2024-01-02T03:04:05Zboot"},
      {"2024-01-02T03:04:05. Z x", "2024-01-02T03:04:05. Z x"},  // fraction without digits
      {"2024-01-02T03:04:05 x", "2024-01-02T03:04:05 x"},        // no zone
      {"2024-01-02T03:04:05+0100 x", "2024-01-02T03:04:05+0100 x"},
      {"202-01-02T03:04:05Z x", "202-01-02T03:04:05Z x"},
      {" 2024-01-02T03:04:05Z x", " 2024-01-02T03:04:05Z x"},  // anchored at the start
      {"Jan 123 03:04:05 x", "Jan 123 03:04:05 x"},            // three-digit day
      {"jan 2 03:04:05 x", "jan 2 03:04:05 x"},                // lower-case month
      {"JAN 2 03:04:05 x", "JAN 2 03:04:05 x"},
      {"Jan2 03:04:05 x", "Jan2 03:04:05 x"},
      {"Jan 2 03:04:05", "Jan 2 03:04:05"},
      {"", ""},
      {"2024-01-02T03:04:05\xff x", "2024-01-02T03:04:05\xff x"},  // malformed byte
  };
  for (const auto& [line, rest] : cases) EXPECT_EQ(strip_timestamp(line), rest) << line;
}

TEST(StripTimestamp, ReturnsAViewIntoTheLine) {
  std::string line = "2024-01-02T03:04:05Z boot";
  std::string_view rest = strip_timestamp(line);
  // 21 is the length of "2024-01-02T03:04:05Z" plus its one blank, so the result points into the
  // line rather than a copy.
  EXPECT_EQ(rest.data(), line.data() + 21);
}

TEST(PushRun, RunLengths) {
  std::vector<std::string> out;
  push_run(out, "a", 1);
  push_run(out, "b", 2);
  push_run(out, "c", 3);
  push_run(out, "d", 1000000);
  // A count of two pushes the line twice; three or more push line, marker, line with the full
  // count.
  EXPECT_EQ(out, (std::vector<std::string>{"a", "b", "b", "c", "[repeated 3x]", "c", "d", "[repeated 1000000x]", "d"}));
}

TEST(Compact, HugeAndOddInputs) {
  std::string digits(8 << 20, '7');
  // An 8 MiB line with no timestamp or line feed comes back as it was, with nothing added.
  EXPECT_EQ(compact(digits, true), digits);
  std::string with_nul = std::string("a\0b\n", 4) + std::string("a\0b\n", 4) + std::string("a\0b\n", 4);
  // NUL bytes stay inside lines: 4 + 13 + 1 + 3 bytes give 21.
  EXPECT_EQ(compact(with_nul, false), std::string("a\0b\n[repeated 3x]\na\0b", 21));
  std::string many;
  for (int i = 0; i < 200000; ++i) many += "2024-01-02T03:04:05Z same\n";
  // Stripping makes 200000 stamped lines equal, and the count is written in full.
  EXPECT_EQ(compact(many, true), "same\n[repeated 200000x]\nsame");
}

}  // namespace
