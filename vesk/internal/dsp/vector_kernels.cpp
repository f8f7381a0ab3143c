#include "vesk/internal/dsp/vector_kernels.hpp"

#include <atomic>

namespace vesk::dsp::detail {

namespace {
std::atomic<bool> preferVector{true};
}  // namespace

void PreferVectorKernels(bool on) { preferVector.store(on, std::memory_order_relaxed); }

bool UseVectorKernels() {
#if defined(__x86_64__)
  static const bool have = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return have && preferVector.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

}  // namespace vesk::dsp::detail
