// What the processor offers beyond its base instruction set, probed once:
// the decoder and the CRC take faster ways where it has them.
#pragma once

struct CpuFeatures {
  // x86-64: 32-byte integer words, bit-field instructions and byte
  // shuffles (AVX2, BMI2, SSSE3).
  bool avx2_bmi2 = false;
  // x86-64: carry-less multiplication of 16-byte registers (PCLMULQDQ,
  // SSE4.1).
  bool carryless = false;
  // x86-64: the same on 64-byte registers (AVX-512 F, BW, VL and
  // VPCLMULQDQ), with the 16-byte kind.
  bool carryless_wide = false;
  // 64-bit ARM: the CRC32 instructions.
  bool arm_crc32 = false;
};

// The features of this processor (probed on the first call; safe from any
// thread).
const CpuFeatures &cpu_features();
