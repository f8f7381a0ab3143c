// Throughput on one core of the polyphase resampler to 48 kHz from the receivers' processing
// rates and the user rates, in input samples per second and as multiples of real time (at the
// input rate, and at 3.072 MS/s for comparison with the front end).
#include <benchmark/benchmark.h>

#include <complex>
#include <vector>

#include "vesk/internal/dsp/alghorithms/decimator.hpp"
#include "vesk/internal/dsp/alghorithms/polyphase.hpp"

namespace {

using C = std::complex<double>;
constexpr double kFastestRate = 3.072e6;

void counters(benchmark::State& state, size_t n, double rate) {
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
  state.counters["x_realtime_own_rate"] = benchmark::Counter(
      static_cast<double>(n) / rate, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["x_realtime_3072k"] = benchmark::Counter(
      static_cast<double>(n) / kFastestRate, benchmark::Counter::kIsIterationInvariantRate);
}

// Arg: source rate x 10.
void BM_PolyphaseTo48k(benchmark::State& state) {
  const double src = static_cast<double>(state.range(0)) / 10;
  vesk::dsp::alghorithms::Polyphase p(src, 48000);
  const size_t block = 200;
  const std::vector<C> in(block, {0.1, 0.2});
  std::vector<C> out(p.MaxOutput(block) + 8);
  for (auto _ : state) {
    auto n = p.Process(in, out);
    benchmark::DoNotOptimize(n);
  }
  counters(state, block, src);
}
BENCHMARK(BM_PolyphaseTo48k)->Arg(390625)->Arg(80000)->Arg(160000)->Arg(240000)->Arg(441000);

void BM_Decimator48kTo8k(benchmark::State& state) {
  vesk::dsp::alghorithms::Decimator d(6);
  const std::vector<C> in(480, {0.1, 0.2});
  std::vector<C> out(d.MaxOutput(in.size()));
  for (auto _ : state) benchmark::DoNotOptimize(d.Process(in, out));
  counters(state, in.size(), 48000);
}
BENCHMARK(BM_Decimator48kTo8k);

}  // namespace
