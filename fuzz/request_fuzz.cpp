// Request compaction on any bytes, as the proxy feeds it untrusted bodies:
// it ends in a new body or an error, never a fault. A body it compacts is
// JSON again, every tool result it compressed decodes back to the original
// (after redaction, when secrets were replaced), and nothing but the tool
// results changed: putting the original strings back gives the original
// value, and a body with no replacement comes back byte for byte.
//
// The first input byte picks the API, the profile and the smallest tool
// result worth compressing; the rest is the body.
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "zanthorix/codec.h"
#include "zanthorix/json.h"
#include "zanthorix/request.h"
#include "zanthorix/text.h"
#include "zanthorix/transforms/redaction.h"
#include "zanthorix/transforms/terminal.h"

namespace {

using zx::json::Value;

// The value a JSON pointer of the account names (objects by key, arrays by
// index), or nullptr.
Value* resolve(Value& root, std::string_view pointer) {
  Value* at = &root;
  while (!pointer.empty()) {
    FUZZ_CHECK(pointer.front() == '/');
    pointer.remove_prefix(1);
    const std::size_t end = std::min(pointer.find('/'), pointer.size());
    std::string token;
    for (std::size_t i = 0; i < end; ++i) {
      if (pointer[i] == '~' && i + 1 < end) {
        token.push_back(pointer[i + 1] == '1' ? '/' : '~');
        ++i;
      } else {
        token.push_back(pointer[i]);
      }
    }
    pointer.remove_prefix(end);
    if (at->is_object()) {
      at = at->as_object().find(token);
    } else if (at->is_array()) {
      const std::size_t index = std::stoul(token);
      at = index < at->as_array().size() ? &at->as_array()[index] : nullptr;
    } else {
      at = nullptr;
    }
    if (at == nullptr) return nullptr;
  }
  return at;
}

bool has_transform(const zx::ToolResultAccount& r, std::string_view id) {
  for (const std::string& t : r.transforms)
    if (t == id) return true;
  return false;
}

// A compressed tool result decodes back to what was compressed: the
// original as a terminal shows it when it was rendered, with its secrets
// replaced when they were.
void check_decodes_back(const zx::ToolResultAccount& r, std::string_view compressed, std::string_view original) {
  FUZZ_CHECK(r.format.has_value());
  std::string expected(original);
  if (has_transform(r, "terminal_render")) expected = zx::terminal::render(expected);
  if (has_transform(r, "secret_redaction")) expected = zx::redaction::redact(expected).text;
  if (zx::is_json_format(*r.format)) {
    auto decoded = zx::decode_json(compressed);
    FUZZ_CHECK(decoded.has_value());
    auto value = zx::json::parse(*decoded);
    auto want = zx::json::parse(expected);
    FUZZ_CHECK(value.has_value() && want.has_value());
    FUZZ_CHECK(*value == *want);
  } else {
    auto decoded = zx::decode(compressed, zx::DecodeMode::Text);
    FUZZ_CHECK(decoded.has_value());
    FUZZ_CHECK(*decoded == expected);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body = fuzz::as_text(data, size);
  fuzz::Knobs knobs(body);
  const unsigned knob = knobs.byte();
  zx::RequestOptions options;
  constexpr zx::RequestApi kApis[] = {zx::RequestApi::Auto, zx::RequestApi::OpenaiChat, zx::RequestApi::OpenaiResponses,
                                      zx::RequestApi::Anthropic};
  options.api = kApis[knob % 4];
  options.min_tokens = (knob / 4) % 2 ? 0 : 8;
  options.profile = (knob / 8) % 2 ? zx::RequestProfile::Dense : zx::RequestProfile::Readable;

  auto result = zx::compress_request(body, options);
  if (!result) {
    FUZZ_CHECK(!result.error().message.empty());
    return 0;
  }
  auto before = zx::json::parse(body);
  FUZZ_CHECK(before.has_value());
  auto after = zx::json::parse(result->body);
  FUZZ_CHECK(after.has_value());
  FUZZ_CHECK(zx::is_valid_utf8(result->body));

  bool replaced = false;
  for (const zx::ToolResultAccount& r : result->tool_results) {
    const bool changed = r.status == "compressed" || r.status == "redacted";
    replaced = replaced || changed;
    Value* old_value = resolve(*before, r.path);
    Value* new_value = resolve(*after, r.path);
    // A tool result without content is accounted for at the path its
    // content would have.
    FUZZ_CHECK((old_value == nullptr) == (new_value == nullptr));
    FUZZ_CHECK(old_value != nullptr || r.reason == "no_content");
    if (!changed) {
      FUZZ_CHECK(old_value == nullptr || *new_value == *old_value);
      continue;
    }
    FUZZ_CHECK(old_value != nullptr && old_value->is_string() && new_value->is_string());
    if (r.status == "compressed") check_decodes_back(r, new_value->as_string(), old_value->as_string());
    *new_value = *old_value;
  }
  // With every tool result put back, the body is the original.
  FUZZ_CHECK(*after == *before);
  if (!replaced) FUZZ_CHECK(result->body == body);
  return 0;
}
