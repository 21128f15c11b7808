// The JSON value model, the strict reader and the writers.
//
// The reader reports the same messages and positions as the strict reader
// most JSON tooling agrees on: every error knows the byte offset it was raised
// at, and the line and column are worked out from that offset only when an
// error actually happens. "error at the current byte" counts the bytes read
// so far; "error at the next byte" also counts the byte being looked at.
#include "zanthorix/json.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>

#include "short_decimal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zx::json {
namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

inline std::uint64_t load64(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

inline std::uint32_t load32(const char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// Marks (in the high bit of each byte) the bytes of w equal to b. The lowest
// marked byte is always a true match; higher marks may be false positives.
inline std::uint64_t bytes_equal(std::uint64_t w, unsigned char b) {
  const std::uint64_t x = w ^ (kOnes * b);
  return (x - kOnes) & ~x & kHighBits;
}

// Marks the bytes of w below n (n <= 0x80), with the same lowest-match rule.
inline std::uint64_t bytes_below(std::uint64_t w, unsigned char n) {
  return (w - kOnes * n) & ~w & kHighBits;
}

// Bytes a JSON string cannot hold raw: the quote, the backslash and controls.
inline std::uint64_t string_specials(std::uint64_t w) {
  return bytes_equal(w, '"') | bytes_equal(w, '\\') | bytes_below(w, 0x20);
}

// The first byte of [p, end) that a JSON string cannot hold raw (a quote,
// a backslash or a control character) or, when StopAtNonAscii, that is not
// ASCII; end if there is none.
template <bool StopAtNonAscii>
inline const char* find_string_special(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_min_epu8(x, control_max), x));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if constexpr (StopAtNonAscii) mask |= static_cast<unsigned>(_mm_movemask_epi8(x));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  while (end - p >= 8) {
    const std::uint64_t w = load64(p);
    std::uint64_t m = string_specials(w);
    if constexpr (StopAtNonAscii) m |= w & kHighBits;
    if (m != 0) return p + std::countr_zero(m) / 8;
    p += 8;
  }
  for (; p < end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || (StopAtNonAscii && c >= 0x80)) return p;
  }
  return p;
}

// The first byte of [p, end) that a JSON string cannot hold raw, or end, in
// one pass that also tells whether a non-ASCII byte comes before it.
inline const char* find_string_end(const char* p, const char* end, bool& non_ascii) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  unsigned high = 0;
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_min_epu8(x, control_max), x));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    const unsigned top = static_cast<unsigned>(_mm_movemask_epi8(x));
    if (mask != 0) {
      non_ascii = (high | (top & ((mask & (0 - mask)) - 1))) != 0;
      return p + std::countr_zero(mask);
    }
    high |= top;
    p += 16;
  }
  non_ascii = high != 0;
#else
  non_ascii = false;
#endif
  while (end - p >= 8) {
    const std::uint64_t w = load64(p);
    const std::uint64_t m = string_specials(w);
    if (m != 0) {
      // The lowest mark is a true one; the high bits below it are those of
      // the bytes before it.
      non_ascii = non_ascii || (w & kHighBits & ((m & (0 - m)) - 1)) != 0;
      return p + std::countr_zero(m) / 8;
    }
    non_ascii = non_ascii || (w & kHighBits) != 0;
    p += 8;
  }
  for (; p < end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
    non_ascii = non_ascii || c >= 0x80;
  }
  return p;
}

inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// ---- Keys and the object index ---------------------------------------------

inline std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ULL;
  h ^= h >> 32;
  return h;
}

std::uint64_t hash_key(std::string_view s) {
  std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ s.size();
  const char* p = s.data();
  std::size_t n = s.size();
  while (n >= 8) {
    h = (h ^ load64(p)) * 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  std::uint64_t tail = 0;
  if (n != 0) std::memcpy(&tail, p, n);
  return mix((h ^ tail) * 0x94D049BB133111EBULL);
}

// Objects up to this size are searched linearly.
constexpr std::size_t kLinearSearchMax = 32;

}  // namespace

// Open addressing over member positions; slot value 0 means empty, otherwise
// member index + 1. Kept at most half full.
struct Object::Index {
  std::vector<std::uint32_t> slots;
  std::size_t mask = 0;

  std::size_t capacity() const { return slots.size(); }

  void insert(const Members& members, std::uint32_t i) {
    std::size_t pos = hash_key(members[i].key) & mask;
    while (slots[pos] != 0) pos = (pos + 1) & mask;
    slots[pos] = i + 1;
  }

  const Member* find(const Members& members, std::string_view key) const {
    std::size_t pos = hash_key(key) & mask;
    while (std::uint32_t slot = slots[pos]) {
      const Member& m = members[slot - 1];
      if (m.key == key) return &m;
      pos = (pos + 1) & mask;
    }
    return nullptr;
  }
};

Object::Object() = default;
Object::Object(const Object& o)
    : members_(o.members_), index_(o.index_ ? std::make_unique<Index>(*o.index_) : nullptr) {}
Object::Object(Object&&) noexcept = default;
Object& Object::operator=(const Object& o) {
  if (this != &o) {
    members_ = o.members_;
    index_ = o.index_ ? std::make_unique<Index>(*o.index_) : nullptr;
  }
  return *this;
}
Object& Object::operator=(Object&&) noexcept = default;
Object::~Object() = default;


const Value* Object::find(std::string_view key) const {
  if (index_) {
    const Member* m = index_->find(members_, key);
    return m ? &m->value : nullptr;
  }
  for (const Member& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value* Object::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}

Value& Object::insert_or_assign(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  return append_unique(std::move(key), std::move(value));
}

Value& Object::append_unique(std::string key, Value value) {
  members_.emplace_back(std::move(key), std::move(value));
  if (index_) {
    if (members_.size() * 2 > index_->capacity()) {
      rebuild_index();
    } else {
      index_->insert(members_, static_cast<std::uint32_t>(members_.size() - 1));
    }
  } else if (members_.size() > kLinearSearchMax) {
    rebuild_index();
  }
  return members_.back().value;
}

void Object::rebuild_index() {
  if (!index_) index_ = std::make_unique<Index>();
  const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(32, members_.size() * 4));
  index_->slots.assign(capacity, 0);
  index_->mask = capacity - 1;
  for (std::uint32_t i = 0; i < members_.size(); ++i) index_->insert(members_, i);
}

void Object::reserve(std::size_t n) { members_.reserve(n); }

namespace detail {

namespace {

// Block sizes: multiples of 64 bytes up to 1 KB, then 2 KB and 4 KB; larger
// requests go straight to the general allocator. A thread keeps at most
// kKeptBytes of free blocks in all.
constexpr std::size_t kGrain = 64;
constexpr int kFineSizes = 16;  // 64, 128, ..., 1024
constexpr int kBlockSizes = kFineSizes + 2;
constexpr std::size_t kKeptBytes = std::size_t{1} << 20;

int size_class(std::size_t bytes) {
  if (bytes <= kGrain * kFineSizes) return bytes == 0 ? 0 : static_cast<int>((bytes - 1) / kGrain);
  return bytes <= 2048 ? kFineSizes : bytes <= 4096 ? kFineSizes + 1 : kBlockSizes;
}

std::size_t block_size(int c) { return c < kFineSizes ? kGrain * static_cast<std::size_t>(c + 1) : std::size_t{2048} << (c - kFineSizes); }

struct FreeBlock {
  FreeBlock* next;
};

struct BlockCache {
  FreeBlock* heads[kBlockSizes] = {};
  std::size_t kept_bytes = 0;

  ~BlockCache();
};

// Whether this thread's cache has been destroyed (thread exit): blocks freed
// after that, by values that outlive it, go to the general allocator.
thread_local bool cache_gone = false;

BlockCache::~BlockCache() {
  for (FreeBlock*& head : heads) {
    while (FreeBlock* b = head) {
      head = b->next;
      ::operator delete(b);
    }
  }
  cache_gone = true;
}

BlockCache& thread_cache() {
  thread_local BlockCache cache;
  return cache;
}

}  // namespace

// Under AddressSanitizer blocks are not recycled, so that it still sees
// every use after free.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRecycle = false;
#else
constexpr bool kRecycle = true;
#endif

void* take_block(std::size_t bytes) {
  const int c = size_class(bytes);
  if (!kRecycle || c >= kBlockSizes) return ::operator new(bytes);
  if (!cache_gone) {
    BlockCache& cache = thread_cache();
    if (FreeBlock* b = cache.heads[c]) {
      cache.heads[c] = b->next;
      cache.kept_bytes -= block_size(c);
      return b;
    }
  }
  return ::operator new(block_size(c));
}

void give_block(void* block, std::size_t bytes) noexcept {
  const int c = size_class(bytes);
  if (kRecycle && c < kBlockSizes && !cache_gone) {
    BlockCache& cache = thread_cache();
    if (cache.kept_bytes + block_size(c) <= kKeptBytes) {
      auto* b = static_cast<FreeBlock*>(block);
      b->next = cache.heads[c];
      cache.heads[c] = b;
      cache.kept_bytes += block_size(c);
      return;
    }
  }
  ::operator delete(block);
}

struct ObjectBuilder {
  // The reader fills the members in place, then calls one of the finishers.
  static Object::Members& members(Object& o) { return o.members_; }

  // When the keys are known to be distinct.
  static void finish_unique(Object& o) {
    if (o.members_.size() > kLinearSearchMax) o.rebuild_index();
  }

  // When keys may repeat: a repeated key keeps its first position and takes
  // the later value.
  static void finish_merging(Object& o) {
    Object merged;
    merged.reserve(o.members_.size());
    for (Object::Member& m : o.members_) merged.insert_or_assign(std::move(m.key), std::move(m.value));
    o = std::move(merged);
  }
};

struct ValueBuilder {
  // Makes null `v` a T. Null has nothing to destroy, so the new value is
  // built straight over it, without the variant's generic reset.
  template <class T, class... Args>
  static T& emplace(Value& v, Args&&... args) {
    std::construct_at(&v.v_, std::in_place_type<T>, std::forward<Args>(args)...);
    return *std::get_if<T>(&v.v_);
  }
};

}  // namespace detail

// ---- Value ----------------------------------------------------------------------

Value::Value(std::int64_t i) {
  if (i >= 0) {
    v_ = static_cast<std::uint64_t>(i);
  } else {
    v_ = i;
  }
}

const Value* Value::find(std::string_view key) const {
  return is_object() ? as_object().find(key) : nullptr;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return a.as_bool() == b.as_bool();
    case Kind::UInt: return a.as_uint() == b.as_uint();
    case Kind::Int: return a.as_int() == b.as_int();
    case Kind::Float: return a.as_float() == b.as_float();
    case Kind::String: return a.as_string() == b.as_string();
    case Kind::Array: return a.as_array() == b.as_array();
    case Kind::Object: {
      const Object& x = a.as_object();
      const Object& y = b.as_object();
      if (x.size() != y.size()) return false;
      for (const auto& m : x) {
        const Value* other = y.find(m.key);
        if (other == nullptr || !(*other == m.value)) return false;
      }
      return true;
    }
  }
  return false;
}

// ---- Reader -----------------------------------------------------------------------

std::string ParseError::to_string() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

enum class ErrorCode {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  ExpectedDoubleQuote,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

const char* message_of(ErrorCode code) {
  switch (code) {
    case ErrorCode::EofWhileParsingList: return "EOF while parsing a list";
    case ErrorCode::EofWhileParsingObject: return "EOF while parsing an object";
    case ErrorCode::EofWhileParsingString: return "EOF while parsing a string";
    case ErrorCode::EofWhileParsingValue: return "EOF while parsing a value";
    case ErrorCode::ExpectedColon: return "expected `:`";
    case ErrorCode::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case ErrorCode::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case ErrorCode::ExpectedSomeIdent: return "expected ident";
    case ErrorCode::ExpectedSomeValue: return "expected value";
    case ErrorCode::ExpectedDoubleQuote: return "expected `\"`";
    case ErrorCode::InvalidEscape: return "invalid escape";
    case ErrorCode::InvalidNumber: return "invalid number";
    case ErrorCode::NumberOutOfRange: return "number out of range";
    case ErrorCode::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case ErrorCode::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case ErrorCode::KeyMustBeAString: return "key must be a string";
    case ErrorCode::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case ErrorCode::TrailingComma: return "trailing comma";
    case ErrorCode::TrailingCharacters: return "trailing characters";
    case ErrorCode::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case ErrorCode::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  return "";
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::uint32_t cp, std::string& out) {
  char b[4];
  std::size_t n;
  if (cp < 0x80) {
    b[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    b[0] = static_cast<char>(0xC0 | (cp >> 6));
    b[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    b[0] = static_cast<char>(0xE0 | (cp >> 12));
    b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    b[0] = static_cast<char>(0xF0 | (cp >> 18));
    b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(b, n);
}

// Checks the UTF-8 of a run of string bytes that holds no quote, backslash
// or control character.
bool run_is_valid_utf8(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t width;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      width = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      width = 3;
      if (b == 0xE0) lo = 0xA0;
      else if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      width = 4;
      if (b == 0xF0) lo = 0x90;
      else if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + width > n) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < width; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += width;
  }
  return true;
}

// Whitespace between tokens: space, tab, line feed, carriage return.
inline bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Scratch kept per thread between parses so that its storage is reused.
// Containers are built in place; these remember what sizing them needs.
struct ReaderStacks {
  std::vector<std::uint64_t> key_tags;     // key_tag() of the keys of the open objects
  std::vector<std::uint64_t> sorted_tags;  // scratch for large objects
  // Per nesting level, the size of the last array and object closed there:
  // the capacity to reserve for the next one (record listings repeat shapes).
  std::vector<std::uint32_t> array_sizes;
  std::vector<std::uint32_t> object_sizes;

  void prepare() {
    array_sizes.assign(kMaxDepth + 2, 0);
    object_sizes.assign(kMaxDepth + 2, 0);
  }

  void reset() {
    key_tags.clear();
    // Storage beyond this is given back rather than kept for the next parse.
    constexpr std::size_t kKeep = 1 << 14;
    if (key_tags.capacity() > kKeep) key_tags = {};
    if (sorted_tags.capacity() > kKeep) sorted_tags = {};
  }
};

using detail::ValueBuilder;

// The text of a string from the input. A short one is copied with one
// fixed-size copy, which `readable` bytes from its start allow: a library
// copy of a few bytes is a call that costs more than the bytes.
struct InputText {
  std::string_view text;
  std::size_t readable;

  void copy_to(std::string& out) const {
    constexpr std::size_t kShort = 15;
    if (text.size() <= kShort && readable >= kShort && out.capacity() >= kShort) {
      out.resize_and_overwrite(kShort, [&](char* p, std::size_t) {
        std::memcpy(p, text.data(), kShort);
        return text.size();
      });
    } else {
      out.assign(text);
    }
  }

  // A member's key, built in place as the member is: initializing the key
  // from this converts straight into it, with no string to move from.
  operator std::string() const {
    std::string s;
    copy_to(s);
    return s;
  }
};

class Reader {
 public:
  Reader(std::string_view text, ReaderStacks& stacks)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        key_tags_(stacks.key_tags),
        sorted_tags_(stacks.sorted_tags),
        array_sizes_(stacks.array_sizes.data()),
        object_sizes_(stacks.object_sizes.data()) {}

  std::expected<Value, ParseError> run() {
    std::expected<Value, ParseError> result;
    if (!parse_value(*result) || !expect_end()) result = std::unexpected(make_error());
    return result;
  }

 private:
  const char* begin_;
  const char* p_;
  const char* end_;
  int remaining_depth_ = kMaxDepth + 1;

  std::vector<std::uint64_t>& key_tags_;
  std::vector<std::uint64_t>& sorted_tags_;
  std::uint32_t* array_sizes_;
  std::uint32_t* object_sizes_;

  std::string scratch_;  // the text of a string with escapes

  ErrorCode error_code_ = ErrorCode::ExpectedSomeValue;
  std::size_t error_offset_ = 0;

  // A string's text as scan_string() gave it, with the bytes readable from
  // its start: those to the end of the input, or just its own in scratch_.
  InputText input_text(std::string_view s) const {
    const bool in_input = s.data() != scratch_.data();
    return {s, in_input ? static_cast<std::size_t>(end_ - s.data()) : s.size()};
  }

  // An error counting the bytes read so far.
  bool fail(ErrorCode code) {
    error_code_ = code;
    error_offset_ = static_cast<std::size_t>(p_ - begin_);
    return false;
  }

  // An error counting the byte being looked at too (if there is one).
  bool fail_next(ErrorCode code) {
    error_code_ = code;
    error_offset_ = static_cast<std::size_t>(p_ - begin_) + (p_ < end_ ? 1 : 0);
    return false;
  }

  ParseError make_error() const {
    ParseError e;
    e.message = message_of(error_code_);
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < error_offset_; ++i) {
      if (begin_[i] == '\n') {
        ++e.line;
        line_start = i + 1;
      }
    }
    e.column = error_offset_ - line_start;
    return e;
  }

  void skip_space() {
    // Minified text has none: one comparison settles the usual case.
    if (p_ < end_ && static_cast<unsigned char>(*p_) > ' ') return;
    while (p_ < end_ && is_space(*p_)) ++p_;
  }

  bool expect_end() {
    skip_space();
    if (p_ != end_) return fail_next(ErrorCode::TrailingCharacters);
    return true;
  }

  // Parses one value into `out`, which is null.
  bool parse_value(Value& out) {
    skip_space();
    if (p_ == end_) return fail_next(ErrorCode::EofWhileParsingValue);
    switch (*p_) {
      case '"': {
        ++p_;
        std::string_view s;
        if (!scan_string(s)) return false;
        input_text(s).copy_to(ValueBuilder::emplace<std::string>(out));
        return true;
      }
      case '-':
        ++p_;
        return parse_number(false, out);
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        return parse_number(true, out);
      case '[': return enter_container(&Reader::parse_array, out);
      case '{': return enter_container(&Reader::parse_object, out);
      case 'n':
        ++p_;
        return parse_ident("ull", 3);
      case 't':
        ++p_;
        if (!parse_ident("rue", 3)) return false;
        ValueBuilder::emplace<bool>(out, true);
        return true;
      case 'f':
        ++p_;
        if (!parse_ident("alse", 4)) return false;
        ValueBuilder::emplace<bool>(out, false);
        return true;
      default:
        return fail_next(ErrorCode::ExpectedSomeValue);
    }
  }

  bool enter_container(bool (Reader::*parse)(Value&), Value& out) {
    if (--remaining_depth_ == 0) return fail_next(ErrorCode::RecursionLimitExceeded);
    ++p_;
    const bool ok = (this->*parse)(out);
    ++remaining_depth_;
    return ok;
  }

  // The nesting level of the container being read, from 0.
  int level() const { return kMaxDepth - remaining_depth_; }

  // Reserves room for a container's items from the last size seen at its
  // level, and afterwards keeps that guess from costing memory: a container
  // that came out much smaller than reserved gives the rest back. Guesses are
  // capped, so that a wrong one costs little even where large and small
  // containers alternate. The first container at a level, with no size to go
  // by, starts with room for a few items rather than growing one by one.
  static constexpr std::size_t kMaxGuess = 1024;
  static constexpr std::uint32_t kFirstArrayGuess = 8;
  static constexpr std::uint32_t kFirstObjectGuess = 4;
  template <class Vector>
  static void reserve_guess(Vector& items, std::uint32_t guess) {
    if (guess != 0) items.reserve(guess);
  }
  template <class Vector>
  static std::uint32_t settle(Vector& items) {
    if (items.capacity() > 2 * items.size() + 4) items.shrink_to_fit();
    return static_cast<std::uint32_t>(std::min(items.size(), kMaxGuess));
  }

  // The rest of a literal, byte by byte.
  bool parse_ident(const char* rest, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (p_ == end_) return fail(ErrorCode::EofWhileParsingValue);
      if (*p_++ != rest[i]) return fail(ErrorCode::ExpectedSomeIdent);
    }
    return true;
  }

  // After "[".
  bool parse_array(Value& out) {
    Array& items = ValueBuilder::emplace<Array>(out);
    const int at = level();
    skip_space();
    if (p_ == end_) return fail_next(ErrorCode::EofWhileParsingList);
    if (*p_ != ']') {
      reserve_guess(items, array_sizes_[at] ? array_sizes_[at] : kFirstArrayGuess);
      while (true) {
        if (!parse_value(items.emplace_back())) return false;
        skip_space();
        if (p_ == end_) return fail_next(ErrorCode::EofWhileParsingList);
        if (*p_ == ']') break;
        if (*p_ != ',') return fail_next(ErrorCode::ExpectedListCommaOrEnd);
        ++p_;
        skip_space();
        if (p_ == end_) return fail_next(ErrorCode::EofWhileParsingValue);
        if (*p_ == ']') return fail_next(ErrorCode::TrailingComma);
      }
      array_sizes_[at] = settle(items);
    }
    ++p_;
    return true;
  }

  // After "{".
  bool parse_object(Value& out) {
    Object& object = ValueBuilder::emplace<Object>(out);
    Object::Members& members = detail::ObjectBuilder::members(object);
    const int at = level();
    const std::size_t key_base = key_tags_.size();
    skip_space();
    if (p_ == end_) return fail_next(ErrorCode::EofWhileParsingObject);
    if (*p_ != '}') {
      if (*p_ != '"') return fail_next(ErrorCode::KeyMustBeAString);
      reserve_guess(members, object_sizes_[at] ? object_sizes_[at] : kFirstObjectGuess);
      while (true) {
        ++p_;  // the key's opening quote
        std::string_view key;
        if (!scan_string(key)) return false;
        key_tags_.push_back(key_tag(key));
        Object::Member& member = members.emplace_back(input_text(key));
        skip_space();
        if (p_ == end_) return fail_next(ErrorCode::EofWhileParsingObject);
        if (*p_ != ':') return fail_next(ErrorCode::ExpectedColon);
        ++p_;
        if (!parse_value(member.value)) return false;
        skip_space();
        if (p_ == end_) return fail_next(ErrorCode::EofWhileParsingObject);
        if (*p_ == '}') break;
        if (*p_ != ',') return fail_next(ErrorCode::ExpectedObjectCommaOrEnd);
        ++p_;
        skip_space();
        if (p_ == end_) return fail_next(ErrorCode::EofWhileParsingValue);
        if (*p_ == '"') continue;
        if (*p_ == '}') return fail_next(ErrorCode::TrailingComma);
        return fail_next(ErrorCode::KeyMustBeAString);
      }
      object_sizes_[at] = settle(members);
      if (may_have_duplicates(key_base, members.size())) {
        detail::ObjectBuilder::finish_merging(object);
      } else {
        detail::ObjectBuilder::finish_unique(object);
      }
      key_tags_.resize(key_base);
    }
    ++p_;
    return true;
  }

  // A cheap summary of a key: equal keys have equal tags.
  static std::uint64_t key_tag(std::string_view key) {
    const std::size_t n = key.size();
    const char* p = key.data();
    std::uint64_t head = 0, tail = 0;
    if (n >= 8) {
      head = load64(p);
      tail = load64(p + n - 8);
    } else if (n >= 4) {
      head = load32(p) | (std::uint64_t{load32(p + n - 4)} << 32);
    } else if (n > 0) {
      head = static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[n / 2]) << 8) |
             (static_cast<unsigned char>(p[n - 1]) << 16);
    }
    return (head * 0x9E3779B97F4A7C15ULL) ^ tail ^ (static_cast<std::uint64_t>(n) << 56);
  }

  // False when the object's keys are certainly distinct: no two tags match.
  // Avoids comparing strings pairwise in the common case.
  bool may_have_duplicates(std::size_t key_base, std::size_t n) {
    const std::uint64_t* tags = key_tags_.data() + key_base;
    if (n <= 12) {
      // Every pair, without branches: cheaper than hashing for a few keys.
      bool same = false;
      for (std::size_t i = 1; i < n; ++i) {
        for (std::size_t j = 0; j < i; ++j) same |= tags[i] == tags[j];
      }
      return same;
    }
    if (n <= 32) {
      // A 64-slot open-addressed set of the tags, its occupancy in one word.
      std::uint64_t slots[64];
      std::uint64_t occupied = 0;
      for (std::size_t i = 0; i < n; ++i) {
        unsigned slot = static_cast<unsigned>(mix(tags[i]) >> 58);
        while ((occupied >> slot) & 1) {
          if (slots[slot] == tags[i]) return true;
          slot = (slot + 1) & 63;
        }
        slots[slot] = tags[i];
        occupied |= std::uint64_t{1} << slot;
      }
      return false;
    }
    sorted_tags_.assign(tags, tags + n);
    std::sort(sorted_tags_.begin(), sorted_tags_.end());
    return std::adjacent_find(sorted_tags_.begin(), sorted_tags_.end()) != sorted_tags_.end();
  }

  // After the opening quote: the string's text, which views the input when
  // the string has no escapes (the usual case) and scratch_ otherwise. Any
  // string that is not plainly valid is read again by parse_string, which
  // finds its error.
  bool scan_string(std::string_view& text) {
    const char* start = p_;
    bool non_ascii;
    const char* p = find_string_end(start, end_, non_ascii);
    const std::size_t n = static_cast<std::size_t>(p - start);
    if (p != end_ && *p == '"' &&
        (!non_ascii || run_is_valid_utf8(reinterpret_cast<const unsigned char*>(start), n))) {
      text = std::string_view(start, n);
      p_ = p + 1;
      return true;
    }
    scratch_.clear();
    if (!parse_string(scratch_)) return false;
    text = scratch_;
    return true;
  }

  // After the opening quote. Invalid UTF-8 is only reported once the whole
  // string has been read, so errors further into the string come first.
  bool parse_string(std::string& out) {
    const char* start = p_;
    const char* p = p_;
    const char* non_ascii = nullptr;  // first non-ASCII byte of the current run
    bool bad_utf8 = false;
    while (true) {
      p = non_ascii ? find_string_special<false>(p, end_) : find_string_special<true>(p, end_);
      if (p == end_) {
        p_ = end_;
        return fail(ErrorCode::EofWhileParsingString);
      }
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c >= 0x80) {
        non_ascii = p++;
        continue;
      }
      if (non_ascii) {
        if (!run_is_valid_utf8(reinterpret_cast<const unsigned char*>(non_ascii),
                               static_cast<std::size_t>(p - non_ascii))) {
          bad_utf8 = true;
        }
        non_ascii = nullptr;
      }
      if (c == '"') {
        out.append(start, static_cast<std::size_t>(p - start));
        p_ = p + 1;
        if (bad_utf8) return fail(ErrorCode::InvalidUnicodeCodePoint);
        return true;
      }
      if (c == '\\') {
        out.append(start, static_cast<std::size_t>(p - start));
        p_ = p + 1;
        if (!parse_escape(out)) return false;
        start = p = p_;
        continue;
      }
      p_ = p + 1;
      return fail(ErrorCode::ControlCharacterWhileParsingString);
    }
  }

  // After a backslash.
  bool parse_escape(std::string& out) {
    if (p_ == end_) return fail(ErrorCode::EofWhileParsingString);
    switch (*p_++) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': return parse_unicode_escape(out);
      default: return fail(ErrorCode::InvalidEscape);
    }
  }

  // After "\u". A leading surrogate must be followed by "\u" and a trailing
  // one; a trailing surrogate on its own is rejected too.
  bool parse_unicode_escape(std::string& out) {
    std::uint32_t n;
    if (!parse_hex4(n)) return false;
    if (n >= 0xDC00 && n <= 0xDFFF) return fail(ErrorCode::LoneLeadingSurrogateInHexEscape);
    if (n < 0xD800 || n > 0xDBFF) {
      append_utf8(n, out);
      return true;
    }
    for (const char expected : {'\\', 'u'}) {
      if (p_ == end_) return fail(ErrorCode::EofWhileParsingString);
      if (*p_++ != expected) return fail(ErrorCode::UnexpectedEndOfHexEscape);
    }
    std::uint32_t n2;
    if (!parse_hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(ErrorCode::LoneLeadingSurrogateInHexEscape);
    append_utf8((((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000, out);
    return true;
  }

  // Four hex digits, taken as one unit.
  bool parse_hex4(std::uint32_t& n) {
    if (end_ - p_ < 4) {
      p_ = end_;
      return fail(ErrorCode::EofWhileParsingString);
    }
    const int a = hex_value(p_[0]), b = hex_value(p_[1]), c = hex_value(p_[2]),
              d = hex_value(p_[3]);
    p_ += 4;
    if ((a | b | c | d) < 0) return fail(ErrorCode::InvalidEscape);
    n = static_cast<std::uint32_t>((a << 12) | (b << 8) | (c << 4) | d);
    return true;
  }

  // The integer with that sign and magnitude: unsigned when positive, signed
  // when it fits, and a double for -0 and below the signed range.
  static void emplace_integer(bool positive, std::uint64_t magnitude, Value& out) {
    if (positive) {
      ValueBuilder::emplace<std::uint64_t>(out, magnitude);
    } else if (magnitude == 0) {
      ValueBuilder::emplace<double>(out, -0.0);
    } else if (magnitude <= (std::uint64_t{1} << 63)) {
      ValueBuilder::emplace<std::int64_t>(out, static_cast<std::int64_t>(0 - magnitude));
    } else {
      ValueBuilder::emplace<double>(out, -static_cast<double>(magnitude));
    }
  }

  // At the first digit; a leading "-" has been consumed when !positive.
  bool parse_number(bool positive, Value& out) {
    return parse_plain_number(positive, out) || parse_any_number(positive, out);
  }

  // The usual number, (0|[1-9]D*)[.D+] with no exponent and at most 19
  // digits, in one pass. False, having consumed nothing, for any other text:
  // parse_any_number then reads it, or reports its error. Both give the same
  // value for the numbers read here.
  bool parse_plain_number(bool positive, Value& out) {
    const char* p = p_;
    if (p == end_) return false;
    std::uint64_t m = 0;
    int digits = 0;
    if (*p == '0') {
      ++p;
      digits = 1;
      if (p < end_ && is_digit(*p)) return false;  // a leading zero
    } else {
      p = zx::detail::read_digit_run(p, end_, m, digits);
      if (digits == 0) return false;
    }
    int decimals = -1;  // no point
    if (p < end_ && *p == '.') {
      const char* fraction = ++p;
      p = zx::detail::read_digit_run(p, end_, m, digits);
      decimals = static_cast<int>(p - fraction);
      if (decimals == 0) return false;
    }
    if (digits > 19 || (p < end_ && (*p == 'e' || *p == 'E'))) return false;
    if (decimals < 0) {
      emplace_integer(positive, m, out);
    } else {
      // Exact when m and the power of ten are exact doubles (see short_decimal.h).
      if (m > (std::uint64_t{1} << 53) || decimals > 22) return false;
      const double d = static_cast<double>(m) / zx::detail::kExactPowersOfTen[decimals];
      ValueBuilder::emplace<double>(out, positive ? d : -d);
    }
    p_ = p;
    return true;
  }

  bool parse_any_number(bool positive, Value& out) {
    const char* start = positive ? p_ : p_ - 1;
    if (p_ == end_) return fail(ErrorCode::EofWhileParsingValue);
    const char first = *p_++;
    std::uint64_t significand = 0;
    bool is_float = false;
    bool nonzero = false;             // some digit of the mantissa is not 0
    std::int64_t magnitude = 0;       // decimal exponent of the leading digit (floats)
    if (first == '0') {
      if (p_ < end_ && is_digit(*p_)) return fail_next(ErrorCode::InvalidNumber);
    } else if (first >= '1' && first <= '9') {
      nonzero = true;
      significand = static_cast<std::uint64_t>(first - '0');
      // Up to 19 digits cannot overflow; only longer runs need the check.
      const char* unchecked_end = end_ - p_ > 18 ? p_ + 18 : end_;
      while (p_ < unchecked_end && is_digit(*p_)) {
        significand = significand * 10 + static_cast<std::uint64_t>(*p_ - '0');
        ++p_;
      }
      while (p_ < end_ && is_digit(*p_)) {
        const auto digit = static_cast<std::uint64_t>(*p_ - '0');
        if (significand > (UINT64_MAX - digit) / 10) {
          is_float = true;  // too long for 64 bits
          while (p_ < end_ && is_digit(*p_)) ++p_;
          break;
        }
        significand = significand * 10 + digit;
        ++p_;
      }
      magnitude = (p_ - start) - (positive ? 1 : 2);
    } else {
      return fail(ErrorCode::InvalidNumber);
    }

    if (p_ < end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      const char* digits = p_;
      while (p_ < end_ && is_digit(*p_)) {
        if (!nonzero && *p_ != '0') {
          nonzero = true;
          magnitude = -(p_ - digits) - 1;
        }
        ++p_;
      }
      if (p_ == digits) {
        return fail_next(p_ < end_ ? ErrorCode::InvalidNumber : ErrorCode::EofWhileParsingValue);
      }
    }

    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      bool positive_exp = true;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) positive_exp = *p_++ == '+';
      if (p_ == end_) return fail(ErrorCode::EofWhileParsingValue);
      if (!is_digit(*p_++)) return fail(ErrorCode::InvalidNumber);
      std::int64_t exp = p_[-1] - '0';
      while (p_ < end_ && is_digit(*p_)) {
        exp = exp * 10 + (*p_++ - '0');
        if (exp > INT32_MAX) {
          // An exponent this large is infinite or zero.
          if (nonzero && positive_exp) return fail(ErrorCode::NumberOutOfRange);
          while (p_ < end_ && is_digit(*p_)) ++p_;
          ValueBuilder::emplace<double>(out, positive ? 0.0 : -0.0);
          return true;
        }
      }
      magnitude += positive_exp ? exp : -exp;
    }

    if (!is_float) {
      emplace_integer(positive, significand, out);
      return true;
    }

    double d = 0;
    if (zx::detail::read_short_decimal(start, p_, d)) {
      ValueBuilder::emplace<double>(out, d);
      return true;
    }
    const auto r = std::from_chars(start, p_, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Either too large (an error) or too small (rounds to zero).
      if (magnitude > 0) return fail(ErrorCode::NumberOutOfRange);
      d = positive ? 0.0 : -0.0;
    } else if (r.ec != std::errc() || !std::isfinite(d)) {
      return fail(ErrorCode::NumberOutOfRange);
    }
    ValueBuilder::emplace<double>(out, d);
    return true;
  }
};

}  // namespace

std::expected<Value, ParseError> parse(std::string_view text) {
  thread_local ReaderStacks stacks;
  stacks.prepare();
  auto result = Reader(text, stacks).run();
  stacks.reset();
  return result;
}

// ---- Writers -----------------------------------------------------------------------

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void write_escape(unsigned char c, std::string& out) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\b': out.append("\\b"); return;
    case '\t': out.append("\\t"); return;
    case '\n': out.append("\\n"); return;
    case '\f': out.append("\\f"); return;
    case '\r': out.append("\\r"); return;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
      out.append(esc, 6);
    }
  }
}

void write_compact_value(const Value& v, std::string& out);

void write_compact_array(const Array& a, std::string& out) {
  out.push_back('[');
  bool first = true;
  for (const Value& item : a) {
    if (!first) out.push_back(',');
    first = false;
    write_compact_value(item, out);
  }
  out.push_back(']');
}

void write_compact_object(const Object& o, std::string& out) {
  out.push_back('{');
  bool first = true;
  for (const auto& m : o) {
    if (!first) out.push_back(',');
    first = false;
    write_string(m.key, out);
    out.push_back(':');
    write_compact_value(m.value, out);
  }
  out.push_back('}');
}

void write_compact_value(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Kind::Null: out.append("null"); return;
    case Kind::Bool: out.append(v.as_bool() ? "true" : "false"); return;
    case Kind::UInt: write_uint(v.as_uint(), out); return;
    case Kind::Int: write_int(v.as_int(), out); return;
    case Kind::Float: write_double(v.as_float(), out); return;
    case Kind::String: write_string(v.as_string(), out); return;
    case Kind::Array: write_compact_array(v.as_array(), out); return;
    case Kind::Object: write_compact_object(v.as_object(), out); return;
  }
}

void write_indent(int level, std::string& out) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

void write_pretty_value(const Value& v, int level, std::string& out) {
  if (v.is_array() && !v.as_array().empty()) {
    out.append("[\n");
    bool first = true;
    for (const Value& item : v.as_array()) {
      if (!first) out.append(",\n");
      first = false;
      write_indent(level + 1, out);
      write_pretty_value(item, level + 1, out);
    }
    out.push_back('\n');
    write_indent(level, out);
    out.push_back(']');
  } else if (v.is_object() && !v.as_object().empty()) {
    out.append("{\n");
    bool first = true;
    for (const auto& m : v.as_object()) {
      if (!first) out.append(",\n");
      first = false;
      write_indent(level + 1, out);
      write_string(m.key, out);
      out.append(": ");
      write_pretty_value(m.value, level + 1, out);
    }
    out.push_back('\n');
    write_indent(level, out);
    out.push_back('}');
  } else {
    write_compact_value(v, out);
  }
}

}  // namespace

void write_compact(const Value& v, std::string& out) { write_compact_value(v, out); }

std::string write_compact(const Value& v) {
  std::string out;
  write_compact_value(v, out);
  return out;
}

std::string write_pretty(const Value& v) {
  std::string out;
  write_pretty_value(v, 0, out);
  return out;
}

void write_string(std::string_view s, std::string& out) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  while (true) {
    const char* special = find_string_special<false>(p, end);
    out.append(p, static_cast<std::size_t>(special - p));
    if (special == end) break;
    write_escape(static_cast<unsigned char>(*special), out);
    p = special + 1;
  }
  out.push_back('"');
}

void write_uint(std::uint64_t u, std::string& out) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, u);
  out.append(buf, r.ptr);
}

void write_int(std::int64_t i, std::string& out) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

// Shortest round-trip digits, laid out in plain notation for
// 1e-5 <= |d| < 1e16 and in scientific notation otherwise.
void write_double(double d, std::string& out) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  if (d == 0) {
    out.append(std::signbit(d) ? "-0.0" : "0.0");
    return;
  }
  char sci[32];
  const char* sci_end = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;

  // sci is "[-]D[.DDD]e(+|-)XX": split it into sign, digits and exponent.
  const char* p = sci;
  const bool negative = *p == '-';
  if (negative) ++p;
  char digits[20];
  int n = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  ++p;  // 'e'
  const bool negative_exp = *p++ == '-';
  int exp = 0;
  for (; p < sci_end; ++p) exp = exp * 10 + (*p - '0');
  if (negative_exp) exp = -exp;

  char buf[40];
  char* w = buf;
  if (negative) *w++ = '-';
  if (exp >= -5 && exp < 16) {
    if (exp >= 0) {
      const int int_digits = exp + 1;
      for (int i = 0; i < int_digits; ++i) *w++ = i < n ? digits[i] : '0';
      *w++ = '.';
      if (n > int_digits) {
        for (int i = int_digits; i < n; ++i) *w++ = digits[i];
      } else {
        *w++ = '0';
      }
    } else {
      *w++ = '0';
      *w++ = '.';
      for (int i = 0; i < -exp - 1; ++i) *w++ = '0';
      for (int i = 0; i < n; ++i) *w++ = digits[i];
    }
  } else {
    *w++ = digits[0];
    if (n > 1) {
      *w++ = '.';
      for (int i = 1; i < n; ++i) *w++ = digits[i];
    }
    *w++ = 'e';
    *w++ = exp < 0 ? '-' : '+';
    w = std::to_chars(w, buf + sizeof buf, exp < 0 ? -exp : exp).ptr;
  }
  out.append(buf, w);
}

}  // namespace zx::json
