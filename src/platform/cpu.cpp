// The processor's features, from the compiler's probes of the CPUID
// instruction on x86-64 and from the system's capability bits on 64-bit ARM
// Linux. Shared by both systems: the x86-64 probes make no system call.
#include "platform/cpu.h"

#if defined(__aarch64__) && defined(__linux__)
#include <sys/auxv.h>
#endif

namespace {

CpuFeatures probe() {
  CpuFeatures f;
#if defined(__x86_64__)
  __builtin_cpu_init();
  f.avx2_bmi2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") &&
                __builtin_cpu_supports("ssse3");
  f.carryless = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  f.carryless_wide = f.carryless && __builtin_cpu_supports("avx512f") &&
                     __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
                     __builtin_cpu_supports("vpclmulqdq");
#endif
#if defined(__aarch64__) && defined(__linux__)
  f.arm_crc32 = (getauxval(AT_HWCAP) & HWCAP_CRC32) != 0;
#endif
  return f;
}

} // namespace

const CpuFeatures &cpu_features() {
  static const CpuFeatures features = probe();
  return features;
}
