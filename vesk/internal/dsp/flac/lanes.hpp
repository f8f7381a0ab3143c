#pragma once
// The encoder's integer kernels run on vectors of W 32-bit lanes: four on baseline x86-64 and
// eight where the processor has AVX2, chosen at run time (each kernel is compiled once per lane
// width, the wide one with the AVX2 target). Integer arithmetic: every width gives the same
// values. Thread-safe.

#include <cstdint>

namespace vesk::dsp::flac {

// A vector size that depends on a template argument is not accepted, hence the specialisations.
template <int W>
struct Lanes32;
template <>
struct Lanes32<4> {
  using I = int32_t __attribute__((vector_size(16)));
  using U = uint32_t __attribute__((vector_size(16)));
};
template <>
struct Lanes32<8> {
  using I = int32_t __attribute__((vector_size(32)));
  using U = uint32_t __attribute__((vector_size(32)));
};

inline bool HasAvx2() {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
#else
  return false;
#endif
}

}  // namespace vesk::dsp::flac
