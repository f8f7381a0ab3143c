// FFT throughput on one core at the spectrum sizes (4096 to 36864 in steps of 4096), forward
// with 1/N scaling as the spectrum path runs it: transforms per second and the multiple of real
// time when one transform is made per N input samples at 3.072 MS/s.
#include <benchmark/benchmark.h>

#include <complex>
#include <vector>

#include "vesk/internal/dsp/alghorithms/fft/fft.hpp"

namespace {

void BM_FftForwardScaled(benchmark::State& state) {
  const int64_t n = state.range(0);
  vesk::dsp::alghorithms::fft::Fft f(n);
  std::vector<std::complex<double>> x(static_cast<size_t>(n), {0.25, -0.5});
  for (auto _ : state) {
    f.Process(x, vesk::dsp::alghorithms::fft::Kind::ForwardScaled);
    benchmark::DoNotOptimize(x.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["x_realtime_3072k"] = benchmark::Counter(
      static_cast<double>(n) / 3.072e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FftForwardScaled)->DenseRange(4096, 36864, 4096);

}  // namespace
