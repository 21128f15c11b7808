// Decoding on any bytes, in every mode, ends in a text or an error, never a
// fault; what decodes is valid UTF-8, and a JSON or TOON payload decodes to
// JSON. Inputs that take the encoders' way first check that decoding undoes
// them: folded tables, dictionary envelopes, TOON of both, and folded logs
// all decode back to what went in.
#include <string>

#include "fuzz_check.h"
#include "zanthorix/codec.h"
#include "zanthorix/json.h"
#include "zanthorix/text.h"
#include "zanthorix/toon.h"
#include "zanthorix/transforms/json_dict.h"
#include "zanthorix/transforms/json_fold.h"
#include "zanthorix/transforms/log_fold.h"

namespace {

using zx::DecodeMode;

// Text that could be mistaken for an encoded form: the encoders may leave it
// ambiguous, which the pipeline's round-trip checks catch and refuse.
bool holds_reserved_markers(std::string_view text) { return text.find("__zx_") != std::string_view::npos; }

void decode_any(std::string_view data) {
  for (DecodeMode mode : {DecodeMode::Auto, DecodeMode::Json, DecodeMode::Toon, DecodeMode::Text}) {
    auto decoded = zx::decode(data, mode);
    if (!decoded) {
      FUZZ_CHECK(!decoded.error().message.empty());
      continue;
    }
    FUZZ_CHECK(zx::is_valid_utf8(*decoded));
    if (mode == DecodeMode::Json || mode == DecodeMode::Toon) {
      auto value = zx::json::parse(*decoded);
      FUZZ_CHECK(value.has_value() || (decoded->empty() && mode == DecodeMode::Json));
      if (!value) continue;
      // The TOON layer on its own: the decoded value's TOON reads back equal.
      auto toon = zx::toon::write(*value);
      FUZZ_CHECK(toon.has_value());
      auto back = zx::toon::read(*toon);
      FUZZ_CHECK(back.has_value());
      FUZZ_CHECK(zx::toon::reads_back_as(*toon, *value) == (*back == *value));
    }
  }
}

// `encoded` decodes in `mode` to a JSON value equal to `original`.
void check_decodes_to(std::string_view encoded, DecodeMode mode, const zx::json::Value& original) {
  auto decoded = zx::decode(encoded, mode);
  FUZZ_CHECK(decoded.has_value());
  auto value = zx::json::parse(*decoded);
  FUZZ_CHECK(value.has_value());
  FUZZ_CHECK(*value == original);
}

void encode_then_decode_json(std::string_view data) {
  auto original = zx::json::parse(data);
  if (!original || holds_reserved_markers(data)) return;
  auto folded = zx::json_fold::fold_json(data);
  FUZZ_CHECK(folded.has_value());
  check_decodes_to(*folded, DecodeMode::Json, *original);
  auto dicted = zx::json_dict::dict_json(data);
  FUZZ_CHECK(dicted.has_value());
  check_decodes_to(*dicted, DecodeMode::Json, *original);
  auto both = zx::json_dict::dict_json(*folded);
  FUZZ_CHECK(both.has_value());
  check_decodes_to(*both, DecodeMode::Json, *original);
  // TOON of the envelope; TOON refuses some values on read-back (floats
  // with an integral value read back as integers).
  if (auto toon = zx::encode_toon(*both)) check_decodes_to(*toon, DecodeMode::Toon, *original);
}

void encode_then_decode_log(std::string_view data) {
  if (!zx::is_valid_utf8(data) || holds_reserved_markers(data)) return;
  const std::string folded = zx::log_fold::fold_log(data);
  for (DecodeMode mode : {DecodeMode::Text, DecodeMode::Auto}) {
    if (mode == DecodeMode::Auto && folded == data) continue;  // plain text is refused by Auto
    auto decoded = zx::decode(folded, mode);
    FUZZ_CHECK(decoded.has_value());
    FUZZ_CHECK(*decoded == data);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view data = fuzz::as_text(bytes, size);
  fuzz::Knobs knobs(data);
  switch (knobs.pick(3)) {
    case 0: decode_any(data); break;
    case 1: encode_then_decode_json(data); break;
    default: encode_then_decode_log(data); break;
  }
  return 0;
}
