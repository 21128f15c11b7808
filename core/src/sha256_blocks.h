// The SHA-256 block functions behind zx::Sha256, for the hasher itself and
// for the tests and benchmarks that compare them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zanthorix/sha256.h"

namespace zx::sha256_blocks {

// Plain C++, any processor.
void portable(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks);

// Whether the processor has the x86 SHA extensions (with SSSE3 and SSE4.1).
bool hardware_available();
// Built on the SHA extensions; only call it when hardware_available().
void hardware(std::uint32_t* state, const std::uint8_t* data, std::size_t blocks);

// The function every default-constructed Sha256 uses: the hardware one when
// available, unless cpu::force_portable() asked for the portable code.
BlockFunction chosen();

}  // namespace zx::sha256_blocks
