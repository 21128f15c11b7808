/*
 * Decides once per process whether the AVX-512 paths run, by requiring all five processor features
 * and no disabling environment variable.
 */
#include "tokenizer/cpu.h"

#include <cstdlib>
#include <cstring>

namespace zx::tokenizer {
namespace {

bool avx512_disabled_by_environment() {
  const char* value = std::getenv("ZANTHORIX_DISABLE_AVX512");
  // Unset, empty or "0" leaves AVX-512 on; any other value, such as "1" or "no", turns it off.
  return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

bool detect_avx512() {
#if defined(__x86_64__)
  // These checks include the operating system's support for the registers.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("bmi2");
#else
  return false;
#endif
}

}  // namespace

bool use_avx512() {
  // The static is initialized on the first call only, so changing the variable after that call has
  // no effect.
  static const bool use = detect_avx512() && !avx512_disabled_by_environment();
  return use;
}

}  // namespace zx::tokenizer
