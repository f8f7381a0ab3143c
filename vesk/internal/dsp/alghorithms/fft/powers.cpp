/*
 * Turns complex transform bins into scaled squared magnitudes with a floor added, swapping the two
 * halves on the way out. Each half is a separate run through either the vector loop or the plain
 * one, picked at run time. The vector loop hands its leftover bins to the plain loop, so a change
 * to the arithmetic of one has to be made in the other to keep their results equal.
 */
#include "vesk/internal/dsp/alghorithms/fft/powers.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/error.hpp"
#include "common/format.hpp"
#include "vesk/internal/dsp/vector_kernels.hpp"

namespace vesk::dsp::alghorithms::fft {
namespace {

void powersPlain(const std::complex<float>* x, size_t n, double scale, double floor, double* out,
                 size_t from) {
  for (size_t i = from; i < n; ++i) {
    const double re = x[i].real() * scale;
    const double im = x[i].imag() * scale;
    out[i] = re * re + im * im + floor;
  }
}

#if defined(__x86_64__)
// Four bins a step, with the plain form's operations in its order: no fused multiply-add, which
// would round otherwise.
[[gnu::target("avx2")]] void powersAvx2(const std::complex<float>* x, size_t n, double scale,
                                        double floor, double* out) {
  const __m256d s = _mm256_set1_pd(scale);
  const __m256d f = _mm256_set1_pd(floor);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const auto* parts = reinterpret_cast<const float*>(x + i);
    const __m256d a = _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(parts)), s);
    const __m256d b = _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(parts + 4)), s);
    // re^2 + im^2 of bins 0, 2, 1, 3, put in order.
    const __m256d sums = _mm256_hadd_pd(_mm256_mul_pd(a, a), _mm256_mul_pd(b, b));
    // 0xD8 picks lanes 0, 2, 1, 3, which undoes the interleaving of _mm256_hadd_pd and gives bins
    // 0, 1, 2, 3.
    _mm256_storeu_pd(out + i, _mm256_add_pd(_mm256_permute4x64_pd(sums, 0xD8), f));
  }
  // For n = 7 the plain form does bins 4 to 6; for n below 4 it does them all.
  powersPlain(x, n, scale, floor, out, i);
}
#endif

void powers(const std::complex<float>* x, size_t n, double scale, double floor, double* out) {
#if defined(__x86_64__)
  if (detail::UseVectorKernels()) return powersAvx2(x, n, scale, floor, out);
#endif
  powersPlain(x, n, scale, floor, out, 0);
}

}  // namespace

void CentredPowers(std::span<const std::complex<float>> bins, double scale, double floor,
                   std::span<double> out) {
  // With an odd count, half would round down and the last bin would be dropped.
  if (bins.size() != out.size() || bins.size() % 2 != 0) {
    common::Fatal(common::Sprintf("fft: %d bins into %d powers", bins.size(), out.size()));
  }
  const size_t half = bins.size() / 2;
  // For 6 bins, out[0..2] comes from bins 3..5 and out[3..5] from bins 0..2.
  powers(bins.data() + half, half, scale, floor, out.data());
  powers(bins.data(), half, scale, floor, out.data() + half);
}

}  // namespace vesk::dsp::alghorithms::fft
