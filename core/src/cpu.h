// Which optional vector instructions run on this processor: decided once per
// process, from what the processor and its operating system support.
//
// Code for one instruction set is built with a target attribute and called
// only where the matching function here says so; the portable code beside it
// gives the same results.
#pragma once

#if defined(__x86_64__)
// Code for processors with AVX2, run only where use_avx2() says so.
#define ZX_TARGET_AVX2 __attribute__((target("avx2")))
// Code for processors with AVX-512, run only where use_avx512() says so.
// Loops the compiler vectorizes stay 256 bits wide: wider ones measured
// slower in the counter. (Clang takes no vector width in the attribute, and
// drops an attribute naming one; it keeps to 256 bits by itself.)
#if defined(__clang__)
#define ZX_TARGET_AVX512 __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,bmi,bmi2")))
#else
#define ZX_TARGET_AVX512 __attribute__((target("avx512f,avx512vl,avx512bw,avx512dq,bmi,bmi2,prefer-vector-width=256")))
#endif
#endif

namespace zx::cpu {

// AVX2: the UTF-8 check's 32-byte blocks.
bool use_avx2();

// AVX-512 (F, VL, BW, DQ) and BMI2: the counter's merge steps.
bool use_avx512();

// Runs the portable code from now on (true), or again what the processor
// offers (false). For tests and test tools, which cover both forms on any
// machine; the results must not depend on it.
void force_portable(bool portable);
// Whether force_portable(true) is in effect.
bool portable_forced();

}  // namespace zx::cpu
