// The token budget: which bytes of a payload must survive every transform
// (protected segments), what they cost (the protected floor), and the budget
// outcome recorded in the report.
#include "zanthorix/budget.h"

#include "zanthorix/json.h"
#include "zanthorix/report.h"
#include "zanthorix/text.h"
#include "zanthorix/token_estimator.h"
#include "zanthorix/transforms/diff.h"

namespace zx {
namespace {

// False when "role" is missing or is not a string.
bool has_role(const json::Value& message, std::string_view role) {
  const json::Value* r = message.find("role");
  return r != nullptr && r->is_string() && r->as_string() == role;
}

// The content of the last "user" message; earlier user messages are never
// considered, even when the last one has no content.
void append_last_user_content(const json::Array& messages, std::vector<std::string>& out) {
  // The search runs from the end and stops at the first user message met, whether or not it yields
  // content.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!has_role(*it, "user")) continue;
    if (auto content = message_content_bytes(*it)) out.push_back(std::move(*content));
    return;
  }
}

// Every system message's content, in message order, then optionally the last user message's. A
// missing or non-array "messages" yields no segments.
std::vector<std::string> openai_segments(const json::Value& doc, const CompressionPolicy& policy) {
  std::vector<std::string> out;
  const json::Value* messages = doc.find("messages");
  if (messages == nullptr || !messages->is_array()) return out;
  for (const json::Value& message : messages->as_array()) {
    if (!has_role(message, "system")) continue;
    if (auto content = message_content_bytes(message)) out.push_back(std::move(*content));
  }
  if (policy.protect_last_user_message) append_last_user_content(messages->as_array(), out);
  return out;
}

// A string "system" is kept as its value and an array "system" as compact JSON. Any other type
// adds nothing.
std::vector<std::string> anthropic_segments(const json::Value& doc, const CompressionPolicy& policy) {
  std::vector<std::string> out;
  if (const json::Value* system = doc.find("system")) {
    if (system->is_string()) out.emplace_back(system->as_string());
    else if (system->is_array()) out.push_back(json::write_compact(*system));
  }
  if (policy.protect_last_user_message) {
    const json::Value* messages = doc.find("messages");
    if (messages != nullptr && messages->is_array()) append_last_user_content(messages->as_array(), out);
  }
  return out;
}

// Header lines of a unified diff, each followed by one "\n" whatever ended it.
std::vector<std::string> diff_segments(std::string_view payload) {
  // The loop runs while start <= size, so the final unterminated line is also tested. For example,
  // "--- a\r\n+++ b" yields "--- a\n" and "+++ b\n". A carriage return is stripped only from a
  // line that a line feed ends.
  std::vector<std::string> out;
  std::string scratch;
  std::string_view text = utf8_lossy_view(payload, scratch);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    const bool terminated = end != std::string_view::npos;
    std::string_view line = text.substr(start, terminated ? end - start : std::string_view::npos);
    if (terminated && line.ends_with('\r')) line.remove_suffix(1);
    if (diff::is_file_header(line) || diff::is_hunk_header(line)) {
      std::string segment(line);
      segment.push_back('\n');
      out.push_back(std::move(segment));
    }
    if (!terminated) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

// A string content gives its value's bytes. Any other type, such as an array of parts, gives its
// compact JSON. No "content" key gives nullopt.
std::optional<std::string> message_content_bytes(const json::Value& message) {
  const json::Value* content = message.find("content");
  if (content == nullptr) return std::nullopt;
  if (content->is_string()) return std::string(content->as_string());
  return json::write_compact(*content);
}

std::vector<std::string> protected_segments(std::string_view redacted_payload, InputFormat format,
                                            const CompressionPolicy& policy, const json::Value* parsed) {
  // A caller-supplied parse is reused. Otherwise the redacted payload is parsed here and kept in
  // `own` for the call. An unparsable payload protects nothing.
  if (format == InputFormat::OpenaiJson || format == InputFormat::AnthropicJson) {
    std::optional<json::Value> own;
    if (parsed == nullptr) {
      auto doc = json::parse(redacted_payload);
      if (!doc) return {};
      parsed = &own.emplace(std::move(*doc));
    }
    return format == InputFormat::OpenaiJson ? openai_segments(*parsed, policy) : anthropic_segments(*parsed, policy);
  }
  // Only GitDiff has segments among the remaining formats. The two chat formats have already
  // returned above.
  switch (format) {
    case InputFormat::GitDiff: return diff_segments(redacted_payload);
    case InputFormat::OpenaiJson:
    case InputFormat::AnthropicJson:
    case InputFormat::Auto:
    case InputFormat::Json:
    case InputFormat::PlainText:
    case InputFormat::CommandOutput: break;
  }
  return {};
}

// No segments cost 0, and a single segment is counted without copying. Several segments are joined
// and counted once, as one text.
std::uint64_t protected_floor(const std::vector<std::string>& segments, const TokenEstimator& estimator) {
  if (segments.empty()) return 0;
  if (segments.size() == 1) return estimator.count_bytes(segments.front());
  std::string joined;
  for (const std::string& s : segments) joined += s;
  return estimator.count_bytes(joined);
}

// A target below the floor is Unreachable even if achieved fits. For example, target 100 with
// floor 120 gives Unreachable. With floor 50, achieved 90 gives Met and achieved 110 gives
// BestEffort.
BudgetStatus budget_status(std::optional<std::uint64_t> target, std::uint64_t floor, std::uint64_t achieved) {
  if (!target) return BudgetStatus::NotRequested;
  if (*target < floor) return BudgetStatus::Unreachable;
  return achieved <= *target ? BudgetStatus::Met : BudgetStatus::BestEffort;
}

// Checks run in order, and the first broken rule wins. A required target that is missing is
// reported even without a report. The estimator check applies only with a target the caller will
// not accept inexactly. A report with no budget counts as met.
CallRule broken_call_rule(const CallRequest& request, const CompressionReport* report) {
  if (request.require_target && !request.target_tokens) return CallRule::RequireTargetWithoutTarget;
  if (report == nullptr) return CallRule::Kept;
  if (request.target_tokens && !request.accepts_inexact_budget && !report->estimator.is_exact) {
    return CallRule::InexactEstimatorWithTarget;
  }
  const bool unmet = report->budget && (report->budget->status == BudgetStatus::BestEffort ||
                                        report->budget->status == BudgetStatus::Unreachable);
  if (request.require_target && unmet) return CallRule::BudgetUnmet;
  return CallRule::Kept;
}

}  // namespace zx
