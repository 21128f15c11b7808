// The outcome of a call: "compressed", or "passthrough" when the payload came
// out byte for byte as it went in.
#pragma once

#include <cstdint>
#include <string_view>

namespace zx {

enum class Status : std::uint8_t { Compressed, Passthrough };

std::string_view name_of(Status s);

}  // namespace zx
