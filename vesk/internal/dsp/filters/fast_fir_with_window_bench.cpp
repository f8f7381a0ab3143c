// Throughput on one core of the receive front end: heterodyne, decimating FastFIR (the
// anti-alias low-pass of the receivers, 200 x d samples per block, max(32 d + 1, 255) taps) and
// Decimate, at every decimation the radios use; and of the noise blanker followed by the notch
// filters with 0 and with 8 notches on. Figures: samples per second and the multiple of real
// time at 3.072 MS/s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <complex>
#include <random>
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

// Args: decimation d, lowest rate in Hz.
void BM_HeterodyneFastFirDecimate(benchmark::State& state) {
  const int64_t d = state.range(0);
  const double lowest = static_cast<double>(state.range(1)) / 10;
  const double rate = lowest * static_cast<double>(d);
  const int64_t block = 200 * d;
  vesk::dsp::Heterodyne het(rate);
  het.SetFrequency(0.1 * rate);
  vesk::dsp::filters::FastFIR fir(block, std::max<int64_t>(32 * d + 1, 255),
                                  vesk::dsp::alghorithms::WindowType::BlackmanNuttall,
                                  -0.5 / double(d), 0.5 / double(d));
  const auto input = noise(static_cast<size_t>(block));
  std::vector<C> work(input.size());
  for (auto _ : state) {
    std::copy(input.begin(), input.end(), work.begin());
    het.Process(work);
    fir.Process(work);
    auto n = vesk::dsp::alghorithms::Decimate(work, d);
    benchmark::DoNotOptimize(n);
  }
  setRealTime(state, static_cast<size_t>(block), rate);
  state.SetLabel(std::to_string(static_cast<int64_t>(rate)) + " Hz, d " + std::to_string(d));
}
BENCHMARK(BM_HeterodyneFastFirDecimate)
    ->ArgsProduct({{2, 4, 8, 16, 32}, {480000, 390625}})
    ->Args({40, 480000})
    ->Args({64, 480000})
    ->Args({64, 390625});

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
