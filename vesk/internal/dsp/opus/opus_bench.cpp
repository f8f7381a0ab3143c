// Opus encode and decode speed against the rate a stream must sustain: 100 frames of 10 ms per
// second. realtime_x is how many such streams one core could carry.

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>

#include "vesk/internal/dsp/opus/decoder.hpp"
#include "vesk/internal/dsp/opus/encoder.hpp"

namespace vesk::dsp::opus {
namespace {

constexpr double kFramesPerSecondNeeded = 100;

std::vector<float> speechLike(size_t frames, int channels) {
  std::vector<float> out(frames * static_cast<size_t>(channels));
  double phase = 0;
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / 48000;
    phase += 2 * std::numbers::pi * (140 + 40 * std::sin(2 * std::numbers::pi * 0.7 * t)) / 48000;
    double v = 0;
    for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) / h;
    v *= 0.25 * (0.55 + 0.45 * std::sin(2 * std::numbers::pi * 3.1 * t));
    for (int c = 0; c < channels; ++c)
      out[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] = static_cast<float>(v);
  }
  return out;
}

void BM_OpusEncode10ms(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  const Application app = static_cast<Application>(state.range(1));
  auto enc = CreateEncoder(48000, channels, app).value();
  if (app == kApplicationAudio) (void)enc.SetBitrate(200000);  // the IQ compressor's rate
  const auto audio = speechLike(48000, channels);
  const size_t stride = 480 * static_cast<size_t>(channels);
  std::vector<uint8_t> out(kMaxPacketBytes);
  size_t off = 0;
  for (auto _ : state) {
    auto n = enc.EncodeFloat({audio.data() + off, stride}, out);
    benchmark::DoNotOptimize(n);
    off = (off + stride) % audio.size();
  }
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["realtime_x"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / kFramesPerSecondNeeded,
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpusEncode10ms)
    ->ArgNames({"ch", "app"})
    ->Args({1, 2051})
    ->Args({2, 2051})
    ->Args({2, 2049});

void BM_OpusDecode10ms(benchmark::State& state) {
  auto enc = CreateEncoder(48000, 1, kApplicationRestrictedLowDelay).value();
  auto dec = CreateDecoder(48000, 1).value();
  const auto audio = speechLike(48000, 1);
  std::vector<std::vector<uint8_t>> packets;
  for (size_t off = 0; off + 480 <= audio.size(); off += 480) {
    std::vector<uint8_t> out(kMaxPacketBytes);
    int n = enc.EncodeFloat({audio.data() + off, 480}, out).value();
    out.resize(static_cast<size_t>(n));
    packets.push_back(std::move(out));
  }
  std::vector<float> pcm(480);
  size_t i = 0;
  for (auto _ : state) {
    const auto& p = packets[i++ % packets.size()];
    auto n = dec.DecodeFloat(p, p.size(), pcm);
    benchmark::DoNotOptimize(n);
  }
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["realtime_x"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / kFramesPerSecondNeeded,
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpusDecode10ms);

}  // namespace
}  // namespace vesk::dsp::opus
