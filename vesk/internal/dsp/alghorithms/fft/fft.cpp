#include "vesk/internal/dsp/alghorithms/fft/fft.hpp"

#include <fftw3.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "vesk/pkg/logs/logger.hpp"

namespace vesk::dsp::alghorithms::fft {

namespace detail {
struct Plans {
  fftw_plan forward;
  fftw_plan backward;
};
}  // namespace detail

namespace {

using detail::Plans;

// FFTW's planner is not thread-safe; its execute functions are. Plans live as long as the
// process (the cache is never destroyed), as the transforms' owners are made and remade while
// streams restart.
std::mutex planMu;  // guards: the FFTW planner, plans()

constexpr int64_t kMeasureUpTo = 16384;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasure = false;
#else
constexpr bool kMeasure = true;
#endif

std::map<int64_t, std::unique_ptr<Plans>>& plans() {
  static auto* cache = new std::map<int64_t, std::unique_ptr<Plans>>();
  return *cache;
}

const Plans* planFor(int64_t size) {
  std::lock_guard lock(planMu);
  auto& cache = plans();
  if (auto it = cache.find(size); it != cache.end()) return it->second.get();
  // In-place plans on a scratch array: FFTW_UNALIGNED lets the new-array execute run on any
  // caller buffer. For the sizes of the filters and the decimating front end the planner times
  // candidate algorithms (FFTW_MEASURE), which runs the transforms up to twice as fast and costs
  // up to about half a second of planning per size, once per process. Larger sizes (spectrum
  // only) and sanitizer builds (the tests, where planning time would dominate) estimate, which
  // plans in milliseconds.
  std::vector<fftw_complex> scratch(static_cast<size_t>(size));
  const unsigned effort = kMeasure && size <= kMeasureUpTo ? FFTW_MEASURE : FFTW_ESTIMATE;
  const unsigned flags = effort | FFTW_UNALIGNED;
  const int n = static_cast<int>(size);
  auto p = std::make_unique<Plans>();
  p->forward = fftw_plan_dft_1d(n, scratch.data(), scratch.data(), FFTW_FORWARD, flags);
  p->backward = fftw_plan_dft_1d(n, scratch.data(), scratch.data(), FFTW_BACKWARD, flags);
  if (!p->forward || !p->backward) {
    std::fputs("fft: cannot make a plan\n", stderr);
    std::abort();
  }
  return cache.emplace(size, std::move(p)).first->second.get();
}

void scale(std::span<std::complex<double>> samples, double factor) {
  if (factor == 1) return;
  for (auto& s : samples) s = {s.real() * factor, s.imag() * factor};
}

fftw_complex* asFftw(std::span<std::complex<double>> samples) {
  // std::complex<double> is laid out as double[2], the layout of fftw_complex.
  return reinterpret_cast<fftw_complex*>(samples.data());
}

}  // namespace

Fft::Fft(int64_t size) : size_(size) {
  if (size <= 0 || size > (int64_t{1} << 30)) {
    std::fputs("fft: invalid size\n", stderr);
    std::abort();
  }
  plans_ = planFor(size);
}

void Fft::Process(std::span<std::complex<double>> samples, Kind kind) const {
  if (static_cast<int64_t>(samples.size()) != size_) {
    logs::Errorf("error input size: %d, expected: %d\n", samples.size(), size_);
    return;
  }
  const double inverse = 1.0 / static_cast<double>(size_);
  switch (kind) {
    case Kind::Forward:
      forward(samples, 1);
      break;
    case Kind::Backward:
      backward(samples, inverse);
      break;
    case Kind::ForwardScaled:
      forward(samples, inverse);
      break;
  }
}

void Fft::forward(std::span<std::complex<double>> samples, double factor) const {
  if (static_cast<int64_t>(samples.size()) != size_) {
    logs::Errorf("error input buffer len: %v, fft size: %v", samples.size(), size_);
    return;
  }
  fftw_execute_dft(plans_->forward, asFftw(samples), asFftw(samples));
  scale(samples, factor);
}

void Fft::backward(std::span<std::complex<double>> samples, double factor) const {
  if (static_cast<int64_t>(samples.size()) != size_) {
    logs::Errorf("error input buffer len: %v, fft size: %v", samples.size(), size_);
    return;
  }
  fftw_execute_dft(plans_->backward, asFftw(samples), asFftw(samples));
  scale(samples, factor);
}

}  // namespace vesk::dsp::alghorithms::fft
