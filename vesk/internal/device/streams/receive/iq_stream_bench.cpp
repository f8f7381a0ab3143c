// The IQ compressor end to end, a 480-sample block in and its packet out through the running
// task, against the 100 frames per second one receiver's IQ stream needs.

#include <benchmark/benchmark.h>

#include <chrono>
#include <numbers>

#include "vesk/internal/dsp/iqcompressor/iq_compressor.hpp"

namespace vesk::dsp::iqcompressor {
namespace {

void BM_IqCompressorFrame(benchmark::State& state) {
  IqCompressor c;
  c.Start(common::Context::Background());
  IqBlock block(kFrameSamples);
  size_t t = 0;
  for (auto _ : state) {
    for (auto& s : block) {
      s = std::polar(0.5, 2 * std::numbers::pi * 1000 * static_cast<double>(t++) / kSampleRate);
    }
    if (!c.Input().TrySend(block)) state.SkipWithError("input full");
    auto p = c.Output().RecvFor(std::chrono::seconds(5));
    if (!p) state.SkipWithError("no packet");
  }
  c.Stop();
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["realtime_x"] = benchmark::Counter(static_cast<double>(state.iterations()) / 100,
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IqCompressorFrame)->UseRealTime();

}  // namespace
}  // namespace vesk::dsp::iqcompressor
