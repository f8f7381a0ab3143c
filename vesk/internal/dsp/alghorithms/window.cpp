/*
 * Builds a table of window coefficients once, at construction, and multiplies blocks of samples by
 * it. The table is computed from the shape's formula and then divided by a per-shape gain given in
 * decibels. Complex blocks, whether windowed in place or from another buffer, go through one
 * shared loop that multiplies in double precision. Single-precision input may first pass through a
 * vector loop, which leaves at most one sample to the shared loop. Real blocks have a simple loop
 * of their own.
 */
#include "vesk/internal/dsp/alghorithms/window.hpp"

#include <cmath>
#include <numbers>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/error.hpp"
#include "common/format.hpp"
#include "vesk/internal/dsp/vector_kernels.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::dsp::alghorithms {

namespace {

constexpr double kPi = std::numbers::pi;

// Amplitude ratio, not power: -6 dB gives about 0.501, so dividing by it roughly doubles a
// coefficient.
double fromDb(double g) { return std::pow(10.0, g / 20); }

// a0 - a1 cos t + a2 cos 2t - a3 cos 3t + a4 cos 4t
double cosineSum(double t, double a0, double a1, double a2, double a3 = 0, double a4 = 0) {
  return a0 - a1 * std::cos(t) + a2 * std::cos(2 * t) - a3 * std::cos(3 * t) + a4 * std::cos(4 * t);
}

}  // namespace

// A negative length becomes an empty table. The table has to be sized before calc() runs, which
// takes the length from it.
Window::Window(WindowType type, int64_t length)
    : function_(type), data_(static_cast<size_t>(std::max<int64_t>(length, 0))) {
  calc();
}

void Window::calc() {
  const int64_t n = static_cast<int64_t>(data_.size());
  const int type = static_cast<int>(function_);
  // Tested ahead of the loop, so an unknown type stops the program even when the length is 0.
  if (type < 0 || type > 13) {
    common::Fatal(common::Sprintf("unknown function: %d", type));
  }
  const double m = static_cast<double>(n - 1);
  // Integer division: for n = 10 this is 4, not 4.5, so the Gaussian shapes peak at index 4 and
  // are not symmetric for even lengths.
  const double a = static_cast<double>((n - 1) / 2);
  const int64_t half = n / 2;
  // Lengths below 2 have no shape (M = 0); they get a single 1, the rectangular window.
  const bool degenerate = n < 2;
  double gain = 0;
  for (int64_t j = 0; j < n; ++j) {
    const double x = static_cast<double>(j);
    const double theta = 2 * kPi * x / m;
    double v = 1;
    switch (function_) {
      case WindowType::Rectangular:
        v = 1;
        break;
      case WindowType::Sine:
        v = std::sin(kPi * x / m);
        gain = -3.93;
        break;
      case WindowType::Sinc: {
        const double s = 2 * x / m - 1;
        // s is 0 at the middle sample of an odd length, where sin s / s has the limit 1.
        v = s == 0 ? 1 : std::sin(s) / s;
        gain = -1.5;
        break;
      }
      case WindowType::Triangular: {
        // Rises by 1/floor(n/2) from one step on the first sample; mirrored about the centre,
        // so for odd n the middle sample is the peak and for even n the two middle ones are.
        const int64_t k = j < half ? j : n - 1 - j;
        // For n = 8 the values before compensation are 1/4, 2/4, 3/4, 1, 1, 3/4, 2/4, 1/4.
        v = static_cast<double>(k + 1) / static_cast<double>(half);
        gain = -6;
        break;
      }
      case WindowType::Hann:
        v = cosineSum(theta, 0.5, 0.5, 0);
        gain = -6;
        break;
      case WindowType::Hamming:
        v = cosineSum(theta, 0.54, 0.46, 0);
        gain = -5.37;
        break;
      case WindowType::Blackman:
        v = cosineSum(theta, 0.42, 0.5, 0.08);
        gain = -7.54;
        break;
      case WindowType::BlackmanHarris:
        v = cosineSum(theta, 0.35875, 0.48829, 0.14128, 0.01168);
        gain = -8.91;
        break;
      case WindowType::Nuttall:
        v = cosineSum(theta, 0.355768, 0.487396, 0.144232, 0.012604);
        gain = -9;
        break;
      case WindowType::BlackmanNuttall:
        v = cosineSum(theta, 0.3635819, 0.4891775, 0.1365995, 0.0106411);
        gain = -8.8;
        break;
      case WindowType::FlatTop:
        v = cosineSum(theta, 1, 1.93, 1.29, 0.388, 0.032);
        gain = 1;
        break;
      case WindowType::Gaussian03:
      case WindowType::Gaussian05:
      case WindowType::Gaussian12: {
        const double sigma = function_ == WindowType::Gaussian03   ? 0.3
                             : function_ == WindowType::Gaussian05 ? 0.5
                                                                   : 1.2;
        gain = function_ == WindowType::Gaussian03   ? -14
               : function_ == WindowType::Gaussian05 ? -9.48
                                                     : -5.96;
        // With n = 2, sample 0 equals a and takes r = 0, which avoids 0/0; sample 1 gives an
        // infinite r and so a coefficient of 0.
        const double r = x == a ? 0 : (x - a) / (sigma * a);  // a = 0 when n = 2
        v = std::exp(-0.5 * r * r);
        break;
      }
    }
    // Replaces whatever the formulas gave for n = 1, where m is 0 and theta is 0/0. The gain is
    // cleared too, so the stored value is exactly 1.
    if (degenerate) v = 1, gain = 0;
    data_[static_cast<size_t>(j)] = function_ == WindowType::Rectangular ? v : v / fromDb(gain);
  }
}

void Window::Process(std::span<std::complex<double>> samples) const {
  if (samples.size() != data_.size()) {
    logs::Warnf("not available process: bufer len: %d, window len: %d\n", samples.size(),
                data_.size());
    return;
  }
  // Working in place is fine here because, with at = 0, each sample is read before its own slot is
  // written.
  ProcessInto(samples, 0, samples);
}

namespace {

// n samples from place at fit both the window and out.
void mustFit(size_t windowSize, size_t at, size_t n, size_t outSize) {
  // Both limits matter: the coefficients are read and the output written at the same indexes. A
  // run of 3 at 6 needs 9 entries, so a window of 8 stops the program.
  if (at + n > windowSize || at + n > outSize)
    common::Fatal("window: run past the window's length");
}

template <typename In, typename T>
void windowInto(const std::vector<double>& coefficients, std::span<const std::complex<In>> in,
                size_t at, std::span<std::complex<T>> out) {
  mustFit(coefficients.size(), at, in.size(), out.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // The product is formed in double whatever the sample types, then converted once to the output
    // type.
    const double w = coefficients[at + i];
    out[at + i] = {static_cast<T>(static_cast<double>(in[i].real()) * w),
                   static_cast<T>(static_cast<double>(in[i].imag()) * w)};
  }
}

#if defined(__x86_64__)
// Two samples a step, with the plain loop's operations: each part widened, multiplied by its
// sample's coefficient and rounded back to single precision. Gives the samples it windowed.
[[gnu::target("avx2")]] size_t windowFloatAvx2(const double* w, const std::complex<float>* in,
                                               size_t n, std::complex<float>* out) {
  size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    // Loads two complex samples as four floats. Both parts of a sample need the same coefficient,
    // hence 0x50, which picks lanes 0, 0, 1, 1 and never the upper half that the cast leaves
    // undefined.
    const __m256d x = _mm256_cvtps_pd(_mm_loadu_ps(reinterpret_cast<const float*>(in + i)));
    // w[i], w[i], w[i + 1], w[i + 1]
    const __m256d c = _mm256_permute4x64_pd(_mm256_castpd128_pd256(_mm_loadu_pd(w + i)), 0x50);
    _mm_storeu_ps(reinterpret_cast<float*>(out + i), _mm256_cvtpd_ps(_mm256_mul_pd(x, c)));
  }
  // The count is even: 6 for n = 7, and 0 for n = 1.
  return i;
}
#endif

}  // namespace

void Window::ProcessInto(std::span<const std::complex<double>> in, size_t at,
                         std::span<std::complex<double>> out) const {
  windowInto(data_, in, at, out);
}

void Window::ProcessInto(std::span<const std::complex<double>> in, size_t at,
                         std::span<std::complex<float>> out) const {
  windowInto(data_, in, at, out);
}

void Window::ProcessInto(std::span<const std::complex<float>> in, size_t at,
                         std::span<std::complex<float>> out) const {
#if defined(__x86_64__)
  if (detail::UseVectorKernels()) {
    // The vector loop has no bounds check of its own and writes before windowInto makes its check,
    // so the run is tested here first.
    mustFit(data_.size(), at, in.size(), out.size());
    const size_t done = windowFloatAvx2(data_.data() + at, in.data(), in.size(), out.data() + at);
    // at and in have to advance together to keep samples matched to their coefficients. A run of 7
    // at 3 has 6 done here, leaving one sample for index 9.
    at += done;
    in = in.subspan(done);
  }
#endif
  windowInto(data_, in, at, out);
}

void Window::ProcessF(std::span<double> values) const {
  if (values.size() != data_.size()) return;
  for (size_t i = 0; i < values.size(); ++i) values[i] *= data_[i];
}

}  // namespace vesk::dsp::alghorithms
