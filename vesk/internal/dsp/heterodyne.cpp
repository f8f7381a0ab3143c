#include "vesk/internal/dsp/heterodyne.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "vesk/internal/utils/math.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::dsp {

namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;
// What the double kTwoPi lacks of 2 pi: the reduction subtracts both parts.
constexpr double kTwoPiLow = 2.4492935982947064e-16;

// An unevaluated sum hi + lo, |lo| at most half a unit in the last place of hi.
struct Exact {
  double hi, lo;
};

// phase + n step exactly: the product's rounding error from a fused multiply-add, the sum's
// from two-sum.
Exact phaseAfter(double phase, double step, size_t n) {
  const double m = static_cast<double>(n);
  const double p = m * step;
  const double productError = std::fma(m, step, -p);
  const double hi = phase + p;
  const double back = hi - phase;
  const double sumError = (phase - (hi - back)) + (p - back);
  return {hi, sumError + productError};
}

// exp(i (hi + lo)) to first order in lo, which is far below the rounding of cos and sin.
std::complex<double> expOf(Exact x) {
  const double c = std::cos(x.hi), s = std::sin(x.hi);
  return {c - x.lo * s, s + x.lo * c};
}

// The kernels run on interleaved re/im pairs: t the table, (ar, ai) the chunk's first
// oscillator value, m <= the table's length; x may be out. In and Out are double, or float for
// a single-precision producer or consumer: the product is formed in double and rounded once as
// it is stored.
template <typename In, typename Out>
inline void mixOne(const double* t, double ar, double ai, const In* x, Out* out) {
  const double oscRe = ar * t[0] - ai * t[1], oscIm = ar * t[1] + ai * t[0];
  const double re = x[0], im = x[1];
  out[0] = static_cast<Out>(re * oscRe - im * oscIm);
  out[1] = static_cast<Out>(re * oscIm + im * oscRe);
}

// out[j] = x[j] a t[j].
template <typename In, typename Out>
void mixPlain(const double* t, double ar, double ai, const In* x, Out* out, size_t m) {
  for (size_t j = 0; j < m; ++j) mixOne(t + 2 * j, ar, ai, x + 2 * j, out + 2 * j);
}

// out[j] = a t[j].
void rotatePlain(const double* t, double ar, double ai, double* out, size_t m) {
  for (size_t j = 0; j < m; ++j) {
    out[2 * j] = ar * t[2 * j] - ai * t[2 * j + 1];
    out[2 * j + 1] = ar * t[2 * j + 1] + ai * t[2 * j];
  }
}

#if defined(__x86_64__)
// Two samples per step. a t for the pair [tr0 ti0 tr1 ti1]: t times ar, minus (even places) or
// plus (odd places) t with re and im exchanged times ai.
[[gnu::target("avx2,fma")]] inline __m256d productAvx2(__m256d t, __m256d ar, __m256d ai) {
  return _mm256_fmaddsub_pd(t, ar, _mm256_mul_pd(_mm256_permute_pd(t, 0x5), ai));
}

template <typename In, typename Out>
[[gnu::target("avx2,fma")]] void mixAvx2(const double* t, double ar, double ai, const In* x,
                                         Out* out, size_t m) {
  const __m256d vr = _mm256_set1_pd(ar), vi = _mm256_set1_pd(ai);
  size_t j = 0;
  for (; j + 2 <= m; j += 2) {
    const __m256d osc = productAvx2(_mm256_loadu_pd(t + 2 * j), vr, vi);
    __m256d v;
    if constexpr (std::is_same_v<In, float>) {
      v = _mm256_cvtps_pd(_mm_loadu_ps(x + 2 * j));
    } else {
      v = _mm256_loadu_pd(x + 2 * j);
    }
    const __m256d y = productAvx2(v, _mm256_movedup_pd(osc), _mm256_permute_pd(osc, 0xF));
    if constexpr (std::is_same_v<Out, float>) {
      _mm_storeu_ps(out + 2 * j, _mm256_cvtpd_ps(y));
    } else {
      _mm256_storeu_pd(out + 2 * j, y);
    }
  }
  if (j < m) mixOne(t + 2 * j, ar, ai, x + 2 * j, out + 2 * j);
}

[[gnu::target("avx2,fma")]] void rotateAvx2(const double* t, double ar, double ai, double* out,
                                            size_t m) {
  const __m256d vr = _mm256_set1_pd(ar), vi = _mm256_set1_pd(ai);
  size_t j = 0;
  for (; j + 2 <= m; j += 2) {
    _mm256_storeu_pd(out + 2 * j, productAvx2(_mm256_loadu_pd(t + 2 * j), vr, vi));
  }
  if (j < m) rotatePlain(t + 2 * j, ar, ai, out + 2 * j, 1);
}
#endif

template <typename In, typename Out>
struct Kernels {
  void (*mix)(const double*, double, double, const In*, Out*, size_t);
  void (*rotate)(const double*, double, double, double*, size_t);
};

template <typename In = double, typename Out = double>
Kernels<In, Out> kernels() {
#if defined(__x86_64__)
  if (detail::UseVectorKernels()) return {mixAvx2<In, Out>, rotateAvx2};
#endif
  return {mixPlain<In, Out>, rotatePlain};
}

const double* asDoubles(const std::complex<double>* p) {
  // std::complex<double> is laid out as double[2].
  return reinterpret_cast<const double*>(p);
}

}  // namespace

Heterodyne::Heterodyne(double sampleRateHz) : sampleRate_(sampleRateHz) { updateStep(); }

void Heterodyne::updateStep() {
  phaseStep_ = kTwoPi * freq_ / sampleRate_;
  for (size_t j = 0; j < kChunk; ++j) table_[j] = expOf(phaseAfter(0, phaseStep_, j));
}

void Heterodyne::SetSampleRate(double rateHz) {
  if (!std::isfinite(rateHz)) {
    logs::Errorf("Heterodyne:SetSampleRate:sample rate %v is not finite, keeping %v", rateHz,
                 sampleRate_);
    return;
  }
  if (!(rateHz > 0) || utils::FuzzyCompare(rateHz, sampleRate_)) return;
  sampleRate_ = rateHz;
  freq_ = utils::Clamp(freq_, -rateHz / 2, rateHz / 2);
  updateStep();
}

void Heterodyne::SetFrequency(double shiftHz) {
  if (!std::isfinite(shiftHz)) {
    logs::Errorf("Heterodyne:SetFrequency:frequency %v is not finite, keeping %v", shiftHz, -freq_);
    return;
  }
  const double f = utils::Clamp(-shiftHz, -sampleRate_ / 2, sampleRate_ / 2);
  if (utils::FuzzyCompare(f, freq_)) return;
  freq_ = f;
  updateStep();
}

void Heterodyne::oscillators(size_t offset, std::complex<double>* out) const {
  const std::complex<double> a = expOf(phaseAfter(phase_, phaseStep_, offset));
  kernels().rotate(asDoubles(table_.data()), a.real(), a.imag(), reinterpret_cast<double*>(out),
                   kChunk);
}

void Heterodyne::advance(size_t n) {
  const Exact p = phaseAfter(phase_, phaseStep_, n);
  // fmod takes m kTwoPi off exactly; m times what kTwoPi lacks of 2 pi goes with the low part.
  const double r = std::fmod(p.hi, kTwoPi);
  const double m = std::round((p.hi - r) / kTwoPi);
  phase_ = r + (p.lo - m * kTwoPiLow);
}

void Heterodyne::Process(std::span<std::complex<double>> block) { Process(block, block); }

void Heterodyne::Process(std::span<const std::complex<double>> in,
                         std::span<std::complex<double>> out) {
  mixInto(in, reinterpret_cast<double*>(out.data()));
}

void Heterodyne::Process(std::span<const std::complex<double>> in,
                         std::span<std::complex<float>> out) {
  mixInto(in, reinterpret_cast<float*>(out.data()));
}

void Heterodyne::Process(std::span<const std::complex<float>> in,
                         std::span<std::complex<float>> out) {
  mixInto(in, reinterpret_cast<float*>(out.data()));
}

template <typename In, typename Out>
void Heterodyne::mixInto(std::span<const std::complex<In>> in, Out* y) {
  const auto mix = kernels<In, Out>().mix;
  const double* table = asDoubles(table_.data());
  const In* x = reinterpret_cast<const In*>(in.data());
  const size_t n = in.size();
  for (size_t k = 0; k < n; k += kChunk) {
    const std::complex<double> a = expOf(phaseAfter(phase_, phaseStep_, k));
    mix(table, a.real(), a.imag(), x + 2 * k, y + 2 * k, std::min(kChunk, n - k));
  }
  advance(n);
}

bool Heterodyne::MirrorOf(const Heterodyne& other) const {
  return sampleRate_ == other.sampleRate_ && freq_ == -other.freq_ &&
         phaseStep_ == -other.phaseStep_ && phase_ == -other.phase_;
}

}  // namespace vesk::dsp
