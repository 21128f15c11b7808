// Which optional vector instructions the counter uses on this processor.
#pragma once

namespace zx::tokenizer {

// Whether the AVX-512 versions of the merge steps run: the processor and its
// operating system support AVX-512 (F, VL, BW, DQ) and BMI2, and the
// environment does not set ZANTHORIX_DISABLE_AVX512 to anything but "0",
// which lets tests cover the portable versions on any machine. Decided once
// per process.
bool use_avx512();

}  // namespace zx::tokenizer
