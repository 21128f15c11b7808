// The output codec: TOON encoding with read-back verification, and decoding
// of every encoded form (TOON, folded tables, dictionary envelopes, folded
// logs) back into plain JSON or text.
#pragma once

#include <string>
#include <string_view>

#include "zanthorix/errors.h"

namespace zx {

enum class DecodeMode { Auto, Json, Toon, Text };

// A JSON text to verified TOON text.
Result<std::string> encode_toon(std::string_view json_text);

// Decoded bytes (UTF-8 text) of an encoded payload.
Result<std::string> decode(std::string_view payload, DecodeMode mode);

// A JSON text with folded tables and dictionary envelopes restored.
Result<std::string> decode_json(std::string_view json_text);

}  // namespace zx
