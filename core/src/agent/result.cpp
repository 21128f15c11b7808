/*
 * Turns one tool result into a ResultOutcome. The format is pinned or detected, secrets are
 * redacted first, and the pipeline's output is adopted only when it decodes back to the redacted
 * text and costs fewer tokens than the original. Every token count is taken on a JSON string
 * literal, because that is how the result stands in the body. Whenever redaction replaced
 * anything, each return path carries a replacement: the compressed text, or else the redacted text
 * alone.
 */
#include "agent/result.h"

#include <string>

#include "zanthorix/codec.h"
#include "zanthorix/json.h"
#include "zanthorix/pipeline.h"
#include "zanthorix/transforms/redaction.h"

namespace zx::agent {
namespace {

constexpr std::string_view kRedactionId = "secret_redaction";

// An all-whitespace or empty text gives an empty view. Otherwise the result runs from the first to
// the last non-space byte, so " {a}\n" gives "{a}".
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The quoted and escaped JSON string form of the text, the form whose tokens are compared against
// the body's literal.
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
  // Text formats must reproduce the exact bytes.
  auto decoded = decode(compressed, DecodeMode::Text);
  return decoded && *decoded == expected;
}

// A redacted text stands in the body even when it saves nothing: a secret
// never goes out.
void adopt_redaction(ResultOutcome& outcome, const std::string& redacted, const TokenEstimator& estimator) {
  // The token count can exceed tokens_before here, and any transforms listed earlier are replaced
  // by the redaction id alone.
  std::string literal = literal_of(redacted);
  outcome.tokens_after = estimator.count_bytes(literal);
  outcome.replacement = std::move(literal);
  outcome.transforms = {std::string(kRedactionId)};
  outcome.status = "redacted";
}

}  // namespace

// Only the two lines before the current one are kept, so the "--- ", "+++ ", "@@ -" triple must be
// on three consecutive lines.
bool looks_like_unified_diff(std::string_view text) {
  std::string_view before_previous, previous;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (line.starts_with("diff --git ")) return true;
    if (before_previous.starts_with("--- ") && previous.starts_with("+++ ") && line.starts_with("@@ -")) return true;
    before_previous = previous;
    previous = line;
    start = end + 1;
  }
  return false;
}

InputFormat detect_content_format(std::string_view text) {
  const std::string_view body = trimmed(text);
  // The first-byte test spares a full parse for most non-JSON text. The diff check still sees the
  // untrimmed text.
  if (!body.empty() && (body.front() == '{' || body.front() == '[') && json::parse(body)) return InputFormat::Json;
  if (looks_like_unified_diff(text)) return InputFormat::GitDiff;
  return InputFormat::PlainText;
}

ResultOutcome compress_tool_result(std::string_view text, std::string_view literal,
                                   std::optional<InputFormat> pinned, Preset preset, std::uint64_t min_tokens,
                                   const TokenEstimator& estimator) {
  ResultOutcome outcome;
  outcome.tokens_before = estimator.count_bytes(literal);
  outcome.tokens_after = outcome.tokens_before;
  // value_or evaluates its argument first, so detection runs even when a format is pinned.
  InputFormat format = pinned.value_or(detect_content_format(text));
  // A result pinned as JSON that is no JSON is compressed as the text it is.
  if (is_json_format(format) && !json::parse(text)) format = InputFormat::PlainText;
  outcome.format = format;

  // Redaction runs before the min_tokens check, so even a small result never goes out with its
  // secret.
  redaction::Redacted redacted = redaction::redact(text);
  const bool had_secret = redacted.replacements > 0;
  if (outcome.tokens_before < min_tokens) {
    outcome.reason = "below_min_tokens";
    if (had_secret) adopt_redaction(outcome, redacted.text, estimator);
    else outcome.status = "skipped";
    return outcome;
  }

  CompressionPolicy policy;
  policy.preset = preset;
  auto compressed = compress_with_estimator(CompressionInput{redacted.text, format}, policy, estimator);
  // A payload identical to the redacted text is not usable, even when it decodes back.
  const bool usable = compressed && compressed->payload != redacted.text &&
                      decodes_back(compressed->payload, redacted.text, format);
  if (usable) {
    std::string replacement = literal_of(compressed->payload);
    const std::uint64_t tokens_after = estimator.count_bytes(replacement);
    // Both sides are string literals, so the saving is measured as the body will carry it.
    if (tokens_after < outcome.tokens_before) {
      outcome.tokens_after = tokens_after;
      outcome.replacement = std::move(replacement);
      // The redaction id comes first. The pipeline's own report of that id is skipped, so it is
      // never listed twice.
      if (had_secret) outcome.transforms.emplace_back(kRedactionId);
      for (const TransformReport& t : compressed->report.transforms)
        if (t.status == TransformStatus::Applied && t.id != kRedactionId) outcome.transforms.push_back(t.id);
      outcome.status = "compressed";
      return outcome;
    }
  }
  // pipeline_error when compression failed. round_trip_failed when it changed the text but did not
  // decode back. no_saving when the output was unchanged or gave no fewer tokens.
  outcome.reason = !compressed ? "pipeline_error"
                   : compressed->payload != redacted.text && !usable ? "round_trip_failed"
                                                                     : "no_saving";
  if (had_secret) adopt_redaction(outcome, redacted.text, estimator);
  else outcome.status = "unchanged";
  return outcome;
}

}  // namespace zx::agent
