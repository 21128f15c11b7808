// The byte spans of the values in a JSON text, so that a caller can replace
// one string value by splicing new bytes into the original text while every
// other byte stays as it was.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zx::request {

struct SpanNode {
  enum class Kind { Scalar, String, Array, Object };
  struct Member;
  Kind kind = Kind::Scalar;
  std::size_t begin = 0;        // first byte of the value (the opening quote of a string)
  std::size_t end = 0;          // one past its last byte
  std::vector<Member> members;  // objects, in text order
  std::vector<SpanNode> items;  // arrays

  bool is_string() const { return kind == Kind::String; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_object() const { return kind == Kind::Object; }
  // The value of the last member with this key, as a JSON reader that lets a
  // later duplicate win would see it; nullptr when absent or not an object.
  const SpanNode* find(std::string_view key) const;
  // The value's bytes in `text`, quotes and escapes included for a string.
  std::string_view bytes(std::string_view text) const { return text.substr(begin, end - begin); }
};

struct SpanNode::Member {
  std::string key;  // decoded
  SpanNode value;
};

// The span tree of a text that is already known to be valid JSON.
SpanNode scan_spans(std::string_view valid_json);

// The decoded value of a string node.
std::string string_value(const SpanNode& node, std::string_view text);

// True when a string node's decoded value equals `expected`, without decoding
// unless the string holds escapes.
bool string_equals(const SpanNode& node, std::string_view text, std::string_view expected);

}  // namespace zx::request
