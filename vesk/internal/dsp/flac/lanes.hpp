#pragma once
// The encoder's integer kernels run on vectors of W 32-bit lanes: four on baseline x86-64 and
// eight where the processor has AVX2, chosen at run time (each kernel is compiled once per lane
// width, the wide one with the AVX2 target) through the signal library's one switch between
// plain and vector forms, which tests turn off to check the four-lane forms on an AVX2
// machine. Integer arithmetic: every width gives the same values. Thread-safe.

#include <cstdint>

#include "vesk/internal/dsp/vector_kernels.hpp"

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

// Eight lanes (and the AVX forms of the floating-point kernels) where the processor has them
// and the vector forms are preferred.
inline bool WideLanes() { return detail::UseVectorKernels(); }

}  // namespace vesk::dsp::flac
