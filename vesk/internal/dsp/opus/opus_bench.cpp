// Opus encode and decode speed against the rate a stream must sustain: 100 frames of 10 ms per
// second. realtime_x is how many such streams one core could carry. Each has its reference, raw
// libopus called directly with the same settings on the same frames.

#include <benchmark/benchmark.h>
#include <opus.h>

#include <cmath>
#include <numbers>

#include "bench/fail.hpp"
#include "vesk/internal/dsp/opus/decoder.hpp"
#include "vesk/internal/dsp/opus/encoder.hpp"

namespace vesk::dsp::opus {
namespace {

// setRates divides the frame count by this, so 50000 measured frames a second would read as a
// realtime_x of 500.
constexpr double kFramesPerSecondNeeded = 100;

// Returns interleaved 48 kHz samples of a buzzing tone: twelve harmonics at amplitude 1/h over a
// pitch gliding between 100 and 180 Hz. Each channel gets the same value, so stereo input is the
// mono signal twice.
std::vector<float> speechLike(size_t frames, int channels) {
  std::vector<float> out(frames * static_cast<size_t>(channels));
  double phase = 0;
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / 48000;
    // The phase is summed step by step because the pitch moves; multiplying the current pitch by t
    // would make the waveform sweep wrongly.
    phase += 2 * std::numbers::pi * (140 + 40 * std::sin(2 * std::numbers::pi * 0.7 * t)) / 48000;
    double v = 0;
    for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) / h;
    // The envelope runs from 0.1 to 1.0. Even if all harmonics peaked together (the sum of 1/h is
    // about 3.10), the result stays below 0.78, inside the float full scale of 1.0.
    v *= 0.25 * (0.55 + 0.45 * std::sin(2 * std::numbers::pi * 3.1 * t));
    for (int c = 0; c < channels; ++c)
      out[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] = static_cast<float>(v);
  }
  return out;
}

// Call it after the timing loop, when iterations() holds the final count. kIsRate then divides the
// counter by the elapsed time.
void setRates(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());  // frames
  state.counters["realtime_x"] =
      benchmark::Counter(static_cast<double>(state.iterations()) / kFramesPerSecondNeeded,
                         benchmark::Counter::kIsRate);
}

void BM_OpusEncode10ms(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  const Application app = static_cast<Application>(state.range(1));
  auto enc = CreateEncoder(48000, channels, app).value();
  // The IQ compressor's rate: a figure at the default rate would be another encoder's.
  if (app == kApplicationAudio && !enc.SetBitrate(200000)) {
    bench::Fail(state, "bit rate refused");
    return;
  }
  // One second of input is prepared outside the timing loop, so only encoding is measured.
  const auto audio = speechLike(48000, channels);
  const size_t stride = 480 * static_cast<size_t>(channels);
  std::vector<uint8_t> out(kMaxPacketBytes);
  size_t off = 0;
  for (auto _ : state) {
    auto n = enc.EncodeFloat({audio.data() + off, stride}, out);
    benchmark::DoNotOptimize(n);
    // The length is 100 whole strides (96000 / 960 for stereo), so the offset returns to exactly 0
    // after frame 100 and a frame never runs past the end.
    off = (off + stride) % audio.size();
  }
  setRates(state);
}

void BM_OpusEncode10ms_Reference(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  const int app = static_cast<int>(state.range(1));
  int rc = 0;
  OpusEncoder* enc = opus_encoder_create(48000, channels, app, &rc);
  if (rc != OPUS_OK) {
    bench::Fail(state, "libopus encoder");
    return;
  }
  // The raw encoder has no owner, so this early return has to destroy it as well as the normal
  // path.
  if (app == OPUS_APPLICATION_AUDIO && opus_encoder_ctl(enc, OPUS_SET_BITRATE(200000)) != OPUS_OK) {
    opus_encoder_destroy(enc);
    bench::Fail(state, "libopus bit rate refused");
    return;
  }
  const auto audio = speechLike(48000, channels);
  const size_t stride = 480 * static_cast<size_t>(channels);
  std::vector<uint8_t> out(kMaxPacketBytes);
  size_t off = 0;
  for (auto _ : state) {
    // libopus takes 480 samples per channel here, while the wrapper above is given a span of 480 *
    // channels values.
    auto n = opus_encode_float(enc, audio.data() + off, 480, out.data(),
                               static_cast<opus_int32>(out.size()));
    benchmark::DoNotOptimize(n);
    off = (off + stride) % audio.size();
  }
  opus_encoder_destroy(enc);
  setRates(state);
}

// 2051 is libopus's restricted low-delay application and 2049 its audio one; only the latter gets
// the 200000 bit/s setting, the others run at the default rate.
void encodeArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"ch", "app"})->Args({1, 2051})->Args({2, 2051})->Args({2, 2049});
}
BENCHMARK(BM_OpusEncode10ms)->Apply(encodeArgs);
BENCHMARK(BM_OpusEncode10ms_Reference)->Apply(encodeArgs);

// A second of speech as 10 ms mono packets from the restricted low-delay encoder.
std::vector<std::vector<uint8_t>> packets() {
  auto enc = CreateEncoder(48000, 1, kApplicationRestrictedLowDelay).value();
  const auto audio = speechLike(48000, 1);
  std::vector<std::vector<uint8_t>> out;
  for (size_t off = 0; off + 480 <= audio.size(); off += 480) {
    std::vector<uint8_t> p(kMaxPacketBytes);
    int n = enc.EncodeFloat({audio.data() + off, 480}, p).value();
    // Cut to the encoded length, because the decode benchmarks pass p.size() on as the packet
    // length.
    p.resize(static_cast<size_t>(n));
    out.push_back(std::move(p));
  }
  return out;
}

void BM_OpusDecode10ms(benchmark::State& state) {
  auto dec = CreateDecoder(48000, 1).value();
  const auto all = packets();
  std::vector<float> pcm(480);
  size_t i = 0;
  for (auto _ : state) {
    // After the last of the 100 packets the first follows again, with the decoder's state carried
    // over; the reference does the same.
    const auto& p = all[i++ % all.size()];
    auto n = dec.DecodeFloat(p, p.size(), pcm);
    benchmark::DoNotOptimize(n);
  }
  setRates(state);
}

void BM_OpusDecode10ms_Reference(benchmark::State& state) {
  int rc = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 1, &rc);
  const auto all = packets();
  std::vector<float> pcm(480);
  size_t i = 0;
  for (auto _ : state) {
    const auto& p = all[i++ % all.size()];
    // The last argument, 0, asks for normal decoding and not for forward error correction data.
    auto n =
        opus_decode_float(dec, p.data(), static_cast<opus_int32>(p.size()), pcm.data(), 480, 0);
    benchmark::DoNotOptimize(n);
  }
  opus_decoder_destroy(dec);
  setRates(state);
}
BENCHMARK(BM_OpusDecode10ms);
BENCHMARK(BM_OpusDecode10ms_Reference);

}  // namespace
}  // namespace vesk::dsp::opus
