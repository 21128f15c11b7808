// Detection of the optional vector instructions, once per process, and the
// switch that turns them off for tests.
#include "cpu.h"

#include <atomic>

namespace zx::cpu {
namespace {

struct Features {
  bool avx2 = false;
  bool avx512 = false;
};

Features detect() {
  Features f;
#if defined(__x86_64__)
  // These checks include the operating system's support for the registers.
  __builtin_cpu_init();
  f.avx2 = __builtin_cpu_supports("avx2");
  f.avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
             __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("bmi2");
#endif
  return f;
}

const Features& detected() {
  static const Features features = detect();
  return features;
}

// Relaxed: the flag only picks between forms that give the same results.
std::atomic<bool> portable{false};

}  // namespace

bool use_avx2() { return detected().avx2 && !portable.load(std::memory_order_relaxed); }

bool use_avx512() { return detected().avx512 && !portable.load(std::memory_order_relaxed); }

void force_portable(bool on) { portable.store(on, std::memory_order_relaxed); }

bool portable_forced() { return portable.load(std::memory_order_relaxed); }

}  // namespace zx::cpu
