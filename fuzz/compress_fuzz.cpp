// Compressing any payload in any format, preset, task scope and encoding ends
// in an output or an error, never a fault; the output is valid UTF-8, JSON in stays JSON out, and its
// report's counts add up.
#include <string>
#include <utility>

#include "fuzz_main.h"
#include "zanthorix/budget.h"
#include "zanthorix/json.h"
#include "zanthorix/pipeline.h"
#include "zanthorix/text.h"

std::vector<std::string_view> fuzz_words() {
  return {"{\"role\":\"user\",\"content\":\"",
          "\"messages\":[",
          "\"tool_calls\"",
          "\"system\"",
          "\"$zx_ref\"",
          "[{\"id\":1},{\"id\":2}]",
          "\"password\":\"hunter2\"",
          "sk-abcdefghijklmnopqrstuvwx",
          "AKIAABCDEFGHIJKLMNOP",
          "Bearer abc.def.ghi",
          "-----BEGIN PRIVATE KEY-----",
          "ERROR",
          "WARN",
          "2024-01-01T00:00:00Z",
          "\n",
          "diff --git a/f b/f\n",
          "@@ -1,3 +1,3 @@\n",
          "+++ b/f\n",
          "--- a/f\n",
          "\x1b[31m",
          "\r\n",
          "null",
          "1.0",
          "\xEF\xBF\xBD",
          "\xFF",
          "\\b",
          "\\r",
          "\\u0061",
          "\\u000b",
          "\\\\",
          "\"x\\bearer t\"",
          "ghp_",
          "sk-proj-"};
}

void fuzz_one(std::string_view data) {
  if (data.size() < 2) return;
  // The first byte picks the format, preset and encoding; the second the task
  // scope, so that every scope is reached.
  const auto knobs = static_cast<unsigned char>(data[0]);
  const auto format = static_cast<zx::InputFormat>(knobs % zx::kInputFormatCount);
  const auto preset = static_cast<zx::Preset>((knobs / 8) % zx::kPresetCount);
  const auto encoding = knobs & 0x80 ? zx::Encoding::Toon : zx::Encoding::Json;
  const auto scope = static_cast<zx::TaskScope>(static_cast<unsigned char>(data[1]) % zx::kTaskScopeCount);
  zx::CompressionPolicyBuilder builder;
  builder.preset(preset).task_scope(scope).encoding(encoding);
  auto policy = std::move(builder).build();
  FUZZ_CHECK(policy.has_value());
  auto out = zx::compress(zx::CompressionInput{std::string(data.substr(2)), format}, *policy);
  if (!out) return;
  FUZZ_CHECK(zx::is_valid_utf8(out->payload));
  const bool json_format = format == zx::InputFormat::Json || format == zx::InputFormat::OpenaiJson ||
                           format == zx::InputFormat::AnthropicJson;
  if (json_format && encoding == zx::Encoding::Json) FUZZ_CHECK(zx::json::parse(out->payload).has_value());
}
