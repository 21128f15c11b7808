#include "request/result.h"

#include "request/reduce.h"

#include <string>

#include "transforms/notes.h"
#include "zanthorix/codec.h"
#include "zanthorix/json.h"
#include "zanthorix/modes.h"
#include "zanthorix/pipeline.h"
#include "zanthorix/transforms/diff.h"
#include "zanthorix/transforms/line_runs.h"
#include "zanthorix/transforms/redaction.h"
#include "zanthorix/transforms/table_columns.h"
#include "zanthorix/transforms/terminal.h"

namespace zx::request {
namespace {

constexpr std::string_view kRedactionId = "secret_redaction";
constexpr std::string_view kRenderId = "terminal_render";
constexpr std::string_view kTableColumnsId = "table_columns";
constexpr std::string_view kLineRunsId = "line_runs";

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string literal_of(std::string_view text) {
  std::string out;
  json::write_string(text, out);
  return out;
}

// A text that decodes back to `expected` under the format it was compressed as.
bool decodes_back(std::string_view compressed, std::string_view expected, InputFormat format) {
  if (is_json_format(format)) {
    auto decoded = decode_json(compressed);
    if (!decoded) return false;
    auto value = json::parse(*decoded);
    auto original = json::parse(expected);
    return value && original && *value == *original;
  }
  auto decoded = decode(compressed, DecodeMode::Text);
  return decoded && *decoded == expected;
}

// A redacted text stands in the body even when it saves nothing: a secret
// never goes out.
// `steps` are those that made the text, redaction among them.
void adopt_redaction(ResultOutcome& outcome, const std::string& redacted, std::vector<std::string> steps,
                     const TokenEstimator& estimator) {
  std::string literal = literal_of(redacted);
  outcome.tokens_after = estimator.count_bytes(literal);
  outcome.replacement = std::move(literal);
  outcome.transforms = std::move(steps);
  if (outcome.transforms.empty()) outcome.transforms.emplace_back(kRedactionId);
  outcome.status = "redacted";
}

}  // namespace

bool looks_like_json(std::string_view text) {
  const std::string_view body = trimmed(text);
  return !body.empty() && (body.front() == '{' || body.front() == '[') && json::parse(body).has_value();
}

InputFormat detect_content_format(std::string_view text) {
  if (looks_like_json(text)) return InputFormat::Json;
  if (diff::looks_like_unified_diff(text)) return InputFormat::GitDiff;
  return InputFormat::PlainText;
}

namespace {

CompressionPolicy policy_for(const RequestOptions& options) {
  CompressionPolicy policy;
  policy.preset = options.preset;
  // Indirection the model would have to resolve: a dictionary of values kept
  // elsewhere, templates with numbered placeholders.
  if (options.profile == RequestProfile::Readable) policy.disabled = {"json_value_dict", "log_field_fold"};
  return policy;
}

// The steps of the request path on a text result: aligned tables, then runs
// of identical lines (which may be folded table rows). Diffs keep their
// spacing: a model that edits from a diff needs it exact.
std::string folded_text(std::string text, InputFormat format, std::vector<std::string>& steps) {
  // A line framed like a note would be read back as one.
  if (is_json_format(format) || notes::has_framed_line(text)) return text;
  if (format != InputFormat::GitDiff) {
    std::string columns = table_columns::fold_columns(text);
    if (columns != text) {
      steps.emplace_back(kTableColumnsId);
      text = std::move(columns);
    }
  }
  std::string runs = line_runs::fold_runs(text);
  if (runs != text) {
    steps.emplace_back(kLineRunsId);
    text = std::move(runs);
  }
  return text;
}

}  // namespace

namespace {

// The lossless outcome; `cut_source` receives the rendered, redacted text a
// cut to the ceiling starts from.
ResultOutcome lossless_outcome(std::string_view text, std::string_view literal, std::optional<InputFormat> pinned,
                               const RequestOptions& options, const TokenEstimator& estimator,
                               std::string& cut_source) {
  ResultOutcome outcome;
  outcome.tokens_before = estimator.count_bytes(literal);
  outcome.tokens_after = outcome.tokens_before;
  if (outcome.tokens_before < options.min_tokens) {
    outcome.format = pinned.value_or(detect_content_format(text));
    outcome.reason = "below_min_tokens";
    redaction::Redacted redacted = redaction::redact(text);
    cut_source = redacted.text;
    if (redacted.replacements > 0) adopt_redaction(outcome, redacted.text, {}, estimator);
    else outcome.status = "skipped";
    return outcome;
  }

  // JSON is sent as it is: it holds no terminal controls (a control
  // character is no JSON). Anything else is rendered first.
  const bool is_json = looks_like_json(text);
  const std::string rendered = is_json ? std::string(text) : terminal::render(text);
  std::vector<std::string> steps;
  if (rendered != text) steps.emplace_back(kRenderId);
  InputFormat format = pinned.value_or(is_json ? InputFormat::Json : detect_content_format(rendered));
  // A result pinned as JSON that is no JSON is compressed as the text it is.
  if (is_json_format(format) && !is_json && !json::parse(rendered)) format = InputFormat::PlainText;
  outcome.format = format;

  redaction::Redacted redacted = redaction::redact(rendered);
  cut_source = redacted.text;
  if (redacted.replacements > 0) steps.emplace_back(kRedactionId);
  const std::vector<std::string> before_folds = steps;
  std::string folded = folded_text(redacted.text, format, steps);
  // Every step after rendering is exact; a fold that would not decode back is
  // never sent.
  if (folded != redacted.text && !decodes_back(folded, redacted.text, format)) {
    folded = redacted.text;
    steps = before_folds;
  }

  // The pipeline runs only when the profile leaves it a transform for the
  // format (text under the readable profile has none): each run counts the
  // text several times.
  const CompressionPolicy policy = policy_for(options);
  Result<CompressionOutput> compressed = fail(ZanthorixError::internal("not run"));
  const bool run_pipeline = !pipeline_for(policy.preset, policy.task_scope, policy.enabled, policy.disabled,
                                          policy.allow_experimental, format)
                                 .empty();
  if (run_pipeline) compressed = compress_with_estimator(CompressionInput{folded, format}, policy, estimator);
  const bool usable =
      compressed && compressed->payload != folded && decodes_back(compressed->payload, redacted.text, format);
  const bool refused = compressed && compressed->payload != folded && !usable;
  std::string candidate = usable ? std::move(compressed->payload) : std::move(folded);
  if (usable) {
    for (const TransformReport& t : compressed->report.transforms)
      if (t.status == TransformStatus::Applied && t.id != kRedactionId) steps.push_back(t.id);
  }
  // Redaction alone keeps the status that says so.
  const bool only_redacted = candidate == redacted.text && rendered == text;
  if (candidate != text && !only_redacted) {
    std::string replacement = literal_of(candidate);
    const std::uint64_t tokens_after = estimator.count_bytes(replacement);
    if (tokens_after < outcome.tokens_before) {
      outcome.tokens_after = tokens_after;
      outcome.replacement = std::move(replacement);
      outcome.transforms = std::move(steps);
      outcome.status = "compressed";
      return outcome;
    }
  }
  outcome.reason = run_pipeline && !compressed ? "pipeline_error" : refused ? "round_trip_failed" : "no_saving";
  if (redacted.replacements > 0) adopt_redaction(outcome, redacted.text, before_folds, estimator);
  else outcome.status = "unchanged";
  return outcome;
}

}  // namespace

ResultOutcome compress_tool_result(std::string_view text, std::string_view literal, std::optional<InputFormat> pinned,
                                   const RequestOptions& options, const TokenEstimator& estimator) {
  std::string cut_source;
  ResultOutcome outcome = lossless_outcome(text, literal, pinned, options, estimator, cut_source);
  if (options.max_result_tokens && outcome.tokens_after > *options.max_result_tokens)
    cut_to_ceiling(outcome, text, cut_source, options, estimator);
  return outcome;
}

}  // namespace zx::request
