// Aligned tables, their column gaps folded to one space.
//
// A line's fields are its maximal runs of characters other than the space,
// after its leading indentation; positions count code points. A block is a
// run of consecutive lines in which, for each field after the first up to
// some count K (at least three fields), every line has that field starting at
// the same position or ending at the same position: left- and right-aligned
// columns. Blocks are grown greedily from their first line; K only shrinks as
// lines join, and a line that would leave fewer than three aligned fields
// closes the block and may start the next one; once two rows have settled the
// columns, so does a row that lines up with fewer of them. A line that lines
// up with the next worse than the next does with the one after starts no
// block. Every line is cut into fields a bounded number of times, so folding
// is linear.
//
// A folded row keeps its indentation and first field, then each aligned field
// after a single space, then the rest of the line exactly as it was (a
// command's arguments, a file name with spaces). Unfolding puts each aligned
// field back where the note says its column starts or ends: the gap before it
// is that position less the position reached so far, which is exactly the
// original gap because every row of the block shares the position.
#include "zanthorix/transforms/table_columns.h"

#include <charconv>
#include <optional>
#include <vector>

#include "transforms/notes.h"

namespace zx::table_columns {
namespace {

constexpr std::size_t kMinFields = 3;
constexpr std::size_t kMaxPosition = std::size_t{1} << 20;
// Unfolding stops short of texts this large; no fold ever makes one.
constexpr std::size_t kMaxUnfoldedBytes = std::size_t{1} << 30;
constexpr std::string_view kPrefix = "table of ";
constexpr std::string_view kMiddle = " rows, column gaps folded to one space (layout ";
constexpr std::string_view kSuffix = ")";

struct Field {
  std::size_t begin, end;          // bytes in the line
  std::size_t col_begin, col_end;  // code points in the line
};

// Where a column stands: its first position (left-aligned) or one past its
// last (right-aligned).
struct Rule {
  std::size_t position = 0;
  bool right = false;
};

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += is_continuation(c) ? 0 : 1;
  return n;
}

std::vector<Field> fields_of(std::string_view line) {
  std::vector<Field> out;
  std::size_t at = 0, col = 0;
  while (at < line.size()) {
    if (line[at] == ' ') {
      ++at;
      ++col;
      continue;
    }
    Field f{at, at, col, col};
    while (at < line.size() && line[at] != ' ') {
      col += is_continuation(line[at]) ? 0 : 1;
      ++at;
    }
    f.end = at;
    f.col_end = col;
    out.push_back(f);
  }
  return out;
}

// The alignment a block keeps: for each field after the first, whether every
// row so far starts it at one position, or ends it at one. A block's rows all
// have at least `fields()` fields.
class Alignment {
 public:
  explicit Alignment(const std::vector<Field>& first) : fields_(first.size()) {
    for (const Field& f : first) columns_.push_back({f.col_begin, f.col_end, true, true});
  }
  std::size_t fields() const { return fields_; }

  // The aligned fields the block would keep with `row` in it.
  std::size_t with(const std::vector<Field>& row) const {
    const std::size_t k = std::min(fields_, row.size());
    for (std::size_t j = 1; j < k; ++j)
      if (!(columns_[j].starts && row[j].col_begin == columns_[j].begin) &&
          !(columns_[j].ends && row[j].col_end == columns_[j].end))
        return j;
    return k;
  }

  void add(const std::vector<Field>& row, std::size_t k) {
    fields_ = k;
    for (std::size_t j = 1; j < k; ++j) {
      columns_[j].starts = columns_[j].starts && row[j].col_begin == columns_[j].begin;
      columns_[j].ends = columns_[j].ends && row[j].col_end == columns_[j].end;
    }
  }

  std::vector<Rule> rules() const {
    std::vector<Rule> out;
    for (std::size_t j = 1; j < fields_; ++j)
      out.push_back(columns_[j].starts ? Rule{columns_[j].begin, false} : Rule{columns_[j].end, true});
    return out;
  }

 private:
  struct Column {
    std::size_t begin, end;
    bool starts, ends;
  };
  std::vector<Column> columns_;
  std::size_t fields_;
};

void append_number(std::string& out, std::size_t n) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

std::string note_of(std::size_t rows, const std::vector<Rule>& rules) {
  std::string out(notes::kOpen);
  out += kPrefix;
  append_number(out, rows);
  out += kMiddle;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (i > 0) out += ' ';
    append_number(out, rules[i].position);
    if (rules[i].right) out += 'r';
  }
  out += kSuffix;
  out += notes::kClose;
  return out;
}

// The row with its first `k` fields joined by single spaces.
void append_folded_row(std::string& out, std::string_view line, const std::vector<Field>& fields, std::size_t k) {
  out.append(line.substr(0, fields[0].end));
  for (std::size_t j = 1; j < k; ++j) {
    out += ' ';
    out.append(line.substr(fields[j].begin, fields[j].end - fields[j].begin));
  }
  out.append(line.substr(fields[k - 1].end));
}

// Gaps of two spaces or more among the first `k` fields: roughly the tokens
// the fold saves (a run of spaces before a word is a token of its own). A
// note, mostly digits, takes about a token for every two or three bytes.
std::size_t wide_gaps(const std::vector<Field>& fields, std::size_t k) {
  std::size_t n = 0;
  for (std::size_t j = 1; j < k; ++j) n += fields[j].begin - fields[j - 1].end >= 2 ? 1 : 0;
  return n;
}

std::optional<std::size_t> parse_position(std::string_view digits) {
  if (digits.empty() || digits.size() > 7 || digits.front() == '0') return std::nullopt;
  std::size_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  if (n > kMaxPosition) return std::nullopt;
  return n;
}

struct TableNote {
  std::size_t rows = 0;
  std::vector<Rule> rules;
};

std::optional<TableNote> parse_note(std::string_view line) {
  if (!line.starts_with(notes::kOpen) || !line.ends_with(notes::kClose)) return std::nullopt;
  line.remove_prefix(notes::kOpen.size());
  line.remove_suffix(notes::kClose.size());
  if (!line.starts_with(kPrefix) || !line.ends_with(kSuffix)) return std::nullopt;
  line.remove_prefix(kPrefix.size());
  line.remove_suffix(kSuffix.size());
  const std::size_t middle = line.find(kMiddle);
  if (middle == std::string_view::npos) return std::nullopt;
  TableNote note;
  note.rows = notes::parse_count(line.substr(0, middle));
  if (note.rows == 0) return std::nullopt;
  std::string_view layout = line.substr(middle + kMiddle.size());
  while (true) {
    const std::size_t space = layout.find(' ');
    std::string_view item = layout.substr(0, space);
    Rule rule;
    rule.right = item.ends_with('r');
    if (rule.right) item.remove_suffix(1);
    auto position = parse_position(item);
    if (!position) return std::nullopt;
    rule.position = *position;
    note.rules.push_back(rule);
    if (space == std::string_view::npos) break;
    layout.remove_prefix(space + 1);
  }
  if (note.rules.size() + 1 < kMinFields) return std::nullopt;
  return note;
}

// The row as it was before folding, or nothing when it does not fit the rules.
std::optional<std::string> unfolded_row(std::string_view line, const std::vector<Rule>& rules) {
  std::size_t at = 0;
  while (at < line.size() && line[at] == ' ') ++at;
  std::size_t end = std::min(line.find(' ', at), line.size());
  if (end == at) return std::nullopt;
  std::string out(line.substr(0, end));
  std::size_t col = code_points(out);
  for (const Rule& rule : rules) {
    if (end >= line.size() || line[end] != ' ') return std::nullopt;
    const std::size_t begin = end + 1;
    end = std::min(line.find(' ', begin), line.size());
    if (end == begin) return std::nullopt;
    const std::string_view field = line.substr(begin, end - begin);
    const std::size_t width = code_points(field);
    if (rule.right ? rule.position < col + 1 + width : rule.position < col + 1) return std::nullopt;
    const std::size_t start = rule.right ? rule.position - width : rule.position;
    out.append(start - col, ' ');
    out.append(field);
    col = start + width;
  }
  out.append(line.substr(end));
  return out;
}

// True when the line at `i` lines up with the next worse than the next does
// with the one after it: an odd row, which would narrow a block it started.
bool poor_start(const std::vector<std::string_view>& lines, std::size_t i) {
  if (i + 2 >= lines.size()) return false;
  const std::vector<Field> a = fields_of(lines[i]), b = fields_of(lines[i + 1]), c = fields_of(lines[i + 2]);
  return Alignment(b).with(c) > Alignment(a).with(b);
}

void append_line(std::string& out, std::string_view line, bool& first) {
  if (!first) out += '\n';
  first = false;
  out.append(line);
}

}  // namespace

std::string fold_columns(std::string_view text) {
  if (notes::has_framed_line(text)) return std::string(text);
  const notes::Lines split = notes::split_lines(text);
  const auto& lines = split.lines;
  std::string out;
  out.reserve(text.size());
  bool first = true, folded = false;
  std::vector<std::vector<Field>> rows;
  for (std::size_t i = 0; i < lines.size();) {
    rows.clear();
    rows.push_back(fields_of(lines[i]));
    if (rows[0].size() < kMinFields || poor_start(lines, i)) {
      append_line(out, lines[i++], first);
      continue;
    }
    Alignment alignment(rows[0]);
    std::size_t next = i + 1;
    for (; next < lines.size(); ++next) {
      std::vector<Field> row = fields_of(lines[next]);
      const std::size_t k = alignment.with(row);
      // The first two rows settle the columns; a later row that lines up with
      // fewer of them (a value wider than its column) ends the block rather
      // than narrowing it for every row.
      if (k < kMinFields || (rows.size() >= 2 && k < alignment.fields())) break;
      alignment.add(row, k);
      rows.push_back(std::move(row));
    }
    const std::size_t k = alignment.fields();
    std::size_t gaps = 0;
    for (const auto& row : rows) gaps += wide_gaps(row, k);
    const std::string note = rows.size() >= 2 ? note_of(rows.size(), alignment.rules()) : std::string();
    if (rows.size() >= 2 && gaps * 2 > note.size()) {
      append_line(out, note, first);
      for (std::size_t r = 0; r < rows.size(); ++r) {
        if (!first) out += '\n';
        first = false;
        append_folded_row(out, lines[i + r], rows[r], k);
      }
      folded = true;
      i = next;
    } else {
      // The block's lines are passed over together, which keeps the walk
      // linear; a new block may start after them.
      for (; i < next; ++i) append_line(out, lines[i], first);
    }
  }
  if (!folded) return std::string(text);
  if (split.ends_with_newline) out += '\n';
  return out;
}

std::string unfold_columns(std::string_view text) {
  if (text.find(notes::kOpen) == std::string_view::npos) return std::string(text);
  const notes::Lines split = notes::split_lines(text);
  const auto& lines = split.lines;
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  bool first = true;
  for (std::size_t i = 0; i < lines.size();) {
    auto note = parse_note(lines[i]);
    if (!note) {
      append_line(out, lines[i++], first);
      continue;
    }
    if (note->rows > lines.size() - i - 1) return std::string(text);
    for (std::size_t r = 1; r <= note->rows; ++r) {
      auto row = unfolded_row(lines[i + r], note->rules);
      if (!row || out.size() + row->size() > kMaxUnfoldedBytes) return std::string(text);
      append_line(out, *row, first);
    }
    i += note->rows + 1;
  }
  if (split.ends_with_newline) out += '\n';
  return out;
}

}  // namespace zx::table_columns
