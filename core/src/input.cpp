/*
 * Maps each input format, preset, encoding, task scope and status to a fixed lowercase name,
 * returned as a view of a string literal that stays valid for the whole run.
 */
#include "zanthorix/input.h"

#include "zanthorix/status.h"

namespace zx {

std::string_view name_of(InputFormat f) {
  switch (f) {
    case InputFormat::Auto: return "auto";
    case InputFormat::OpenaiJson: return "openai_json";
    case InputFormat::AnthropicJson: return "anthropic_json";
    case InputFormat::Json: return "json";
    case InputFormat::PlainText: return "plain_text";
    case InputFormat::CommandOutput: return "command_output";
    case InputFormat::GitDiff: return "git_diff";
  }
  // A value matching no case, such as an integer cast to the enum, falls back to auto.
  return "auto";
}

std::string_view name_of(Preset p) {
  switch (p) {
    case Preset::Conservative: return "conservative";
    case Preset::Balanced: return "balanced";
    case Preset::Aggressive: return "aggressive";
  }
  // Unlisted values read as balanced.
  return "balanced";
}

// Two-way test: every encoding other than Toon is named json.
std::string_view name_of(Encoding e) { return e == Encoding::Toon ? "toon" : "json"; }

std::string_view name_of(TaskScope s) {
  switch (s) {
    case TaskScope::All: return "all";
    case TaskScope::General: return "general";
    case TaskScope::CodeReview: return "code_review";
    case TaskScope::ChangeSummary: return "change_summary";
    case TaskScope::Debugging: return "debugging";
    case TaskScope::Generation: return "generation";
    case TaskScope::ApiOverview: return "api_overview";
    case TaskScope::RetrievalQa: return "retrieval_qa";
    case TaskScope::AgentHistory: return "agent_history";
  }
  // Unlisted values read as all.
  return "all";
}

// Anything but Passthrough is named compressed.
std::string_view name_of(Status s) { return s == Status::Passthrough ? "passthrough" : "compressed"; }

}  // namespace zx
