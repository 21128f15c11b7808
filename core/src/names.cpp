// Name lookup for the string forms of formats, presets, encodings, task
// scopes and decode modes. No trimming; only ASCII letters change case;
// hyphens are not accepted in place of underscores.
#include "zanthorix/names.h"

#include <string>

#include "zanthorix/text.h"

namespace zx {
namespace {

// Only a to z change; every other byte, non-ASCII included, is copied unchanged.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Builds a config error that names the kind and the rejected text exactly as the caller passes it.
std::unexpected<ZanthorixError> unknown(std::string_view what, std::string_view shown) {
  return fail(ZanthorixError::config("unknown " + std::string(what) + ": " + quoted(shown)));
}

}  // namespace

Result<InputFormat> resolve_format(std::string_view name) {
  // Matching ignores case, and the error shows the uppercased name, so json5 is reported as JSON5.
  const std::string upper = ascii_upper(name);
  if (upper == "AUTO") return InputFormat::Auto;
  if (upper == "OPENAI_JSON") return InputFormat::OpenaiJson;
  if (upper == "ANTHROPIC_JSON") return InputFormat::AnthropicJson;
  if (upper == "JSON") return InputFormat::Json;
  if (upper == "PLAIN_TEXT") return InputFormat::PlainText;
  if (upper == "COMMAND_OUTPUT") return InputFormat::CommandOutput;
  if (upper == "GIT_DIFF") return InputFormat::GitDiff;
  return unknown("InputFormat", upper);
}

Result<Preset> resolve_preset(std::string_view name) {
  const std::string upper = ascii_upper(name);
  if (upper == "CONSERVATIVE") return Preset::Conservative;
  if (upper == "BALANCED") return Preset::Balanced;
  if (upper == "AGGRESSIVE") return Preset::Aggressive;
  return unknown("Preset", upper);
}

Result<Encoding> resolve_encoding(std::string_view name) {
  const std::string lower = ascii_lower(name);
  if (lower == "json") return Encoding::Json;
  if (lower == "toon") return Encoding::Toon;
  // Unlike the other case-folding resolvers, this error shows the name as given, not case-folded.
  return unknown("Encoding", name);
}

Result<TaskScope> resolve_task_scope(std::string_view name) {
  // Tries each enumerator from 0 up to kTaskScopeCount and compares its name_of text exactly, so
  // case matters here.
  for (int i = 0; i < kTaskScopeCount; ++i) {
    const auto scope = static_cast<TaskScope>(i);
    if (name_of(scope) == name) return scope;
  }
  return unknown("TaskScope", name);
}

Result<DecodeMode> resolve_decode_mode(std::string_view name) {
  const std::string lower = ascii_lower(name);
  if (lower == "auto") return DecodeMode::Auto;
  if (lower == "json") return DecodeMode::Json;
  if (lower == "toon") return DecodeMode::Toon;
  if (lower == "text") return DecodeMode::Text;
  // The error shows the lowercased name and calls the kind a decode format.
  return unknown("decode format", lower);
}

}  // namespace zx
