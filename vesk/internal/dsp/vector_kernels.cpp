#include "vesk/internal/dsp/vector_kernels.hpp"

namespace vesk::dsp::detail {

namespace {
bool preferVector = true;  // written only while no block runs
}  // namespace

void PreferVectorKernels(bool on) { preferVector = on; }

bool UseVectorKernels() {
#if defined(__x86_64__)
  static const bool have = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return have && preferVector;
#else
  return false;
#endif
}

}  // namespace vesk::dsp::detail
