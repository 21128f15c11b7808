/*
 * Builds a tree of byte offsets over JSON text the strict reader has already accepted, so a
 * string's exact bytes can be found and replaced by splicing. SpanScanner reads the text once with
 * a single cursor and checks nothing, relying on that prior acceptance. find returns the last
 * member with a key, and the string helpers decode only when escapes are present.
 */
#include "request/spans.h"

#include "zanthorix/json.h"

namespace zx::request {
namespace {

// A walk over a text the strict reader has accepted: no error checks needed.
class SpanScanner {
 public:
  explicit SpanScanner(std::string_view text) : text_(text) {}

  // begin is taken after leading space and end right after the value, so a span never includes
  // surrounding white space.
  SpanNode value() {
    skip_space();
    SpanNode node;
    node.begin = pos_;
    switch (text_[pos_]) {
      case '{': object(node); break;
      case '[': array(node); break;
      case '"':
        node.kind = SpanNode::Kind::String;
        skip_string();
        break;
      // Numbers, true, false and null run until a delimiter or white space.
      default: scalar(); break;
    }
    node.end = pos_;
    return node;
  }

 private:
  void skip_space() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }

  void skip_string() {
    ++pos_;  // opening quote
    while (text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
    ++pos_;
  }

  void scalar() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ',' || c == '}' || c == ']' || c == ' ' || c == '\t' || c == '\n' || c == '\r') break;
      ++pos_;
    }
  }

  void object(SpanNode& node) {
    node.kind = SpanNode::Kind::Object;
    ++pos_;
    skip_space();
    if (text_[pos_] == '}') {
      ++pos_;
      return;
    }
    while (true) {
      skip_space();
      // The key gets a throwaway string node only so string_value can decode its span.
      SpanNode key_node{SpanNode::Kind::String, pos_, 0, {}, {}};
      skip_string();
      key_node.end = pos_;
      skip_space();
      ++pos_;  // ':'
      std::string key = string_value(key_node, text_);
      node.members.push_back(SpanNode::Member{std::move(key), value()});
      skip_space();
      // After a member the byte is ',' or '}'; the post-increment consumes either.
      if (text_[pos_++] == '}') return;
    }
  }

  void array(SpanNode& node) {
    node.kind = SpanNode::Kind::Array;
    ++pos_;
    skip_space();
    if (text_[pos_] == ']') {
      ++pos_;
      return;
    }
    while (true) {
      node.items.push_back(value());
      skip_space();
      if (text_[pos_++] == ']') return;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// Searching from the back lets a later duplicate win: {"a":1,"a":2} gives the node of 2.
const SpanNode* SpanNode::find(std::string_view key) const {
  if (kind != Kind::Object) return nullptr;
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}

SpanNode scan_spans(std::string_view valid_json) { return SpanScanner(valid_json).value(); }

std::string string_value(const SpanNode& node, std::string_view text) {
  const std::string_view raw = node.bytes(text);
  // Drops the surrounding quotes; with no backslash inside, these bytes are the decoded value.
  const std::string_view inner = raw.substr(1, raw.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  // The strict reader undoes the escapes; the literal is known to be valid.
  auto parsed = json::parse(raw);
  return std::string(parsed && parsed->is_string() ? parsed->as_string() : inner);
}

bool string_equals(const SpanNode& node, std::string_view text, std::string_view expected) {
  if (!node.is_string()) return false;
  const std::string_view raw = node.bytes(text);
  const std::string_view inner = raw.substr(1, raw.size() - 2);
  // Escape-free strings compare byte for byte without allocating.
  if (inner.find('\\') == std::string_view::npos) return inner == expected;
  return string_value(node, text) == expected;
}

}  // namespace zx::request
