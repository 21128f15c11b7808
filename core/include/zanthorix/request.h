// Request compression: the tool results inside an agent's chat request, each
// rendered as a terminal shows it, then compressed losslessly under the format
// its rendered content shows, spliced back into the original body text.
//
// Rendering drops what a terminal would not show (escape sequences, progress
// frames overwritten by a carriage return); everything after it is exact:
// decoding a new tool result gives back the rendered text.
//
// Only tool-result strings change. Everything else in the body (instructions,
// user and assistant messages, tool definitions, key order, spacing, number
// spellings) stays byte for byte, because the new strings are spliced into the
// original text instead of re-serializing the body. The same tool result always
// becomes the same bytes, so a transcript re-sent on the next turn keeps an
// identical prefix and the provider's prompt cache keeps hitting.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zanthorix/errors.h"
#include "zanthorix/input.h"

namespace zx {

// The chat APIs whose requests carry tool results.
enum class RequestApi : std::uint8_t {
  Auto,             // picked from the body's shape
  OpenaiChat,       // messages[*] with role "tool"
  OpenaiResponses,  // input[*] items of type "function_call_output"
  Anthropic,        // messages[*].content[*] blocks of type "tool_result"
};

// "auto", "openai_chat", "openai_responses", "anthropic".
std::string_view name_of(RequestApi api);
// Exact lower_snake_case name; a Config error listing the valid names.
Result<RequestApi> resolve_request_api(std::string_view name);

// What the tool results may become. Both render text as a terminal shows it
// and fold runs of identical lines and aligned table columns.
enum class RequestProfile : std::uint8_t {
  // Every fact stays readable where it stands: JSON minified and its records
  // folded into rows in place; no indirection the model has to resolve.
  Readable,
  // Adds what needs indirection: the JSON value dictionary and log field
  // folding (templates with numbered placeholders).
  Dense,
};

// "readable", "dense".
std::string_view name_of(RequestProfile profile);
// Exact lower_snake_case name; a Config error listing the valid names.
Result<RequestProfile> resolve_request_profile(std::string_view name);

struct RequestOptions {
  RequestApi api = RequestApi::Auto;
  RequestProfile profile = RequestProfile::Readable;
  Preset preset = Preset::Balanced;
  // A tool result under this many tokens is left alone.
  std::uint64_t min_tokens = 64;
  // Pins the format of a tool's results by the tool's (function) name, found
  // through the tool call id. Only Json, PlainText, CommandOutput and GitDiff.
  std::map<std::string, InputFormat, std::less<>> formats;
  // The ceiling of one tool result: a result with more tokens after lossless
  // compression is cut to fit, and what the cut omits goes to the store,
  // where zanthorix_recall finds it. Off when absent.
  std::optional<std::uint64_t> max_result_tokens;
  // The store of omitted parts (a directory or a store URL; the default
  // store when absent) and its namespace. Given a store, the raw original of
  // each cut result is kept there too.
  std::optional<std::string> retrieval_store;
  std::string retrieval_namespace = "default";
  // At least a day. A process that cuts the same result again a day later
  // stores its parts again, which renews them.
  std::uint64_t recall_ttl_seconds = 604800;
};

// How one tool result was cut to the ceiling.
struct ResultReduction {
  std::uint64_t tokens_before = 0;  // after lossless compression, before the cut
  std::uint64_t tokens_after = 0;
  std::string unit;  // "lines" or "elements"
  std::uint64_t kept = 0;
  std::uint64_t omitted = 0;
  std::vector<std::string> recall_ids;  // one per omitted stretch, in order
  std::string original_id;              // the raw original's, when a store was given
};

// The account of one tool result.
struct ToolResultAccount {
  std::string path;                   // JSON pointer of the replaced string in the body, e.g. "/messages/3/content"
  std::string tool_name;              // empty when the call id names no known tool call
  std::optional<InputFormat> format;  // detected or pinned; absent when skipped before detection
  std::uint64_t tokens_before = 0;
  std::uint64_t tokens_after = 0;
  // Ids of the steps applied, in order: "terminal_render", "secret_redaction",
  // "table_columns", "line_runs", then the pipeline's transforms; a cut
  // result has "terminal_render" and "secret_redaction" (when they applied)
  // and "result_cut".
  std::vector<std::string> transforms;
  // "compressed", "reduced" (cut to max_result_tokens), "unchanged"
  // (nothing saved), "redacted" (only secrets replaced, where compression
  // saved nothing or the result is small) or "skipped". A result over the
  // ceiling whose omitted parts could not be stored stays whole, with the
  // reason "store_failed".
  std::string status;
  std::string reason;  // why skipped or unchanged: "below_min_tokens", "not_text", ...
  // Present when the result was cut to max_result_tokens (status "reduced").
  std::optional<ResultReduction> reduction;
};

struct RequestResult {
  std::string body;                         // the new request body
  RequestApi api = RequestApi::OpenaiChat;  // the API used (resolved when Auto)
  std::uint64_t tokens_before = 0;          // exact o200k_base count of the whole body
  std::uint64_t tokens_after = 0;
  std::vector<ToolResultAccount> tool_results;  // in body order
};

// InvalidInput for a body that is not JSON or not a request of the API (the
// message names the API and what is missing); Config for bad options.
Result<RequestResult> compress_request(std::string_view body, const RequestOptions& options);

// The account as compact JSON (the report of compress_request).
std::string request_account_json(const RequestResult& compressed);

}  // namespace zx
