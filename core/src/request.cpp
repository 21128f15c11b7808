// Request compression: finds the tool results of a chat request, compresses
// each one (or looks its outcome up in the memo) and splices the new string
// literals into the original body.
#include "zanthorix/request.h"

#include <algorithm>

#include "request/counts.h"
#include "request/memo.h"
#include "request/result.h"
#include "request/sites.h"
#include "request/spans.h"
#include "zanthorix/json.h"
#include "zanthorix/report.h"
#include "zanthorix/retrieval.h"
#include "zanthorix/sha256.h"
#include "zanthorix/token_estimator.h"

namespace zx {
namespace {

// Age in seconds after which a memoized outcome that holds a reduction is made again instead of
// reused.
constexpr std::uint64_t kRestoreAfter = 86400;

// The only formats that options.formats may pin to a tool; validate rejects any other.
bool pinnable(InputFormat f) {
  return f == InputFormat::Json || f == InputFormat::PlainText || f == InputFormat::CommandOutput ||
         f == InputFormat::GitDiff;
}

// Checks the options before any parsing and returns the first failure found. An unset
// max_result_tokens passes the ceiling check.
Result<void> validate(const RequestOptions& options) {
  if (options.max_result_tokens && *options.max_result_tokens < 64)
    return fail(ZanthorixError::config("max_result_tokens must be at least 64; got " +
                                       std::to_string(*options.max_result_tokens)));
  // This floor equals kRestoreAfter. A reduced outcome is reused for less than a day, so the parts
  // it names are still within their time-to-live whenever it is reused.
  if (options.recall_ttl_seconds < 86400)
    return fail(ZanthorixError::config("the recall time-to-live must be at least a day (86400 seconds)"));
  if (!is_valid_namespace(options.retrieval_namespace))
    return fail(ZanthorixError::invalid_input("invalid retrieval namespace: \"" + options.retrieval_namespace + "\""));
  for (const auto& [tool, format] : options.formats) {
    if (!pinnable(format))
      return fail(ZanthorixError::config("format of tool \"" + tool +
                                         "\" must be one of json, plain_text, "
                                         "command_output, git_diff; got " +
                                         std::string(name_of(format))));
  }
  return {};
}

// A site with no tool name is never pinned, even if options.formats has an entry under the empty
// string. Otherwise this returns the tool's entry, or nullopt so the format is detected.
std::optional<InputFormat> pinned_format(const RequestOptions& options, const std::string& tool_name) {
  if (tool_name.empty()) return std::nullopt;
  auto it = options.formats.find(tool_name);
  if (it == options.formats.end()) return std::nullopt;
  return it->second;
}

// Everything the outcome depends on besides the literal: the same key always
// names the same outcome.
std::string memo_key(std::string_view literal, std::optional<InputFormat> pinned, const RequestOptions& options,
                     const TokenEstimator& estimator) {
  // Hashes a prefix of newline-ended settings followed by the literal. The ceiling, store,
  // namespace and time-to-live lines are added only when a ceiling is set, because only then does
  // a cut, and so the store, come into play.
  Sha256 hash;
  std::string prefix = "zx-tool-result-2\n";
  prefix += name_of(options.profile);
  prefix += '\n';
  prefix += name_of(options.preset);
  prefix += '\n';
  prefix += std::to_string(options.min_tokens);
  prefix += '\n';
  prefix += pinned ? name_of(*pinned) : "detect";
  prefix += '\n';
  prefix += estimator.info().backend;
  prefix += '\n';
  if (options.max_result_tokens) {
    prefix += "ceiling " + std::to_string(*options.max_result_tokens) + '\n';
    // An unset store still adds a line, written as "(default store)".
    prefix += options.retrieval_store.value_or("(default store)");
    prefix += '\n';
    prefix += options.retrieval_namespace;
    prefix += '\n';
    prefix += std::to_string(options.recall_ttl_seconds);
    prefix += '\n';
  }
  hash.update(prefix);
  hash.update(literal);
  const auto digest = hash.digest();
  // The key is the raw SHA-256 digest bytes rather than hex text.
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// Keys the memo by the literal's raw bytes as they appear in the body, so two literals that decode
// to the same text but are escaped differently get separate entries. On a miss it compresses the
// decoded string value.
std::shared_ptr<const request::ResultOutcome> outcome_of(std::string_view body, const request::ToolResultSite& site,
                                                         const RequestOptions& options,
                                                         const TokenEstimator& estimator) {
  const std::string_view literal = site.node->bytes(body);
  const std::optional<InputFormat> pinned = pinned_format(options, site.tool_name);
  const std::string key = memo_key(literal, pinned, options, estimator);
  request::OutcomeMemo& memo = request::shared_outcome_memo();
  // A cut outcome names parts in the store: once they are a day old it is
  // made again, which stores them again and so keeps its ids alive.
  if (auto known = memo.find(key); known && (!known->reduction || unix_now() < known->made_at_unix + kRestoreAfter))
    return known;
  // Reached on a miss, or for a reduced outcome that is too old: one made at t=1000 is reused
  // until t=87399 and made again at 87400.
  request::ResultOutcome made =
      request::compress_tool_result(request::string_value(*site.node, body), literal, pinned, options, estimator);
  // The timestamp read by the age check above.
  made.made_at_unix = unix_now();
  // Shared and const, so the memo and the caller's outcomes vector hold the same object; a
  // Splice's replacement view points into it.
  auto outcome = std::make_shared<const request::ResultOutcome>(std::move(made));
  // A failed store may succeed on the next turn.
  if (outcome->reason != "store_failed") memo.insert(key, outcome);
  return outcome;
}

// A null outcome marks a site that find_tool_results skipped; its account keeps the site's skip
// reason and zero token counts.
ToolResultAccount account_of(const request::ToolResultSite& site, const request::ResultOutcome* outcome) {
  ToolResultAccount account;
  account.path = site.path;
  account.tool_name = site.tool_name;
  if (outcome == nullptr) {
    account.status = "skipped";
    account.reason = site.skip_reason;
    return account;
  }
  account.format = outcome->format;
  account.tokens_before = outcome->tokens_before;
  account.tokens_after = outcome->tokens_after;
  account.transforms = outcome->transforms;
  account.status = outcome->status;
  account.reason = outcome->reason;
  account.reduction = outcome->reduction;
  return account;
}

// Keys come out in a fixed order. An empty original_id, which happens when no store was named, is
// written as null.
json::Value reduction_json(const ResultReduction& r) {
  json::Object out;
  out.append_unique("tokens_before", json::Value(r.tokens_before));
  out.append_unique("tokens_after", json::Value(r.tokens_after));
  out.append_unique("unit", json::Value(r.unit));
  out.append_unique("kept", json::Value(r.kept));
  out.append_unique("omitted", json::Value(r.omitted));
  json::Array ids;
  for (const std::string& id : r.recall_ids) ids.emplace_back(id);
  out.append_unique("recall_ids", json::Value(std::move(ids)));
  out.append_unique("original_id", r.original_id.empty() ? json::Value() : json::Value(r.original_id));
  return json::Value(std::move(out));
}

// Replaces the half-open byte range [begin, end) of the body; the view stays valid only while its
// outcome is held.
struct Splice {
  std::size_t begin, end;
  std::string_view replacement;
};

// Expects splices sorted by begin and not overlapping. It copies each gap, then the replacement,
// then the tail: for a 10-byte body and {2, 5, "Z"}, that is bytes 0–1, then "Z", then bytes 5–9.
std::string spliced(std::string_view body, const std::vector<Splice>& splices) {
  std::string out;
  out.reserve(body.size());
  std::size_t at = 0;
  for (const Splice& s : splices) {
    out.append(body.substr(at, s.begin - at));
    out.append(s.replacement);
    at = s.end;
  }
  out.append(body.substr(at));
  return out;
}

}  // namespace

std::string_view name_of(RequestApi api) {
  switch (api) {
    case RequestApi::Auto: return "auto";
    case RequestApi::OpenaiChat: return "openai_chat";
    case RequestApi::OpenaiResponses: return "openai_responses";
    case RequestApi::Anthropic: return "anthropic";
  }
  // Reached only for a value outside the listed enumerators.
  return "auto";
}

// Takes only an exact, case-sensitive match of a name_of spelling.
Result<RequestApi> resolve_request_api(std::string_view name) {
  for (RequestApi api : {RequestApi::Auto, RequestApi::OpenaiChat, RequestApi::OpenaiResponses, RequestApi::Anthropic})
    if (name == name_of(api)) return api;
  return fail(ZanthorixError::config("unknown request API: \"" + std::string(name) +
                                     "\" (expected auto, openai_chat, openai_responses or anthropic)"));
}

// Every profile other than Dense is named "readable".
std::string_view name_of(RequestProfile profile) { return profile == RequestProfile::Dense ? "dense" : "readable"; }

Result<RequestProfile> resolve_request_profile(std::string_view name) {
  for (RequestProfile profile : {RequestProfile::Readable, RequestProfile::Dense})
    if (name == name_of(profile)) return profile;
  return fail(
      ZanthorixError::config("unknown request profile: \"" + std::string(name) + "\" (expected readable or dense)"));
}

// Validates the options, checks that the body is JSON, scans its spans and settles the API, either
// detected or as given. It then accounts for and splices every tool-result site and counts tokens
// before and after. With no splices, the body is returned byte for byte.
Result<RequestResult> compress_request(std::string_view body, const RequestOptions& options) {
  if (auto valid = validate(options); !valid) return fail(std::move(valid.error()));
  const std::string api_label = options.api == RequestApi::Auto ? "a chat" : "an " + std::string(name_of(options.api));
  // The parsed value is only a check and is discarded; the spans come from scan_spans on the same
  // body.
  if (auto parsed = json::parse(body); !parsed)
    return fail(ZanthorixError::invalid_input("not " + api_label + " request: the body is not JSON (" +
                                              parsed.error().to_string() + ")"));
  const request::SpanNode root = request::scan_spans(body);

  RequestResult compressed;
  if (options.api == RequestApi::Auto) {
    auto api = request::detect_api(root, body);
    if (!api) return fail(std::move(api.error()));
    compressed.api = *api;
  } else {
    compressed.api = options.api;
  }
  auto sites = request::find_tool_results(root, body, compressed.api);
  if (!sites) return fail(std::move(sites.error()));

  const TokenEstimator& estimator = shared_estimator();
  std::vector<std::shared_ptr<const request::ResultOutcome>> outcomes;  // keeps the replacements alive
  std::vector<Splice> splices;
  // Skipped sites still get an account, so tool_results has one entry per site, in the order the
  // sites were found.
  for (const request::ToolResultSite& site : *sites) {
    if (!site.skip_reason.empty()) {
      compressed.tool_results.push_back(account_of(site, nullptr));
      continue;
    }
    auto outcome = outcome_of(body, site, options, estimator);
    compressed.tool_results.push_back(account_of(site, outcome.get()));
    // An outcome with no replacement leaves its literal untouched but is still reported.
    if (outcome->replacement) splices.push_back({site.node->begin, site.node->end, *outcome->replacement});
    outcomes.push_back(std::move(outcome));
  }
  // spliced needs ascending begin offsets.
  std::ranges::sort(splices, {}, &Splice::begin);

  request::CountMemo& counts = request::shared_count_memo();
  // Chunks repeated from earlier turns are found in the count memo instead of being counted again.
  compressed.tokens_before = request::count_by_chunks(body, estimator, counts);
  // Without splices, the second count is skipped and tokens_after equals tokens_before.
  if (splices.empty()) {
    compressed.body = std::string(body);
    compressed.tokens_after = compressed.tokens_before;
  } else {
    compressed.body = spliced(body, splices);
    compressed.tokens_after = request::count_by_chunks(compressed.body, estimator, counts);
  }
  return compressed;
}

// Empty tool names and reasons and a missing format are written as null; the reduction key appears
// only when a reduction exists.
std::string request_account_json(const RequestResult& compressed) {
  json::Object root;
  root.append_unique("api", json::Value(std::string(name_of(compressed.api))));
  root.append_unique("tokens_before", json::Value(compressed.tokens_before));
  root.append_unique("tokens_after", json::Value(compressed.tokens_after));
  root.append_unique("saved_tokens", json::Value(saved(compressed.tokens_before, compressed.tokens_after)));
  root.append_unique("savings_ratio", json::Value(savings_ratio(compressed.tokens_before, compressed.tokens_after)));
  json::Array results;
  for (const ToolResultAccount& r : compressed.tool_results) {
    json::Object item;
    item.append_unique("path", json::Value(r.path));
    item.append_unique("tool_name", r.tool_name.empty() ? json::Value() : json::Value(r.tool_name));
    item.append_unique("format", r.format ? json::Value(std::string(name_of(*r.format))) : json::Value());
    item.append_unique("tokens_before", json::Value(r.tokens_before));
    item.append_unique("tokens_after", json::Value(r.tokens_after));
    json::Array transforms;
    for (const std::string& t : r.transforms) transforms.emplace_back(t);
    item.append_unique("transforms", json::Value(std::move(transforms)));
    item.append_unique("status", json::Value(r.status));
    item.append_unique("reason", r.reason.empty() ? json::Value() : json::Value(r.reason));
    if (r.reduction) item.append_unique("reduction", reduction_json(*r.reduction));
    results.emplace_back(std::move(item));
  }
  root.append_unique("tool_results", json::Value(std::move(results)));
  return json::write_compact(json::Value(std::move(root)));
}

}  // namespace zx
