#include "vesk/internal/dsp/alghorithms/fft/fft.hpp"

#include <fftw3.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "common/error.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::dsp::alghorithms::fft {

namespace detail {
struct Plans {
  fftw_plan forward;
  fftw_plan backward;
  fftw_plan forwardUnaligned;
  fftw_plan backwardUnaligned;
};
}  // namespace detail

namespace {

using detail::Plans;

// FFTW's planner is not thread-safe; its execute functions are. Plans live as long as the
// process (the cache is never destroyed), as the transforms' owners are made and remade while
// streams restart.
std::mutex planMu;  // guards: the FFTW planner, plans()

// Sanitizer builds (the tests, where planning time would dominate) and fuzz builds (a process
// per few thousand inputs, each planning its sizes anew) estimate.
#if defined(VESK_FFT_ESTIMATE) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr unsigned kEffort = FFTW_ESTIMATE;
#else
constexpr unsigned kEffort = FFTW_MEASURE;
#endif

// The machine's wisdom (/etc/fftw/wisdom, made once per machine by scripts/fft-wisdom with
// FFTW's patient planner) holds the fastest plans FFTW finds for the sizes it names, about a
// fifth faster than a measured plan at some sizes and seconds to a minute each to find; with it
// a size plans in milliseconds and runs that plan. Sizes it does not name are measured as
// before. Builds that estimate leave it alone, so the tests plan alike on every machine.
void importMachineWisdomOnce() {
  static const bool imported = kEffort == FFTW_MEASURE && fftw_import_system_wisdom() != 0;
  (void)imported;
}

std::map<int64_t, std::unique_ptr<Plans>>& plans() {
  static auto* cache = new std::map<int64_t, std::unique_ptr<Plans>>();
  return *cache;
}

struct FftwFree {
  void operator()(fftw_complex* p) const { fftw_free(p); }
};

const Plans* planFor(int64_t size) {
  std::lock_guard lock(planMu);
  auto& cache = plans();
  if (auto it = cache.find(size); it != cache.end()) return it->second.get();
  importMachineWisdomOnce();
  // In-place plans on a scratch array from fftw_malloc, so the planner may pick its SIMD
  // codelets; they run on any caller array of the same alignment (std::vector and new give
  // FFTW's 16 bytes for std::complex<double>). The planner times candidate algorithms
  // (FFTW_MEASURE), which runs the transforms up to twice as fast as an estimated plan and
  // costs from milliseconds to about a second of planning per size, once per process (see
  // kEffort for the builds that estimate). The unaligned pair only
  // serves the rare caller array off FFTW's alignment and is estimated, which plans in
  // microseconds.
  const std::unique_ptr<fftw_complex, FftwFree> scratch(
      fftw_alloc_complex(static_cast<size_t>(size)));
  const int n = static_cast<int>(size);
  auto p = std::make_unique<Plans>();
  p->forward = fftw_plan_dft_1d(n, scratch.get(), scratch.get(), FFTW_FORWARD, kEffort);
  p->backward = fftw_plan_dft_1d(n, scratch.get(), scratch.get(), FFTW_BACKWARD, kEffort);
  const unsigned loose = FFTW_ESTIMATE | FFTW_UNALIGNED;
  p->forwardUnaligned = fftw_plan_dft_1d(n, scratch.get(), scratch.get(), FFTW_FORWARD, loose);
  p->backwardUnaligned = fftw_plan_dft_1d(n, scratch.get(), scratch.get(), FFTW_BACKWARD, loose);
  if (!p->forward || !p->backward || !p->forwardUnaligned || !p->backwardUnaligned) {
    common::Fatal("fft: cannot make a plan");
  }
  return cache.emplace(size, std::move(p)).first->second.get();
}

// The plan of a direction that is valid for data's alignment.
fftw_plan planOn(const fftw_complex* data, fftw_plan aligned, fftw_plan unaligned) {
  const double* d = reinterpret_cast<const double*>(data);
  return fftw_alignment_of(const_cast<double*>(d)) == 0 ? aligned : unaligned;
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
    common::Fatal("fft: invalid size");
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
  fftw_complex* data = asFftw(samples);
  fftw_execute_dft(planOn(data, plans_->forward, plans_->forwardUnaligned), data, data);
  scale(samples, factor);
}

void Fft::backward(std::span<std::complex<double>> samples, double factor) const {
  if (static_cast<int64_t>(samples.size()) != size_) {
    logs::Errorf("error input buffer len: %v, fft size: %v", samples.size(), size_);
    return;
  }
  fftw_complex* data = asFftw(samples);
  fftw_execute_dft(planOn(data, plans_->backward, plans_->backwardUnaligned), data, data);
  scale(samples, factor);
}

}  // namespace vesk::dsp::alghorithms::fft
