// What a call asks for and what it gets back: formats, presets, encodings,
// task scopes, and the input and output records of a compression call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zanthorix/report.h"

namespace zx {

enum class InputFormat : std::uint8_t { Auto, OpenaiJson, AnthropicJson, Json, PlainText, CommandOutput, GitDiff };
enum class Preset : std::uint8_t { Conservative, Balanced, Aggressive };
enum class Encoding : std::uint8_t { Json, Toon };
enum class TaskScope : std::uint8_t {
  All,
  General,
  CodeReview,
  ChangeSummary,
  Debugging,
  Generation,
  ApiOverview,
  RetrievalQa,
  AgentHistory
};

inline constexpr int kInputFormatCount = 7;
inline constexpr int kPresetCount = 3;
inline constexpr int kTaskScopeCount = 9;

// Names as they appear in reports: "openai_json", "balanced", "code_review", ...
std::string_view name_of(InputFormat f);
std::string_view name_of(Preset p);
std::string_view name_of(Encoding e);  // "json", "toon"
std::string_view name_of(TaskScope s);

// OpenaiJson, AnthropicJson and Json: the payload must parse as JSON.
inline bool is_json_format(InputFormat f) {
  return f == InputFormat::OpenaiJson || f == InputFormat::AnthropicJson || f == InputFormat::Json;
}

// The payload is borrowed: the caller keeps its bytes alive and unchanged for
// the whole call. A large payload is then never copied just to be read.
struct CompressionInput {
  std::string_view payload;  // need not be valid UTF-8
  InputFormat format = InputFormat::Auto;
};

// The result of a successful call.
struct CompressionOutput {
  CompressionReport report;
  std::string payload;  // always valid UTF-8
};

}  // namespace zx
