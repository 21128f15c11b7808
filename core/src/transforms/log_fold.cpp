// Log field fold: every number of a line is replaced by a NUL placeholder;
// the distinct line shapes (templates) are written once as a JSON array, and
// each line becomes its template index followed by its numbers:
//
//   __zx_logfold1__
//   ["req \u0000 ok\n","boot\n"]
//   0 17
//   0 18
//   1
//
// A number is a match of 0x[0-9a-fA-F]+|[0-9]+ (ASCII only), found leftmost
// first: at the first ASCII digit, "0x" followed by a hex digit starts a hex
// literal that takes every hex digit after it; anything else starts a run of
// decimal digits. Lines keep their line feeds (and carriage returns), inside
// the templates, so unfolding restores the text byte for byte.
#include "zanthorix/transforms/log_fold.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "bytes.h"
#include "transforms/matchers.h"
#include "zanthorix/json.h"
#include "zanthorix/text.h"

namespace zx::log_fold {
namespace {

using textmatch::ByteClass;

constexpr ByteClass kDigit("0-9");
constexpr ByteClass kHexDigit("0-9a-fA-F");
constexpr char kPlaceholder = '\0';
constexpr std::size_t kMinLines = 3;

// Bit i is set when byte i of the block is an ASCII digit.
unsigned ascii_digit_mask(bytes::Bytes16 block) { return block.between('0', '9').mask(); }

// End of the run of ASCII digits starting at `pos`.
std::size_t digits_end(std::string_view s, std::size_t pos) {
  if constexpr (bytes::kVectorBytes16) {
    while (pos + 16 <= s.size()) {
      const unsigned digits = ascii_digit_mask(bytes::Bytes16::load(s.data() + pos));
      if (digits != 0xFFFF) return pos + bytes::first_marked(~digits);
      pos += 16;
    }
  }
  return textmatch::run_end(s, pos, kDigit);
}

// End of the number that starts at the ASCII digit s[pos].
std::size_t number_end(std::string_view s, std::size_t pos) {
  if (s[pos] == '0' && textmatch::byte_at(s, pos + 1, 'x') && pos + 2 < s.size() && kHexDigit(s[pos + 2]))
    return textmatch::run_end(s, pos + 2, kHexDigit);
  return digits_end(s, pos);
}

// Cuts lines into templates and variables. The template is written into a
// buffer with 16 bytes of slack, so that runs without digits are copied a
// vector at a time.
class LineShaper {
 public:
  // The line's template; the variables are left in variables().
  std::string_view shape(std::string_view line) {
    if (buffer_.size() < line.size() + kSlack) buffer_.resize(2 * line.size() + kSlack);
    variables_.clear();
    char* w = buffer_.data();
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (i < n) {
      i = copy_until_digit(line, i, w);
      if (i == n) break;
      std::size_t end = number_end(line, i);
      *w++ = kPlaceholder;
      variables_.push_back(line.substr(i, end - i));
      i = end;
    }
    return {buffer_.data(), static_cast<std::size_t>(w - buffer_.data())};
  }
  const std::vector<std::string_view>& variables() const { return variables_; }

 private:
  static constexpr std::size_t kSlack = 16;

  // Copies line[i..) up to the next ASCII digit to w; returns the digit's position.
  static std::size_t copy_until_digit(std::string_view line, std::size_t i, char*& w) {
    const std::size_t n = line.size();
    if constexpr (bytes::kVectorBytes16) {
      while (i + 16 <= n) {
        const bytes::Bytes16 chunk = bytes::Bytes16::load(line.data() + i);
        chunk.store(w);
        if (unsigned mask = ascii_digit_mask(chunk)) {
          const std::size_t k = bytes::first_marked(mask);
          w += k;
          return i + k;
        }
        w += 16;
        i += 16;
      }
    }
    while (i < n && !kDigit(line[i])) *w++ = line[i++];
    return i;
  }

  std::string buffer_;
  std::vector<std::string_view> variables_;
};

// An output buffer that grows by doubling; `w` is the write position. Room is
// always requested with 16 bytes to spare, so that short copies may write a
// whole vector.
class GrowingBuffer {
 public:
  explicit GrowingBuffer(std::size_t initial) {
    buffer_.resize(std::max<std::size_t>(initial, 64));
    w = buffer_.data();
  }

  void reserve_more(std::size_t n) {
    std::size_t used = static_cast<std::size_t>(w - buffer_.data());
    if (buffer_.size() - used >= n + 16) return;
    buffer_.resize(std::max(2 * buffer_.size(), used + n + 16));
    w = buffer_.data() + used;
  }
  // Copies n bytes from src, which must be readable up to src + 16.
  void copy_padded(const char* src, std::size_t n) {
    if (n <= 16) {
      std::memcpy(w, src, 16);
    } else {
      std::memcpy(w, src, n);
    }
    w += n;
  }
  // Copies n bytes from src, a piece of `whole`, reading a whole vector when
  // `whole` has one from src on.
  void copy_from(std::string_view whole, const char* src, std::size_t n) {
    if (src + 16 <= whole.data() + whole.size()) {
      copy_padded(src, n);
    } else {
      std::memcpy(w, src, n);
      w += n;
    }
  }
  std::string_view view() const { return {buffer_.data(), static_cast<std::size_t>(w - buffer_.data())}; }
  void clear() { w = buffer_.data(); }
  std::string finish() && {
    buffer_.resize(static_cast<std::size_t>(w - buffer_.data()));
    return std::move(buffer_);
  }

  char* w = nullptr;

 private:
  std::string buffer_;
};

// A hash for templates: eight bytes per step. Indices are assigned by first
// appearance, so the hash never shows in the output.
struct ShapeHash {
  std::size_t operator()(std::string_view s) const noexcept {
    std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ s.size();
    const char* p = s.data();
    std::size_t n = s.size();
    for (; n >= 8; p += 8, n -= 8) {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      h = (h ^ v) * 0xFF51AFD7ED558CCDULL;
      h ^= h >> 32;
    }
    std::uint64_t v = 0;
    std::memcpy(&v, p, n);
    h = (h ^ v) * 0xC4CEB9FE1A85EC53ULL;
    return h ^ (h >> 29);
  }
};

// Template list in order of first appearance, with an open-addressing hash
// index back to the position (slots hold index + 1; 0 is empty).
class TemplateTable {
 public:
  TemplateTable() : slots_(64, 0) {}

  std::uint64_t index_of(std::string_view shape) {
    const std::size_t hash = ShapeHash{}(shape);
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      std::uint64_t slot = slots_[i];
      if (slot == 0) break;
      if (hashes_[slot - 1] == hash && templates_[slot - 1] == shape) return slot - 1;
    }
    templates_.emplace_back(shape);
    hashes_.push_back(hash);
    if (2 * templates_.size() > slots_.size()) {
      rehash(2 * slots_.size());
    } else {
      insert(templates_.size() - 1);
    }
    return templates_.size() - 1;
  }
  std::size_t size() const { return templates_.size(); }
  void write_json(std::string& out) const {
    out += '[';
    bool first = true;
    for (const auto& t : templates_) {
      if (!first) out += ',';
      first = false;
      json::write_string(t, out);
    }
    out += ']';
  }

 private:
  void insert(std::size_t index) {
    std::size_t mask = slots_.size() - 1;
    std::size_t i = hashes_[index] & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = index + 1;
  }
  void rehash(std::size_t slot_count) {
    slots_.assign(slot_count, 0);
    for (std::size_t k = 0; k < templates_.size(); ++k) insert(k);
  }

  std::vector<std::string> templates_;
  std::vector<std::size_t> hashes_;
  std::vector<std::uint64_t> slots_;
};

// The template list of a folded text, each template cut at its placeholders.
// All parts live in one arena padded at the end, so that short parts can be
// copied a vector at a time without reading past the allocation.
class Templates {
 public:
  static constexpr std::size_t kPadding = 16;

  // Parses the JSON array of strings; nullopt when it is anything else.
  static std::optional<Templates> parse(std::string_view array_text) {
    auto parsed = json::parse(array_text);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    Templates t;
    for (const auto& v : parsed->as_array()) {
      if (!v.is_string()) return std::nullopt;
      t.add(v.as_string());
    }
    t.arena_.append(kPadding, '\0');
    return t;
  }

  struct Part {
    std::size_t offset;
    std::size_t length;
  };
  struct Entry {
    std::size_t first_part;
    std::size_t part_count;  // placeholders + 1
    std::size_t length;      // bytes without the placeholders
  };

  std::size_t size() const { return entries_.size(); }
  const Entry& operator[](std::size_t i) const { return entries_[i]; }
  const Part& part(std::size_t i) const { return parts_[i]; }
  const char* arena() const { return arena_.data(); }

 private:
  void add(std::string_view t) {
    Entry e{parts_.size(), 0, 0};
    std::size_t pos = 0;
    for (;;) {
      std::size_t nul = t.find(kPlaceholder, pos);
      std::string_view piece = t.substr(pos, nul == std::string_view::npos ? std::string_view::npos : nul - pos);
      parts_.push_back({arena_.size(), piece.size()});
      arena_ += piece;
      e.length += piece.size();
      ++e.part_count;
      if (nul == std::string_view::npos) break;
      pos = nul + 1;
    }
    entries_.push_back(e);
  }

  std::string arena_;
  std::vector<Part> parts_;
  std::vector<Entry> entries_;
};

// Unfolds the record text[pos..) up to the next line feed or the end.
// Returns the position after the record (at its line feed or the end), or
// nullopt when the record is not well formed for `templates`.
std::optional<std::size_t> unfold_record(std::string_view text, std::size_t pos, const Templates& templates,
                                         GrowingBuffer& out) {
  const char* p = text.data() + pos;
  const char* const end = text.data() + text.size();
  // The index: at least one ASCII digit, optionally after a '+', within 64 bits.
  if (p < end && *p == '+') ++p;
  const char* digits = p;
  std::uint64_t index = 0;
  for (; p < end && kDigit(*p); ++p) {
    if (__builtin_mul_overflow(index, 10, &index) || __builtin_add_overflow(index, *p - '0', &index))
      return std::nullopt;
  }
  if (p == digits || index >= templates.size()) return std::nullopt;
  if (p < end && *p != ' ' && *p != '\n') return std::nullopt;

  const Templates::Entry& t = templates[index];
  out.reserve_more(t.length);
  auto write_part = [&](std::size_t k) {
    const Templates::Part& part = templates.part(t.first_part + k);
    out.copy_padded(templates.arena() + part.offset, part.length);
  };
  write_part(0);
  for (std::size_t k = 1; k < t.part_count; ++k) {
    if (p == end || *p != ' ') return std::nullopt;  // too few variables
    const char* variable = ++p;
    while (p < end && *p != ' ' && *p != '\n') ++p;
    std::size_t n = static_cast<std::size_t>(p - variable);
    out.reserve_more(n + t.length);  // keeps room for the rest of the template
    out.copy_from(text, variable, n);
    write_part(k);
  }
  if (p < end && *p != '\n') return std::nullopt;  // too many variables
  return static_cast<std::size_t>(p - text.data());
}

}  // namespace

std::string fold_log(std::string_view text) {
  if (text.empty()) return {};
  if (std::memchr(text.data(), kPlaceholder, text.size())) return std::string(text);

  TemplateTable table;
  GrowingBuffer records(text.size() / 2 + 64);  // "\n{index}( {variable})*" per line
  LineShaper shaper;
  std::size_t lines = 0;
  textmatch::for_each_line_keeping_newline(text, [&](std::string_view line) {
    ++lines;
    std::uint64_t index = table.index_of(shaper.shape(line));
    // A record takes at most a line feed, 20 digits, and a space per variable
    // byte: no more than 2 * line.size() + 21 bytes.
    records.reserve_more(2 * line.size() + 24);
    *records.w++ = '\n';
    records.w = std::to_chars(records.w, records.w + 20, index).ptr;
    for (std::string_view variable : shaper.variables()) {
      *records.w++ = ' ';
      records.copy_from(text, variable.data(), variable.size());
    }
  });
  if (lines < kMinLines || table.size() >= lines) return std::string(text);

  std::string out;
  out.reserve(std::max<std::size_t>(text.size() / 2, kMarkerLine.size()));
  out += kMarkerLine;
  out += '\n';
  table.write_json(out);
  out += records.view();
  return out;
}

std::string unfold_log(std::string_view text) {
  std::size_t first_nl = text.find('\n');
  if (first_nl == std::string_view::npos || text.substr(0, first_nl) != kMarkerLine) return std::string(text);
  std::size_t array_end = text.find('\n', first_nl + 1);
  auto templates = Templates::parse(text.substr(
      first_nl + 1, array_end == std::string_view::npos ? std::string_view::npos : array_end - first_nl - 1));
  if (!templates) return std::string(text);
  if (array_end == std::string_view::npos) return {};

  GrowingBuffer out(2 * text.size());
  std::size_t pos = array_end + 1;
  for (;;) {
    auto record_end = unfold_record(text, pos, *templates, out);
    if (!record_end) return std::string(text);
    if (*record_end == text.size()) break;
    pos = *record_end + 1;
  }
  return std::move(out).finish();
}

// unfold_log(folded) == unfolded, with one record unfolded at a time: the
// check holds no second copy of a large log. A record that does not unfold
// makes unfold_log give back the folded text whole, so a mismatch is final
// only once every record has unfolded.
bool round_trips(std::string_view unfolded, std::string_view folded) {
  if (!is_valid_utf8(unfolded) || !is_valid_utf8(folded)) return false;
  const std::size_t first_nl = folded.find('\n');
  if (first_nl == std::string_view::npos || folded.substr(0, first_nl) != kMarkerLine) return folded == unfolded;
  const std::size_t array_end = folded.find('\n', first_nl + 1);
  auto templates = Templates::parse(folded.substr(
      first_nl + 1, array_end == std::string_view::npos ? std::string_view::npos : array_end - first_nl - 1));
  if (!templates) return folded == unfolded;
  if (array_end == std::string_view::npos) return unfolded.empty();

  GrowingBuffer record(256);
  std::size_t matched = 0;
  bool same = true;
  for (std::size_t pos = array_end + 1;;) {
    record.clear();
    auto record_end = unfold_record(folded, pos, *templates, record);
    if (!record_end) return folded == unfolded;
    const std::string_view piece = record.view();
    same = same && unfolded.substr(matched, piece.size()) == piece;
    matched += piece.size();
    if (*record_end == folded.size()) break;
    pos = *record_end + 1;
  }
  return same && matched == unfolded.size();
}

}  // namespace zx::log_fold
