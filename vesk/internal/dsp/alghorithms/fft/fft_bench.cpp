// FFT throughput on one core. Forward transforms at the filter and spectrum sizes beside the
// reference, FFTW's own best plan (FFTW_PATIENT) of the same size executed on an array of the
// wrapper's alignment (64 bytes), with the wrapper's planning time once per process; and forward
// with 1/N scaling as the spectrum path runs it at the spectrum sizes (4096 to 36864 in steps of
// 4096): transforms per second and the multiple of real time when one transform is made per N
// input samples at 3.072 MS/s. Where the wisdom file BENCH_FFT_WISDOM (the machine's cache, made
// by scripts/fft-wisdom) names a size, the wrapper and the reference both take its patient plan
// from it; elsewhere the wrapper starts estimated and is timed once its background planner is
// done with the size (measured, then planned patiently in a child process, as in a session after
// its first minute), and the
// reference's patient planning here then finds that plan in FFTW's wisdom: both run FFTW's best
// plan for the size, found once. Each transform starts from the same input, copied in before it
// (both sides copy alike): a transform of its own output grows by sqrt(N) each time (or shrinks,
// scaled) until it runs on infinities or subnormals, which costs differently.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "vesk/internal/dsp/alghorithms/fft/fft.hpp"

namespace {

using vesk::dsp::alghorithms::fft::Fft;
using vesk::dsp::alghorithms::fft::Kind;

// What the wrapper's planning cost per size: the first construction (what an owner waits) and
// the time from it until the background planner was done with the size (the plan timed; 0 when
// it was not done by the deadline).
struct planning {
  double ms;
  double settledS;
};

// The wrapper plans each size before any benchmark of that size runs, ours or the reference
// (each calls this first), so its plans are its own (the background planner's, or the wisdom
// file's) and never the ones the reference's patient planning leaves in FFTW's memory, whichever
// order the repetitions run in; the benchmark starts once the background planner is done with
// the size. Only the sizes of the benchmarks that run are planned, one at a time: on a busy
// machine, where the planner's children at the lowest priority get a sliver of a core, planning
// the sizes a filtered run leaves out would delay the others by minutes each.
// BENCH_FFT_WISDOM names a wisdom file imported first, as a session imports the machine's cache.
// Not while the program initialises its globals: the planner's task would then start before the
// channel's named errors are made, and meet them destroyed at exit.
const planning& planned(int64_t n) {
  using Clock = std::chrono::steady_clock;
  static const bool imported = [] {
    const char* wisdom = std::getenv("BENCH_FFT_WISDOM");
    if (wisdom == nullptr || *wisdom == 0) return false;
    if (!fftw_import_wisdom_from_filename(wisdom)) {
      std::fprintf(stderr, "BENCH_FFT_WISDOM %s cannot be read\n", wisdom);
      std::exit(2);
    }
    return true;
  }();
  (void)imported;
  static std::map<int64_t, planning> costs;
  if (auto it = costs.find(n); it != costs.end()) return it->second;
  const auto t0 = Clock::now();
  const Fft f(n);
  planning p{std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), 0};
  // Without FFTW's tool the size stays estimated: the deadline lets the benchmarks run on.
  const auto deadline = t0 + std::chrono::minutes(20);
  while (!f.Settled() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (f.Settled()) p.settledS = std::chrono::duration<double>(Clock::now() - t0).count();
  return costs.emplace(n, p).first->second;
}

// A noise-like input: the transform's cost does not depend on the values as long as they are
// normal numbers.
std::vector<std::complex<double>> input(int64_t n) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<std::complex<double>> v(static_cast<size_t>(n));
  for (auto& x : v) x = {u(rng), u(rng)};
  return v;
}

void setRealTime(benchmark::State& state, int64_t n) {
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["x_realtime_3072k"] = benchmark::Counter(
      static_cast<double>(n) / 3.072e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_FftForward(benchmark::State& state) {
  const int64_t n = state.range(0);
  const planning plan = planned(n);
  Fft f(n);
  const auto in = input(n);
  vesk::dsp::alghorithms::fft::Buffer x(in.size());
  for (auto _ : state) {
    std::copy(in.begin(), in.end(), x.begin());
    f.Process(x, Kind::Forward);
    benchmark::DoNotOptimize(x.data());
  }
  setRealTime(state, n);
  state.counters["plan_ms"] = plan.ms;
  state.counters["settled_s"] = plan.settledS;
}

void BM_FftForward_Reference(benchmark::State& state) {
  const int64_t n = state.range(0);
  (void)planned(n);
  // On the wrapper's own kind of array, so that both sides run at the same alignment.
  vesk::dsp::alghorithms::fft::Buffer buffer(static_cast<size_t>(n));
  auto* x = reinterpret_cast<fftw_complex*>(buffer.data());
  // Later repetitions plan from the wisdom FFTW keeps in memory: the first planning is the cost.
  static std::map<int64_t, double> first;
  const auto t0 = std::chrono::steady_clock::now();
  fftw_plan p = fftw_plan_dft_1d(static_cast<int>(n), x, x, FFTW_FORWARD, FFTW_PATIENT);
  const double plan =
      first
          .emplace(n,
                   std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                       .count())
          .first->second;
  const auto in = input(n);
  for (auto _ : state) {
    std::copy(in.begin(), in.end(), buffer.begin());
    fftw_execute(p);
    benchmark::DoNotOptimize(x);
  }
  fftw_destroy_plan(p);
  setRealTime(state, n);
  state.counters["plan_ms"] = plan;
}
BENCHMARK(BM_FftForward)->Arg(4096)->Arg(16384)->Arg(20480)->Arg(36864);
BENCHMARK(BM_FftForward_Reference)->Arg(4096)->Arg(16384)->Arg(20480)->Arg(36864);

void BM_FftForwardScaled(benchmark::State& state) {
  const int64_t n = state.range(0);
  (void)planned(n);
  Fft f(n);
  const auto in = input(n);
  vesk::dsp::alghorithms::fft::Buffer x(in.size());
  for (auto _ : state) {
    std::copy(in.begin(), in.end(), x.begin());
    f.Process(x, Kind::ForwardScaled);
    benchmark::DoNotOptimize(x.data());
  }
  setRealTime(state, n);
}
BENCHMARK(BM_FftForwardScaled)->DenseRange(4096, 36864, 4096);

}  // namespace
