// The IQ stream end to end, a 480-sample block in and its packet out through the running
// task and its compressor, against the 100 frames per second one receiver's IQ stream needs.

#include <benchmark/benchmark.h>

#include <chrono>
#include <numbers>

#include "vesk/internal/device/streams/receive/iq_stream.hpp"

namespace vesk::device::streams::receive {
namespace {

using IqSamples = dsp::iqcompressor::IqBlock;
using dsp::iqcompressor::kFrameSamples;
using dsp::iqcompressor::kSampleRate;

void BM_IqStreamFrame(benchmark::State& state) {
  IqStream c;
  c.Start(common::Context::Background());
  IqSamples block(kFrameSamples);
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
BENCHMARK(BM_IqStreamFrame)->UseRealTime();

}  // namespace
}  // namespace vesk::device::streams::receive
