// Where the tool results of a chat request are: one site per string that
// holds tool output, and one per tool result that holds no text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "request/spans.h"
#include "zanthorix/errors.h"
#include "zanthorix/request.h"

namespace zx::request {

struct ToolResultSite {
  std::string path;                // JSON pointer of the value in the body
  std::string tool_name;           // empty when the call id names no known call
  const SpanNode* node = nullptr;  // the string to compress, or the value left alone
  std::string skip_reason;         // empty for a text site
};

// The API a body's shape shows; InvalidInput when it is no chat request.
Result<RequestApi> detect_api(const SpanNode& root, std::string_view body);

// Every tool result of the body, in body order. InvalidInput, naming the API
// and what is missing, when the body is not a request of that API.
Result<std::vector<ToolResultSite>> find_tool_results(const SpanNode& root, std::string_view body, RequestApi api);

}  // namespace zx::request
