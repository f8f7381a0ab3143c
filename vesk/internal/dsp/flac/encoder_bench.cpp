// Our bare-frame encoder beside libFLAC on the same second of 48 kHz audio, frame by frame at
// the block lengths user audio allows (10, 50 and 200 ms), at levels 0, 5 and 8 (libFLAC's 8
// with its exhaustive model search, as ours is exhaustive there). Each iteration times both;
// the counters give speed_ratio = libFLAC time / our time (above 1: ours is faster) and
// size_ratio = our bytes / libFLAC's frame bytes. libFLAC also computes the stream's MD5, which
// its API cannot turn off; its metadata bytes are not counted.

#include <benchmark/benchmark.h>

#include <chrono>

#include "vesk/internal/dsp/flac/encoder.hpp"
#include "vesk/internal/dsp/flac/libflac_peer.hpp"
#include "vesk/internal/dsp/flac/test_signals.hpp"

namespace vesk::dsp::flac {
namespace {

constexpr int kRate = 48000;

std::vector<int16_t> audio(bool speech, int channels) {
  std::vector<double> src =
      speech ? testsig::SpeechLike(kRate, kRate, 21) : testsig::Tone(kRate, kRate, 1000, 12000);
  return testsig::ToPcm(src, channels);
}

void BM_FlacVsLibFlac(benchmark::State& state) {
  const bool speech = state.range(0) == 1;
  const int channels = static_cast<int>(state.range(1));
  const int blockMs = static_cast<int>(state.range(2));
  const int level = static_cast<int>(state.range(3));
  const std::vector<int16_t> pcm = audio(speech, channels);
  const size_t block = static_cast<size_t>(kRate * blockMs / 1000);
  const size_t stride = block * static_cast<size_t>(channels);

  auto enc = NewEncoder(kRate, channels, level);
  if (!enc) {
    state.SkipWithError("encoder");
    return;
  }
  peer::PeerEncoder ref({kRate, static_cast<unsigned>(channels), static_cast<unsigned>(level),
                         static_cast<unsigned>(block), level == 8});
  using Clock = std::chrono::steady_clock;
  double oursSec = 0, refSec = 0;
  size_t oursBytes = 0, refBytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    size_t bytes = 0;
    for (size_t off = 0; off + stride <= pcm.size(); off += stride) {
      auto f = enc->Encode({pcm.data() + off, stride});
      bytes += f->size();
      benchmark::DoNotOptimize(f->data());
    }
    auto t1 = Clock::now();
    auto frames = ref.Encode({pcm.data(), pcm.size() / stride * stride});
    auto t2 = Clock::now();
    size_t rbytes = 0;
    for (const auto& f : *frames) rbytes += f.size();
    oursSec += std::chrono::duration<double>(t1 - t0).count();
    refSec += std::chrono::duration<double>(t2 - t1).count();
    oursBytes = bytes;
    refBytes = rbytes;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = 1e3 * oursSec / n;
  state.counters["libflac_ms"] = 1e3 * refSec / n;
  state.counters["speed_ratio"] = refSec / oursSec;
  state.counters["size_ratio"] = static_cast<double>(oursBytes) / static_cast<double>(refBytes);
  state.counters["realtime_x"] = n / oursSec;  // seconds of audio coded per second
  state.SetLabel(std::string(speech ? "speech" : "tone") + (channels == 1 ? " mono" : " stereo") +
                 " " + std::to_string(blockMs) + "ms level " + std::to_string(level));
}

BENCHMARK(BM_FlacVsLibFlac)
    ->ArgNames({"speech", "ch", "ms", "level"})
    ->ArgsProduct({{1, 0}, {1, 2}, {10, 50, 200}, {0, 5, 8}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vesk::dsp::flac
