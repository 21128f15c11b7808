// The text steps of the request path: terminal rendering, runs of identical
// lines and aligned table columns.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "zanthorix/codec.h"
#include "zanthorix/transforms/line_runs.h"
#include "zanthorix/transforms/table_columns.h"
#include "zanthorix/transforms/terminal.h"

namespace zx {
namespace {

// A named rendering case: the raw bytes a program wrote and the text a terminal would end up
// showing.
struct RenderCase {
  const char* name;
  std::string raw;
  std::string shown;
};

TEST(TerminalRender, ShowsWhatATerminalShows) {
  const std::vector<RenderCase> cases = {
      {"plain text is untouched", "a\r\nb\n\tc", "a\r\nb\n\tc"},
      {"colours", "\x1b[01;32mok\x1b[0m \x1b[1;31mFAILED\x1b[m\n", "ok FAILED\n"},
      {"private modes and cursor hiding", "\x1b[?25lhidden\x1b[?25h", "hidden"},
      {"progress frames overwritten", "  1% (1/100)\r 50% (50/100)\r100% (100/100), done.\n",
       "100% (100/100), done.\n"},
      {"shorter frame leaves the tail", "abcdef\rXY\n", "XYcdef\n"},
      {"erase to the end of the line", "abcdef\rXY\x1b[K\n", "XY\n"},
      {"erase the whole line", "abcdef\x1b[2K\rXY\n", "XY\n"},
      {"erase to the cursor leaves blanks", "abcdef\x1b[1K\n",
       ""
       "\n"},
      {"backspace overstrike", "a\bb_\bc\n", "bc\n"},
      {"backspace at column 0 stays", "\bx", "x"},
      {"cursor forward makes blanks", "a\x1b[3Cb", "a   b"},
      {"cursor back and absolute column", "abcd\x1b[2DX\x1b[1GY", "YbXd"},
      {"CRLF kept, lone CR resolved", "one\r\ntwo\rTWO\r\n", "one\r\nTWO\r\n"},
      {"window title and hyperlink", "\x1b]0;title\x07\x1b]8;;https://x.test/\x1b\\link\x1b]8;;\x1b\\ text",
       "link text"},
      {"unterminated OSC stops at the line end", "\x1b]0;title\nnext", "\nnext"},
      {"charset selection and two-byte escapes",
       "\x1b(Ba\x1b)0b\x1b"
       "7c\x1b"
       "8d\x1b=e",
       "abcde"},
      {"bell dropped", "ding\x07!", "ding!"},
      {"lone escape at the end", "x\x1b", "x"},
      {"escape cut short by a line feed", "x\x1b[12\ny", "x\ny"},
      {"multi-byte text overwritten by cells", "héllo\rHE\n", "HEllo\n"},
      {"huge cursor jump is bounded", "a\x1b[999999999Cb", "a" + std::string(511, ' ') + "b"},
  };
  for (const RenderCase& c : cases) {
    EXPECT_EQ(terminal::render(c.raw), c.shown) << c.name;
    // needs_rendering must answer true exactly when rendering changes the text, so the plain-text
    // case is the only one expected to answer false.
    EXPECT_EQ(terminal::needs_rendering(c.raw), c.raw != c.shown) << c.name;
  }
}

TEST(TerminalRender, RenderingIsIdempotentOnRandomInput) {
  std::mt19937 rng(7);
  // The alphabet holds the bytes that start, continue or end escape sequences (ESC, brackets,
  // digits, final letters, BEL, backslash) plus CR, LF, TAB and backspace, so random strings often
  // form sequences or half sequences.
  const std::string alphabet = "ab \t\r\n\b\x1b[]();?0123456789KCDGm\x07\\";
  for (int round = 0; round < 2000; ++round) {
    std::string raw;
    const int length = static_cast<int>(rng() % 60);
    for (int i = 0; i < length; ++i) raw += alphabet[rng() % alphabet.size()];
    const std::string once = terminal::render(raw);
    // Rendered output must be a fixed point of render and carry no escape byte left over from any
    // sequence.
    EXPECT_EQ(terminal::render(once), once) << raw;
    EXPECT_EQ(once.find('\x1b'), std::string::npos) << raw;
  }
}

// Folded, then decoded through the codec as a tool result is.
void expect_round_trip(const std::string& text, const std::string& folded) {
  // Text mode is the mode under which decoding must give back exactly the text before folding.
  auto decoded = decode(folded, DecodeMode::Text);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, text);
}

// Declared here because the note-like test below uses it before its definition.
std::string ls_listing();

TEST(LineRuns, FoldsRunsWorthANote) {
  const std::string line = "Downloading https://files.example/pkg-1.2.3.tar.gz ...";
  std::string run;
  // 57 identical lines; folding keeps the first and replaces the other 56 with one note that
  // counts all 57.
  for (int i = 0; i < 57; ++i) run += line + "\n";
  const std::string text = "start\n" + run + "end";
  const std::string folded = line_runs::fold_runs(text);
  EXPECT_EQ(folded, "start\n" + line + "\n\u27e6line above repeated 57 times in all\u27e7\nend");
  expect_round_trip(text, folded);
  EXPECT_EQ(line_runs::unfold_runs(folded), text);

  // Short runs stay; a run closing the text without a line feed round-trips.
  EXPECT_EQ(line_runs::fold_runs("a\na\nb\n"), "a\na\nb\n");
  // Three copies where the last has no line feed: folding must change it, and unfolding must
  // restore it byte for byte.
  const std::string tail = line + "\n" + line + "\n" + line;
  EXPECT_EQ(line_runs::unfold_runs(line_runs::fold_runs(tail)), tail);
  EXPECT_NE(line_runs::fold_runs(tail), tail);
  // CRLF lines keep their carriage returns.
  const std::string crlf = line + "\r\n" + line + "\r\n" + line + "\r\n";
  // Lines ending in CRLF must come back with the carriage return on every repeated line.
  expect_round_trip(crlf, line_runs::fold_runs(crlf));
}

TEST(LineRuns, TextWithNoteLikeLinesIsLeftAlone) {
  const std::string line = "a line long enough to be worth a note, really it is";
  const std::string runs = line + "\n" + line + "\n" + line + "\n";
  // The text already holds a line shaped like a run note, so fold_runs must return all of it
  // unchanged, runs included.
  const std::string quoted_run_note = runs + "x\n\u27e6line above repeated 9 times in all\u27e7\n";
  EXPECT_EQ(line_runs::fold_runs(quoted_run_note), quoted_run_note);
  // Any framed line keeps a table as it is; a table's note is no run note.
  const std::string table = ls_listing() + "\u27e6quoted\u27e7\n";
  EXPECT_EQ(table_columns::fold_columns(table), table);
  // A framed line that is not a run note does not stop the runs above it from folding, and the
  // result still decodes exactly.
  expect_round_trip(runs + "\u27e6quoted\u27e7", line_runs::fold_runs(runs + "\u27e6quoted\u27e7"));
  EXPECT_NE(line_runs::fold_runs(runs + "\u27e6quoted\u27e7"), runs + "\u27e6quoted\u27e7");
}

TEST(LineRuns, NotesThatAreNotOursStayText) {
  // A note with no line above it, a count of 1 and a count with a leading zero are not forms the
  // folder writes, so each stays text.
  for (const std::string& text : {std::string("\u27e6line above repeated 3 times in all\u27e7\nx"),
                                  std::string("x\n\u27e6line above repeated 1 times in all\u27e7"),
                                  std::string("x\n\u27e6line above repeated 03 times in all\u27e7")})
    EXPECT_EQ(line_runs::unfold_runs(text), text);
  // A count too large to write out is refused, not attempted.
  const std::string huge = "x\n\u27e6line above repeated 999999999999 times in all\u27e7";
  EXPECT_EQ(line_runs::unfold_runs(huge), huge);
}

// An ls -l listing: right-aligned counts and sizes, a day padded to two
// columns, a year in place of a time, a file name with two spaces in it, and
// an owner too wide for its column, which breaks the block.
std::string ls_listing() {
  // 30 table rows follow this header line, which is not part of the block.
  std::string out = "total 48\n";
  for (int i = 0; i < 30; ++i) {
    out += i % 3 == 0 ? "drwxr-xr-x " : "-rw-r--r-- ";
    // The link count is 19 every fourth row and 1 otherwise, right-aligned in two columns.
    out += i % 4 == 0 ? "19" : " 1";
    out += " root root ";
    // Sizes grow as 7i³+3 and are right-aligned to six columns; for i = 5 that is 878, written as
    // three spaces then 878.
    const std::string size = std::to_string(7 * i * i * i + 3);
    out += std::string(6 - size.size(), ' ') + size;
    // Even rows carry a time and odd rows a year; both pad the day to two columns, and odd rows
    // also pad the year.
    out += i % 2 == 0 ? " Dec  9 10:01 " : " Jan 16  2024 ";
    // The two spaces inside this last field must survive folding, as the test below checks.
    out += i == 5 ? "my  notes.txt" : "file-" + std::to_string(i);
    out += "\n";
  }
  // alice-the-admin is wider than the owner column, so this row ends the block and is kept as it
  // stands.
  out += "-rw-r--r--  1 alice-the-admin staff 18 Feb 29 12:00 odd\n";
  return out;
}

std::string ps_listing() {
  // A header row whose labels line up with the 12 rows below it.
  std::string out = "USER         PID %CPU %MEM    VSZ   RSS TTY      STAT START   TIME COMMAND\n";
  for (int i = 0; i < 12; ++i) {
    const std::string pid = std::to_string(1 + i * 97);
    // User padded to eight columns and the PID right-aligned to eight; for i = 1 the PID is 98,
    // after six spaces.
    out += (i % 2 ? "www-data" : "root    ") + std::string(8 - pid.size(), ' ') + pid;
    out += "  0.0  0.1  12345  6789 ?        Ss   21:0" + std::to_string(i % 10) + "   0:00 ";
    // The command field has a double space that must stay as it is once gaps are folded.
    out += i % 3 ? "/usr/bin/python3 -m http.server  8000\n" : "nginx: worker process\n";
  }
  // An indented line after the table that must not be taken as a row.
  return out + "    indented line that is not a row\n";
}

TEST(TableColumns, FoldsAlignedBlocksExactly) {
  for (const std::string& text : {ls_listing(), ps_listing()}) {
    const std::string folded = table_columns::fold_columns(text);
    EXPECT_NE(folded, text);
    EXPECT_LT(folded.size(), text.size());
    expect_round_trip(text, folded);
  }
  const std::string ls = table_columns::fold_columns(ls_listing());
  // The table note goes after the total line and counts the 30 rows in the block.
  EXPECT_TRUE(ls.starts_with("total 48\n\u27e6table of 30 rows, column gaps folded to one space (layout ")) << ls;
  EXPECT_NE(ls.find("\n-rw-r--r-- 1 root root 878 Jan 16 2024 my  notes.txt\n"), std::string::npos) << ls;
  EXPECT_NE(ls.find("\n-rw-r--r--  1 alice-the-admin staff 18 Feb 29 12:00 odd\n"), std::string::npos) << ls;
  const std::string ps = table_columns::fold_columns(ps_listing());
  // Column gaps collapse to single spaces, while the double space inside the last field stays.
  EXPECT_NE(ps.find("\nwww-data 98 0.0 0.1 12345 6789 ? Ss 21:01 0:00 /usr/bin/python3 -m http.server  8000\n"),
            std::string::npos)
      << ps;
  EXPECT_NE(ps.find("\n    indented line that is not a row\n"), std::string::npos);
}

// Indented code, prose, a single-row text with wide gaps and empty text must all come back
// unchanged.
TEST(TableColumns, LeavesProseCodeAndShortTablesAlone) {
  for (const std::string& text :
       {std::string("def f(x):\n    return x  # two spaces\n\n\tif x:\n\t\tpass\n"),
        std::string("The quick brown fox jumps over the lazy dog.\nA second line of prose follows here.\n"),
        std::string("a  b  c\n"), std::string("")})
    EXPECT_EQ(table_columns::fold_columns(text), text);
}

TEST(TableColumns, MalformedNotesLeaveTheTextAsItIs) {
  // A table note announcing two rows; appended to each malformed body below, it must leave the
  // text as it is.
  const std::string note = "\u27e6table of 2 rows, column gaps folded to one space (layout 5 9r)\u27e7";
  for (const std::string& text :
       {note + "\na b c",              // too few rows
        note + "\na b c\nabcdef b c",  // a field past its column
        note + "\na b\nx y",           // too few fields
        std::string("\u27e6table of 2 rows, column gaps folded to one space (layout 0)\u27e7\na\nb")})
    EXPECT_EQ(table_columns::unfold_columns(text), text);
  // Given two well-formed rows, the same note does unfold, padding each field back to its column.
  EXPECT_EQ(table_columns::unfold_columns(note + "\na b c\nd e f\n"), "a    b  c\nd    e  f\n");
}

TEST(TableColumns, RandomTablesRoundTrip) {
  std::mt19937 rng(11);
  const std::vector<std::string> words = {"a", "bb", "ccc", "12", "4096", "x y", "ü", "\tt", "-rw-r--r--"};
  for (int round = 0; round < 300; ++round) {
    // Two to six columns, each 1 to 12 bytes wide, and one to eight rows.
    const int columns = 2 + static_cast<int>(rng() % 5);
    std::vector<int> widths;
    for (int c = 0; c < columns; ++c) widths.push_back(1 + static_cast<int>(rng() % 12));
    std::string text;
    const int rows = 1 + static_cast<int>(rng() % 8);
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < columns; ++c) {
        const std::string& w = words[rng() % words.size()];
        // Odd-numbered columns are right-aligned and even-numbered ones left-aligned.
        const bool right = c % 2 == 1;
        // Padding is at least one space so fields never touch; w.size() counts bytes, so "ü" takes
        // two.
        const int pad = std::max(1, widths[static_cast<std::size_t>(c)] - static_cast<int>(w.size()));
        if (right) text += std::string(static_cast<std::size_t>(pad), ' ') + w;
        else text += w + std::string(static_cast<std::size_t>(pad), ' ');
      }
      // About one row in three ends in CRLF, mixing line endings within one table.
      text += rng() % 3 == 0 ? "\r\n" : "\n";
    }
    // Run folding is applied on top of column folding, and one decode must undo both.
    const std::string folded = line_runs::fold_runs(table_columns::fold_columns(text));
    expect_round_trip(text, folded);
  }
}

}  // namespace
}  // namespace zx
