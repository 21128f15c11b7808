// One tool result: what its content is, and its lossless compression with
// the pipeline, proven by decoding before it is adopted.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "request/memo.h"
#include "zanthorix/input.h"
#include "zanthorix/request.h"
#include "zanthorix/token_estimator.h"

namespace zx::request {

// True when the trimmed text parses as a JSON object or array.
bool looks_like_json(std::string_view text);

// "json" when the trimmed text parses as an object or an array, "git_diff"
// for a unified diff, otherwise "plain_text".
InputFormat detect_content_format(std::string_view text);

// The outcome of the tool result `text`, found in the body as the string
// literal `literal`. A text that is no JSON is rendered as a terminal shows it
// and its format detected on the rendering; secret redaction always runs;
// then the profile's steps. The new text is taken only when it saves tokens in
// the body and decodes back to the rendered, redacted text (an equal JSON
// value for JSON, the exact text otherwise).
ResultOutcome compress_tool_result(std::string_view text, std::string_view literal, std::optional<InputFormat> pinned,
                                   const RequestOptions& options, const TokenEstimator& estimator);

}  // namespace zx::request
