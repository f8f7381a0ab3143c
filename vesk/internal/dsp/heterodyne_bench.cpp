// Throughput of the heterodyne on one core, as samples per second and as a multiple of real
// time at 3.072 MS/s (the fastest radio rate).
#include <benchmark/benchmark.h>

#include <complex>
#include <vector>

#include "vesk/internal/dsp/heterodyne.hpp"

namespace {

constexpr double kFastestRate = 3.072e6;

void BM_Heterodyne(benchmark::State& state) {
  const size_t block = static_cast<size_t>(state.range(0));
  vesk::dsp::Heterodyne h(kFastestRate);
  h.SetFrequency(123456.7);
  std::vector<std::complex<double>> x(block, {0.5, -0.25});
  for (auto _ : state) {
    h.Process(x);
    benchmark::DoNotOptimize(x.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(block));
  state.counters["x_realtime_3072k"] = benchmark::Counter(
      static_cast<double>(block) / kFastestRate, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Heterodyne)->Arg(200)->Arg(12800);

}  // namespace
