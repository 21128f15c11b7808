// Decoding any bytes in every mode ends in a value or an error, never a
// fault; and what decodes as TOON encodes back to TOON that decodes the same.
#include <string>

#include "fuzz_main.h"
#include "zanthorix/codec.h"

std::vector<std::string_view> fuzz_words() {
  return {"[2]:", "[3]{a,b}:",    "[2\t]",         "[1|]{x|y}:",   "\n  ",         "\n    - ", "- ",   ": ",
          ",",    "\"",           "\\u0041",       "\\n",          "true",         "false",    "null", "-0",
          "1e5",  "0.5",          "1.0",           "{\"",          "\"}",          "[",        "]",    "{",
          "}",    "\"$zx_dict\"", "\"$zx_table\"", "#zx:log-fold", "\xE2\x80\xA8", "\xC2\xA0", "a.b"};
}

void fuzz_one(std::string_view data) {
  for (zx::DecodeMode mode : {zx::DecodeMode::Auto, zx::DecodeMode::Json, zx::DecodeMode::Toon, zx::DecodeMode::Text}) {
    auto decoded = zx::decode(data, mode);
    if (!decoded || mode != zx::DecodeMode::Toon) continue;
    // A TOON text decodes to compact JSON; its TOON form decodes to it again,
    // unless the verification refuses it (integral floats).
    auto again = zx::encode_toon(*decoded);
    if (!again) continue;
    auto back = zx::decode(*again, zx::DecodeMode::Toon);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(*back == *decoded);
  }
}
