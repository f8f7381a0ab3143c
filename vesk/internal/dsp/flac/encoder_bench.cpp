// Our bare-frame encoder beside libFLAC on the same second of 48 kHz audio, frame by frame at the
// block lengths user audio allows (10, 50 and 200 ms), at levels 0, 5 and 8, against two yardsticks
// at level 8: BM_FlacEncode_Reference does the same work, with libFLAC's exhaustive model search
// and our level's three windows, as ours is exhaustive there with them; and
// BM_FlacEncode_Reference_Stock is libFLAC's own level 8 as its users get it (no exhaustive search,
// its own windows), what a user choosing between the two would weigh. Each side builds its encoder
// once per configuration and then codes the second once per iteration: ours a frame per call,
// libFLAC its stream continued (its frames counted in its write callback, which stores nothing).
// The runner prints our throughput as a ratio to each yardstick's (x_ref, and at level 8
// x_ref_stock); bytes_per_s gives the coded size of each, of the second coded once more by a new
// encoder outside the timing: both number its frames from 0, where the last timed second carries
// frame numbers as large as each side's own count of iterations made them (a byte more in each
// frame's header from frame 128, and again from 2048). Ours codes bare frames, with no stream
// header to carry a signature, so libFLAC runs without the stream's MD5 (its own flac --no-md5-sum
// setting): both do the same work.

#include <FLAC/stream_encoder.h>
#include <benchmark/benchmark.h>

#include <string>

#include "bench/fail.hpp"
#include "vesk/internal/dsp/flac/encoder.hpp"
#include "vesk/internal/dsp/flac/test_signals.hpp"

// libFLAC exports this setter but declares it in a header it does not install.
extern "C" FLAC__bool FLAC__stream_encoder_set_do_md5(FLAC__StreamEncoder* encoder,
                                                      FLAC__bool value);

namespace vesk::dsp::flac {
namespace {

constexpr int kRate = 48000;

struct Setup {
  bool speech;
  int channels;
  int blockMs;
  int level;
  std::vector<int16_t> pcm;  // one second, interleaved, a whole number of blocks
  size_t block;              // samples per channel per frame
};

Setup setup(const benchmark::State& state) {
  Setup s{state.range(0) == 1,
          static_cast<int>(state.range(1)),
          static_cast<int>(state.range(2)),
          static_cast<int>(state.range(3)),
          {},
          0};
  const std::vector<double> src =
      s.speech ? testsig::SpeechLike(kRate, kRate, 21) : testsig::Tone(kRate, kRate, 1000, 12000);
  s.pcm = testsig::ToPcm(src, s.channels);
  s.block = static_cast<size_t>(kRate * s.blockMs / 1000);
  const size_t stride = s.block * static_cast<size_t>(s.channels);
  s.pcm.resize(s.pcm.size() / stride * stride);
  return s;
}

void finish(benchmark::State& state, const Setup& s, size_t bytes) {
  state.SetItemsProcessed(state.iterations() * kRate);  // samples per channel
  state.counters["bytes_per_s"] = static_cast<double>(bytes);
  state.counters["realtime_x"] =
      benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(std::string(s.speech ? "speech" : "tone") +
                 (s.channels == 1 ? " mono" : " stereo") + " " + std::to_string(s.blockMs) +
                 "ms level " + std::to_string(s.level));
}

// Codes the second once with enc, frame by frame: its size.
size_t codeSecond(Encoder& enc, const Setup& s) {
  const size_t stride = s.block * static_cast<size_t>(s.channels);
  size_t bytes = 0;
  for (size_t off = 0; off + stride <= s.pcm.size(); off += stride) {
    auto f = enc.Encode({s.pcm.data() + off, stride});
    bytes += f->size();
    benchmark::DoNotOptimize(f->data());
  }
  return bytes;
}

void BM_FlacEncode(benchmark::State& state) {
  const Setup s = setup(state);
  auto enc = NewEncoder(kRate, s.channels, s.level);
  auto fresh = NewEncoder(kRate, s.channels, s.level);
  if (!enc || !fresh) {
    bench::Fail(state, "encoder");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(codeSecond(*enc, s));
  finish(state, s, codeSecond(*fresh, s));
}

// libFLAC's encoder for the setup, counting the frames it writes into *bytes; null when it
// cannot be made. At level 8 it searches as ours does, unless stock.
FLAC__StreamEncoder* newReference(const Setup& s, size_t* bytes, bool stock) {
  FLAC__StreamEncoder* enc = FLAC__stream_encoder_new();
  FLAC__stream_encoder_set_channels(enc, static_cast<unsigned>(s.channels));
  FLAC__stream_encoder_set_bits_per_sample(enc, 16);
  FLAC__stream_encoder_set_sample_rate(enc, kRate);
  FLAC__stream_encoder_set_compression_level(enc, static_cast<unsigned>(s.level));
  FLAC__stream_encoder_set_blocksize(enc, static_cast<unsigned>(s.block));
  FLAC__stream_encoder_set_do_md5(enc, false);
  if (s.level == 8 && !stock) {
    FLAC__stream_encoder_set_do_exhaustive_model_search(enc, true);
    FLAC__stream_encoder_set_apodization(enc, "tukey(5e-1);partial_tukey(2);punchout_tukey(3)");
  }
  // Blocks above 4608 samples at 48 kHz are outside the streamable subset.
  if (s.block > 4608) FLAC__stream_encoder_set_streamable_subset(enc, false);
  auto write = [](const FLAC__StreamEncoder*, const FLAC__byte[], size_t n, uint32_t samples,
                  uint32_t, void* cd) -> FLAC__StreamEncoderWriteStatus {
    if (samples > 0) *static_cast<size_t*>(cd) += n;
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  };
  if (FLAC__stream_encoder_init_stream(enc, write, nullptr, nullptr, nullptr, bytes) !=
      FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
    FLAC__stream_encoder_delete(enc);
    return nullptr;
  }
  return enc;
}

void runReference(benchmark::State& state, bool stock) {
  const Setup s = setup(state);
  size_t bytes = 0, freshBytes = 0;
  FLAC__StreamEncoder* enc = newReference(s, &bytes, stock);
  FLAC__StreamEncoder* fresh = newReference(s, &freshBytes, stock);
  if (!enc || !fresh) {
    if (enc) FLAC__stream_encoder_delete(enc);
    if (fresh) FLAC__stream_encoder_delete(fresh);
    bench::Fail(state, "libFLAC encoder");
    return;
  }
  // libFLAC takes 32-bit samples: widened once, outside the timing.
  const std::vector<FLAC__int32> wide(s.pcm.begin(), s.pcm.end());
  const auto frames = static_cast<uint32_t>(s.pcm.size() / static_cast<size_t>(s.channels));
  for (auto _ : state) {
    if (!FLAC__stream_encoder_process_interleaved(enc, wide.data(), frames)) {
      state.SkipWithError("libFLAC process");
      break;
    }
  }
  FLAC__stream_encoder_finish(enc);
  FLAC__stream_encoder_delete(enc);
  // The second's last frame is written when the stream finishes.
  const bool coded = FLAC__stream_encoder_process_interleaved(fresh, wide.data(), frames) &&
                     FLAC__stream_encoder_finish(fresh);
  FLAC__stream_encoder_delete(fresh);
  if (!coded) {
    state.SkipWithError("libFLAC process");
    return;
  }
  finish(state, s, freshBytes);
}

void BM_FlacEncode_Reference(benchmark::State& state) { runReference(state, false); }
void BM_FlacEncode_Reference_Stock(benchmark::State& state) { runReference(state, true); }

void flacArgs(benchmark::internal::Benchmark* b, std::vector<int64_t> levels) {
  b->ArgNames({"speech", "ch", "ms", "level"})
      ->ArgsProduct({{1, 0}, {1, 2}, {10, 50, 200}, levels})
      ->Unit(benchmark::kMillisecond);
}
void everyLevel(benchmark::internal::Benchmark* b) { flacArgs(b, {0, 5, 8}); }
// Below 8 libFLAC's own level is the same work as ours.
void levelEight(benchmark::internal::Benchmark* b) { flacArgs(b, {8}); }
BENCHMARK(BM_FlacEncode)->Apply(everyLevel);
BENCHMARK(BM_FlacEncode_Reference)->Apply(everyLevel);
BENCHMARK(BM_FlacEncode_Reference_Stock)->Apply(levelEight);

}  // namespace
}  // namespace vesk::dsp::flac
