// The output codec. Encoding writes TOON and proves it by reading it back;
// decoding undoes every encoded form the module produces: TOON, dictionary
// envelopes and folded tables inside JSON, folded logs, and the run and table
// notes of the request path.
#include "zanthorix/codec.h"

#include <string>
#include <string_view>

#include "zanthorix/json.h"
#include "zanthorix/text.h"
#include "zanthorix/toon.h"
#include "zanthorix/transforms/json_dict.h"
#include "zanthorix/transforms/json_fold.h"
#include "zanthorix/transforms/line_runs.h"
#include "zanthorix/transforms/log_fold.h"
#include "zanthorix/transforms/table_columns.h"

namespace zx {
namespace {

// The first line of a folded log, line feed included.
bool starts_with_log_fold_marker(std::string_view text) {
  return text.size() > log_fold::kMarkerLine.size() && text.starts_with(log_fold::kMarkerLine) &&
         text[log_fold::kMarkerLine.size()] == '\n';
}

// A folded log first (its templates may hold notes), then the notes of the
// request path: runs of lines, then the table rows they may have repeated.
Result<std::string> decode_text(std::string_view text) {
  std::string unfolded = log_fold::unfold_log(text);
  return table_columns::unfold_columns(line_runs::unfold_runs(unfolded));
}

bool has_notes(std::string_view text) { return table_columns::unfold_columns(line_runs::unfold_runs(text)) != text; }

Result<std::string> decode_toon(std::string_view text) {
  auto value = toon::read(text);
  if (!value) return fail(ZanthorixError::invalid_input("invalid TOON: " + value.error().to_string()));
  // The compact writer cannot fail on a value the reader built, so
  // "failed to serialize decoded TOON" has no path here.
  return decode_json(json::write_compact(*value));
}

}  // namespace

Result<std::string> encode_toon(std::string_view json_text) {
  auto value = json::parse(json_text);
  if (!value) {
    return fail(ZanthorixError::invalid_input("invalid JSON for TOON encoding: " + value.error().to_string()));
  }
  // TOON usually comes out no longer than its JSON, but indentation can
  // make it half as long again for small nested arrays; room for that
  // spares a copy of the text as it grows.
  auto text = toon::write(*value, json_text.size() + json_text.size() / 2 + 64);
  if (!text) return fail(ZanthorixError::internal("TOON encoding failed: " + text.error().to_string()));
  // The quick check settles the usual case; only a text that does not read
  // back equal is read again in full, to tell an error from a difference.
  if (!toon::reads_back_as(*text, *value)) {
    auto back = toon::read(*text);
    if (!back) return fail(ZanthorixError::internal("TOON verification failed: " + back.error().to_string()));
    if (!(*back == *value)) return fail(ZanthorixError::internal("TOON round-trip verification mismatch"));
  }
  return std::move(*text);
}

Result<std::string> decode_json(std::string_view json_text) {
  if (json_text.empty()) return std::string();
  auto undicted = json_dict::undict_json(json_text);
  if (!undicted)
    return fail(ZanthorixError::invalid_input("invalid Zanthorix JSON frame: " + undicted.error().to_string()));
  auto unfolded = json_fold::unfold_json(*undicted);
  if (!unfolded)
    return fail(ZanthorixError::invalid_input("invalid Zanthorix JSON frame: " + unfolded.error().to_string()));
  return std::move(*unfolded);
}

Result<std::string> decode(std::string_view payload, DecodeMode mode) {
  switch (mode) {
    case DecodeMode::Json: return decode_json(payload);
    case DecodeMode::Toon:
      if (auto ok = validate_utf8(payload); !ok) {
        return fail(ZanthorixError::invalid_input("TOON is not valid UTF-8: " + ok.error().to_string()));
      }
      return decode_toon(payload);
    case DecodeMode::Text:
      if (auto ok = validate_utf8(payload); !ok) {
        return fail(ZanthorixError::invalid_input("text is not valid UTF-8: " + ok.error().to_string()));
      }
      return decode_text(payload);
    case DecodeMode::Auto: break;
  }
  if (auto ok = validate_utf8(payload); !ok) {
    return fail(ZanthorixError::invalid_input("encoded input is not valid UTF-8: " + ok.error().to_string()));
  }
  if (starts_with_log_fold_marker(payload)) return decode_text(payload);
  // Both readers always run, so that a payload both accept is refused rather
  // than silently taken one way.
  bool is_json = json::parse(payload).has_value();
  bool is_toon = toon::read(payload).has_value();
  if (is_json && is_toon) {
    return fail(ZanthorixError::invalid_input("encoded input is ambiguous; pass --from json or --from toon"));
  }
  if (is_json) return decode_json(payload);
  if (is_toon) return decode_toon(payload);
  if (has_notes(payload)) return decode_text(payload);
  return fail(ZanthorixError::invalid_input("cannot detect encoded input; pass --from json, toon, or text"));
}

}  // namespace zx
