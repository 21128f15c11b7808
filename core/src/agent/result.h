// One tool result: what its content is, and its lossless compression with
// the pipeline, proven by decoding before it is adopted.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "agent/memo.h"
#include "zanthorix/input.h"
#include "zanthorix/token_estimator.h"

namespace zx::agent {

// "json" when the trimmed text parses as an object or an array, "git_diff"
// for a unified diff, otherwise "plain_text".
InputFormat detect_content_format(std::string_view text);

// A unified diff: a "diff --git" line, or a "--- " line followed by a
// "+++ " line and then a hunk header.
bool looks_like_unified_diff(std::string_view text);

// The outcome of the tool result `text`, found in the body as the string
// literal `literal`. Secret redaction always runs; the pipeline's output is
// taken only when it saves tokens in the body and decodes back to the
// redacted text (an equal JSON value for JSON, the exact text otherwise).
ResultOutcome compress_tool_result(std::string_view text, std::string_view literal,
                                   std::optional<InputFormat> pinned, Preset preset, std::uint64_t min_tokens,
                                   const TokenEstimator& estimator);

}  // namespace zx::agent
