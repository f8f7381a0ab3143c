// Throughput on one core of the receive front end at every decimation the radios use, in three
// forms: heterodyne and a FastFIR that computes only the outputs it keeps (the receivers' form);
// the same with every output computed before Decimate; and the reference, a plain chain straight
// on FFTW (an overlap-save filter computing every output with measured plans, one in d kept).
// Also the noise blanker followed by the notch filters with 0 and with 8 notches on. Figures:
// samples per second and the multiple of real time.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <complex>
#include <numbers>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "vesk/internal/dsp/alghorithms/decimator.hpp"
#include "vesk/internal/dsp/filters/fast_fir_with_window.hpp"
#include "vesk/internal/dsp/filters/noise_blanker.hpp"
#include "vesk/internal/dsp/filters/notch_filter.hpp"
#include "vesk/internal/dsp/heterodyne.hpp"

namespace {

using C = std::complex<double>;
constexpr double kFastestRate = 3.072e6;

std::vector<C> noise(size_t n) {
  std::mt19937 rng(1);
  std::normal_distribution<double> g(0, 0.1);
  std::vector<C> v(n);
  for (auto& x : v) x = {g(rng), g(rng)};
  return v;
}

void setRealTime(benchmark::State& state, size_t samplesPerIteration, double ownRate) {
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(samplesPerIteration));
  state.counters["x_realtime_3072k"] =
      benchmark::Counter(static_cast<double>(samplesPerIteration) / kFastestRate,
                         benchmark::Counter::kIsIterationInvariantRate);
  state.counters["x_realtime_own_rate"] =
      benchmark::Counter(static_cast<double>(samplesPerIteration) / ownRate,
                         benchmark::Counter::kIsIterationInvariantRate);
}

// The reference receive chain, built straight on FFTW as a plain implementation would be: an
// oscillator by complex rotation, an overlap-save filter of the same taps and size computing
// every output with FFTW's measured plans on aligned buffers, and one output in d kept.
class PlainChain {
 public:
  PlainChain(vesk::dsp::filters::FastFIR& design, int64_t decimation)
      : n_(static_cast<size_t>(design.FftSize())),
        l_(static_cast<size_t>(design.SignalLength())),
        d_(static_cast<size_t>(decimation)),
        step_(std::polar(1.0, -2 * std::numbers::pi * 0.1)),
        buf_(fftw_alloc_complex(n_)),
        h_(fftw_alloc_complex(n_)) {
    const auto response = design.Response();
    for (size_t k = 0; k < n_; ++k) {
      h_[k][0] = response[k].real() / static_cast<double>(n_);
      h_[k][1] = response[k].imag() / static_cast<double>(n_);
    }
    forward_ = fftw_plan_dft_1d(static_cast<int>(n_), buf_, buf_, FFTW_FORWARD, FFTW_MEASURE);
    backward_ = fftw_plan_dft_1d(static_cast<int>(n_), buf_, buf_, FFTW_BACKWARD, FFTW_MEASURE);
    history_.assign(n_ - l_, C{});
  }
  ~PlainChain() {
    fftw_destroy_plan(forward_);
    fftw_destroy_plan(backward_);
    fftw_free(buf_);
    fftw_free(h_);
  }

  // Mixes, filters and decimates one block of L samples into out; gives the count.
  size_t Process(std::span<const C> in, std::span<C> out) {
    const size_t keep = n_ - l_;
    for (size_t k = 0; k < keep; ++k) {
      buf_[k][0] = history_[k].real();
      buf_[k][1] = history_[k].imag();
    }
    C osc = osc_;
    for (size_t k = 0; k < l_; ++k) {
      const C v = in[k] * osc;
      osc *= step_;
      buf_[keep + k][0] = v.real();
      buf_[keep + k][1] = v.imag();
    }
    osc_ = osc / std::abs(osc);
    for (size_t k = 0; k < keep; ++k) history_[k] = {buf_[l_ + k][0], buf_[l_ + k][1]};
    fftw_execute(forward_);
    for (size_t k = 0; k < n_; ++k) {
      const double re = buf_[k][0] * h_[k][0] - buf_[k][1] * h_[k][1];
      const double im = buf_[k][0] * h_[k][1] + buf_[k][1] * h_[k][0];
      buf_[k][0] = re;
      buf_[k][1] = im;
    }
    fftw_execute(backward_);
    size_t m = 0;
    for (size_t k = 0; k < l_; k += d_) out[m++] = {buf_[keep + k][0], buf_[keep + k][1]};
    return m;
  }

 private:
  size_t n_, l_, d_;
  C step_;
  C osc_{1, 0};
  fftw_complex* buf_;
  fftw_complex* h_;
  fftw_plan forward_;
  fftw_plan backward_;
  std::vector<C> history_;  // the last N - L mixed samples
};

// The receive front end at the figures' conditions: blocks of 200 d samples, max(32 d + 1, 255)
// taps, the pass band of the decimated rate.
vesk::dsp::filters::FastFIR frontEnd(int64_t d, int64_t decimation) {
  return vesk::dsp::filters::FastFIR(200 * d, std::max<int64_t>(32 * d + 1, 255),
                                     vesk::dsp::alghorithms::WindowType::BlackmanNuttall,
                                     -0.5 / double(d), 0.5 / double(d), decimation);
}

// The filter's transforms start estimated and are measured in the background: the figures are
// those of the measured plans, as in a session after its first seconds.
void waitForMeasuredPlans(const vesk::dsp::filters::FastFIR& fir) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (!fir.Measured() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void labelChain(benchmark::State& state, int64_t d, double rate) {
  setRealTime(state, static_cast<size_t>(200 * d), rate);
  state.SetLabel(std::to_string(static_cast<int64_t>(rate)) + " Hz, d " + std::to_string(d));
}

// Args of the chains: decimation d, rate in Hz.
// Heterodyne, FastFIR computing only the kept outputs, one in d kept.
void BM_HeterodyneFastFirDecimate(benchmark::State& state) {
  const int64_t d = state.range(0);
  const double rate = static_cast<double>(state.range(1));
  vesk::dsp::Heterodyne het(rate);
  het.SetFrequency(0.1 * rate);
  auto fir = frontEnd(d, d);
  waitForMeasuredPlans(fir);
  // The heterodyne reads the block as it writes into the filter's transform, and the outputs
  // overwrite only the block's front: the block is run again as it is.
  auto work = noise(static_cast<size_t>(200 * d));
  for (auto _ : state) {
    auto n = fir.ProcessDecimated(work, het);
    benchmark::DoNotOptimize(n);
  }
  labelChain(state, d, rate);
}

// The same chain computing every output before Decimate keeps one in d.
void BM_HeterodyneFastFirFullDecimate(benchmark::State& state) {
  const int64_t d = state.range(0);
  const double rate = static_cast<double>(state.range(1));
  vesk::dsp::Heterodyne het(rate);
  het.SetFrequency(0.1 * rate);
  auto fir = frontEnd(d, 1);
  waitForMeasuredPlans(fir);
  const auto input = noise(static_cast<size_t>(200 * d));
  std::vector<C> work(input.size());
  for (auto _ : state) {
    std::copy(input.begin(), input.end(), work.begin());
    het.Process(work);
    fir.Process(work);
    auto n = vesk::dsp::alghorithms::Decimate(work, d);
    benchmark::DoNotOptimize(n);
  }
  labelChain(state, d, rate);
}

void BM_HeterodyneFastFirDecimate_Reference(benchmark::State& state) {
  const int64_t d = state.range(0);
  const double rate = static_cast<double>(state.range(1));
  auto design = frontEnd(d, 1);
  PlainChain chain(design, d);
  const auto input = noise(static_cast<size_t>(200 * d));
  std::vector<C> out(static_cast<size_t>(200));
  for (auto _ : state) {
    auto n = chain.Process(input, out);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out.data());
  }
  labelChain(state, d, rate);
}

void chainArgs(benchmark::internal::Benchmark* b) {
  for (int64_t d : {4, 16, 32, 64}) b->Args({d, 3072000});
  b->Args({40, 1920000});
}
BENCHMARK(BM_HeterodyneFastFirDecimate)->Apply(chainArgs);
BENCHMARK(BM_HeterodyneFastFirFullDecimate)->Apply(chainArgs);
BENCHMARK(BM_HeterodyneFastFirDecimate_Reference)->Apply(chainArgs);

// Args: active notches, block length.
void BM_NoiseBlankerNotches(benchmark::State& state) {
  const int notches = static_cast<int>(state.range(0));
  const size_t block = static_cast<size_t>(state.range(1));
  vesk::dsp::filters::NoiseBlanker nb(kFastestRate, 80, 300, true);
  vesk::dsp::filters::NotchFilters nf;
  nf.SetSampleRate(kFastestRate);
  nf.SetEnable(true);
  for (int i = 0; i < notches; ++i) nf.SetParam(i, true, -1.2e6 + 3e5 * i + 777, 50);
  const auto input = noise(block);
  std::vector<C> work(block);
  for (auto _ : state) {
    std::copy(input.begin(), input.end(), work.begin());
    nb.Process(work);
    nf.Process(work);
    benchmark::DoNotOptimize(work.data());
  }
  setRealTime(state, block, kFastestRate);
}
BENCHMARK(BM_NoiseBlankerNotches)
    ->Args({0, 200})
    ->Args({8, 200})
    ->Args({0, 12800})
    ->Args({8, 12800});

}  // namespace
