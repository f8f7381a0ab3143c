/*
 * Drives audioEncoder with blocks of complex samples at 48000 Hz, left in the real part and right
 * in the imaginary part, and checks the numbered records it returns. Opus records are decoded by
 * libopus, FLAC frames by the peer decoder and PCM by joining bytes, and the tone found in the
 * result is compared with the one put in. A new format shows up at the next Encode call, which
 * first gives the old stream's padded tail, and the counter runs on across formats. Log captures
 * pin the error lines, and small fakes exercise ResetAudioFormats.
 */
#include "vesk/internal/device/streams/receive/audio_encoder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "vesk/internal/dsp/flac/libflac_peer.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::device::streams::receive {
namespace {

using dsp::audioformat::Codec;
using dsp::audioformat::Format;
using Block = std::vector<std::complex<double>>;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The defaults for block length and level are values the encoder accepts, so a test of a refused
// format fails on the field it sets and on nothing else.
Format format(Codec codec, int64_t rate, int64_t channels, int64_t blockMs = 50,
              int64_t level = 5) {
  return Format{codec, rate, channels, blockMs, level};
}

// n samples at 48000 Hz from sample `start`: left (real) at fl Hz, right (imaginary) at fr Hz.
Block tone(size_t n, double amplitude, double fl, double fr = 0, size_t start = 0) {
  Block b(n);
  for (size_t i = 0; i < n; ++i) {
    // Time counts from `start`, so blocks made one after another join without a phase jump: the
    // second block of 4800 samples begins at 0.1 s.
    const double t = static_cast<double>(start + i) / 48000.0;
    b[i] = {amplitude * std::sin(2 * std::numbers::pi * fl * t),
            fr > 0 ? amplitude * std::sin(2 * std::numbers::pi * fr * t) : 0.0};
  }
  return b;
}

// Reads 16-bit samples stored low byte first, channels still interleaved.
std::vector<int16_t> pcmSamples(const Audio& a) {
  std::vector<int16_t> s(a.Payload.size() / 2);
  for (size_t i = 0; i < s.size(); ++i) {
    // The two bytes are joined as an int and the cast restores the sign: 0x01, 0x80 give 0x8001,
    // which becomes -32767.
    s[i] = static_cast<int16_t>(a.Payload[2 * i] | (a.Payload[2 * i + 1] << 8));
  }
  return s;
}

std::vector<uint32_t> counters(const std::vector<Audio>& records) {
  std::vector<uint32_t> c;
  for (const auto& r : records) c.push_back(r.Counter);
  return c;
}

// Every record of the stream decoded by libopus, interleaved.
std::vector<float> decodeOpus(const std::vector<Audio>& records, int rate, int channels) {
  int err = 0;
  // One decoder takes the whole stream, because Opus carries state from packet to packet; records
  // must come in coding order.
  OpusDecoder* dec = opus_decoder_create(rate, channels, &err);
  EXPECT_EQ(err, OPUS_OK);
  std::vector<float> out;
  // Room for 10 ms of each channel: 48000 Hz stereo needs 480 * 2 = 960 floats.
  std::vector<float> frame(static_cast<size_t>(rate / 100 * channels));
  for (const auto& r : records) {
    // The frame size is counted per channel, not in floats; the final 0 asks for normal decoding
    // rather than error correction data.
    const int n =
        opus_decode_float(dec, r.Payload.data(), static_cast<opus_int32>(r.Payload.size()),
                          frame.data(), rate / 100, 0);
    EXPECT_EQ(n, rate / 100);
    out.insert(out.end(), frame.begin(), frame.end());
  }
  opus_decoder_destroy(dec);
  return out;
}

// Amplitude of the f Hz component of channel ch of interleaved samples (Hann-windowed DFT bin),
// and the share of the channel's power it carries.
struct Component {
  double amplitude;
  double share;
};
Component component(std::span<const float> x, int channels, int ch, double rate, double f) {
  const size_t n = x.size() / static_cast<size_t>(channels);
  std::complex<double> acc;
  double power = 0, wsum = 0;
  for (size_t i = 0; i < n; ++i) {
    // The window fades both ends to zero, so a tone that does not fit a whole number of cycles
    // still lands almost wholly in its own bin.
    const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / n);
    const double v = x[i * static_cast<size_t>(channels) + static_cast<size_t>(ch)];
    // Turning backwards at f Hz brings that component to a standstill, so its terms add up while
    // other frequencies cancel out.
    acc += w * v * std::polar(1.0, -2 * std::numbers::pi * f * static_cast<double>(i) / rate);
    power += v * v;
    wsum += w;
  }
  // A real sine splits evenly between +f and -f, hence the 2; dividing by the sum of the weights
  // takes the window's own gain out.
  const double amplitude = 2 * std::abs(acc) / wsum;
  // A sine of amplitude A has mean power A * A / 2, so 0.5 gives 0.125, and a channel holding
  // nothing else gives a share near 1.
  return {amplitude, amplitude * amplitude / 2 / (power / static_cast<double>(n))};
}

// The limits are symmetric, so -32768 is not produced. Halves round away from zero, and the limit
// is judged after rounding: 32767.4 becomes 32767 and is no clip, while 32767.5 would become 32768
// and counts as one. NaN gives 0 without being counted.
TEST(Quantize, RoundsLimitsAndCountsEveryValue) {
  struct Case {
    double in;
    int16_t want;
    bool clips;
  } cases[] = {
      {0.5 / 32767, 1, false},
      {-0.5 / 32767, -1, false},
      {0.49 / 32767, 0, false},
      {1.0, 32767, false},
      {-1.0, -32767, false},
      {1.5, 32767, true},
      {-1.5, -32767, true},
      {1e300, 32767, true},
      {-1e300, -32767, true},
      {kInf, 32767, true},
      {-kInf, -32767, true},
      {kNaN, 0, false},
      {-kNaN, 0, false},
      {0.0, 0, false},
      {32767.4 / 32767, 32767, false},
      {32767.5 / 32767, 32767, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // A new counter for each case, so a clipped value must read exactly 1.
    uint64_t clipped = 0;
    EXPECT_EQ(quantize(c.in, clipped), c.want);
    EXPECT_EQ(clipped, c.clips ? 1u : 0u);
  }
}

TEST(AudioEncoder, OpusFramesAreNumberedAndDecodeToTheTone) {
  audioEncoder enc;
  EXPECT_EQ(enc.Format(), dsp::audioformat::Default());
  std::vector<Audio> all;
  for (size_t k = 0; k < 3; ++k) {
    // 4800 samples are 100 ms, ten Opus frames of 480. The start offset keeps the tone continuous
    // over the three calls.
    auto recs = enc.Encode(tone(4800, 0.5, 1000, 0, k * 4800), 1);
    ASSERT_EQ(recs.size(), 10u);
    for (const auto& r : recs) {
      EXPECT_EQ(r.Codec, Codec::Opus);
      EXPECT_EQ(r.Channels, 1);
      EXPECT_EQ(r.SampleRate, 48000u);
      EXPECT_LE(r.Payload.size(), kOpusPacketBytes);
    }
    all.insert(all.end(), recs.begin(), recs.end());
  }
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].Counter, i);
  auto pcm = decodeOpus(all, 48000, 1);
  // The first 100 ms are left out, as they hold the codec's delay and start-up.
  const auto c = component(std::span(pcm).subspan(4800), 1, 0, 48000, 1000);
  // The ratio is in decibels; 1 dB either way accepts amplitudes from about 0.446 to 0.561.
  EXPECT_NEAR(20 * std::log10(c.amplitude / 0.5), 0, 1);
  EXPECT_GT(c.share, 0.95);
}

// Every rate and channel count of each codec, against the independent decoders: Opus and FLAC
// give the tone at its level on each channel, FLAC exactly the samples PCM gives.
TEST(AudioEncoder, EveryRateAndChannelCountDecodes) {
  for (int64_t rate : dsp::audioformat::kSampleRates) {
    for (int channels : {1, 2}) {
      SCOPED_TRACE(::testing::Message() << rate << " Hz, " << channels << " channels");
      // Half a second gives fifty 10 ms frames for Opus and PCM, and twenty-five for FLAC with its
      // 20 ms block. The channels carry different tones, so swapped or mixed channels would show.
      const Block in = tone(24000, 0.4, 700, channels == 2 ? 1900 : 0);
      audioEncoder opus, flac, pcm;
      opus.SetFormat(format(Codec::Opus, rate, channels));
      flac.SetFormat(format(Codec::Flac, rate, channels, 20, 5));
      pcm.SetFormat(format(Codec::Pcm, rate, channels));
      auto o = opus.Encode(in, 1);
      auto f = flac.Encode(in, 1);
      auto p = pcm.Encode(in, 1);
      ASSERT_EQ(o.size(), 50u);
      ASSERT_EQ(f.size(), 25u);
      ASSERT_EQ(p.size(), 50u);
      std::vector<int16_t> pcmAll, flacAll;
      for (const auto& r : p) {
        // Two bytes per sample and 10 ms per record: 8000 Hz mono gives 160 bytes.
        ASSERT_EQ(r.Payload.size(), static_cast<size_t>(2 * channels * rate / 100));
        auto s = pcmSamples(r);
        pcmAll.insert(pcmAll.end(), s.begin(), s.end());
      }
      for (const auto& r : f) {
        EXPECT_EQ(r.Codec, Codec::Flac);
        EXPECT_EQ(r.SampleRate, static_cast<uint32_t>(rate));
        // The bare frame is decoded with its block size, rate and channel count given from
        // outside; rate / 50 is the 20 ms block.
        auto d = dsp::flac::peer::DecodeBareFrame(r.Payload, static_cast<unsigned>(rate / 50),
                                                  static_cast<unsigned>(rate),
                                                  static_cast<unsigned>(channels));
        ASSERT_EQ(d.error, "");
        EXPECT_EQ(d.channels, static_cast<unsigned>(channels));
        flacAll.insert(flacAll.end(), d.samples.begin(), d.samples.end());
      }
      // FLAC is lossless, so any difference means the two paths resampled, rounded or framed the
      // same input differently.
      EXPECT_EQ(flacAll, pcmAll);
      std::vector<float> pcmFloats(pcmAll.begin(), pcmAll.end());
      // Undoes the scaling of the quantizer, whose full scale is 32767.
      for (auto& v : pcmFloats) v /= 32767.0f;
      const auto skip = static_cast<size_t>(rate / 10 * channels);  // filter and codec delay
      auto opusDecoded = decodeOpus(o, static_cast<int>(rate), channels);
      for (const auto* x : {&pcmFloats, &opusDecoded}) {
        auto tail = std::span<const float>(*x).subspan(skip);
        const auto l = component(tail, channels, 0, static_cast<double>(rate), 700);
        EXPECT_NEAR(20 * std::log10(l.amplitude / 0.4), 0, 1);
        if (channels == 2) {
          const auto r = component(tail, channels, 1, static_cast<double>(rate), 1900);
          EXPECT_NEAR(20 * std::log10(r.amplitude / 0.4), 0, 1);
        }
      }
    }
  }
}

TEST(AudioEncoder, PcmAt8kHzKeepsThePartialFrame) {
  audioEncoder enc;
  enc.SetFormat(format(Codec::Pcm, 8000, 1));
  auto recs = enc.Encode(tone(480, 0.3, 500), 1);
  // 480 samples at 48000 Hz become 80 at 8000 Hz, which is one 10 ms frame of 160 bytes.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Payload.size(), 160u);
  EXPECT_EQ(recs[0].SampleRate, 8000u);

  audioEncoder half;
  half.SetFormat(format(Codec::Pcm, 8000, 1));
  // 240 samples become 40, half a frame, so nothing may leave yet.
  EXPECT_TRUE(half.Encode(tone(240, 0.3, 500), 1).empty());
  // 40 samples wait: 200 more at 8000 Hz (1200 at 48000) make three frames.
  EXPECT_EQ(half.Encode(tone(1200, 0.3, 500, 240), 1).size(), 3u);
}

TEST(AudioEncoder, FormatChangeFlushesTheTailAsOnePaddedFrame) {
  logs::Capture cap;
  audioEncoder enc;
  auto first = enc.Encode(tone(580, 0.5, 1000), 1);  // one frame and 100 samples pending
  ASSERT_EQ(first.size(), 1u);
  enc.SetFormat(format(Codec::Pcm, 48000, 1));
  // The new format is reported at once, although the Opus tail has not gone out yet.
  EXPECT_EQ(enc.Format(), format(Codec::Pcm, 48000, 1));
  auto next = enc.Encode(Block(960, {0.25, 0}), 1);
  // The 100 old samples fill one padded Opus frame, and the 960 new ones make two PCM frames; old
  // and new audio never share a frame.
  ASSERT_EQ(next.size(), 3u);
  EXPECT_EQ(next[0].Codec, Codec::Opus);
  EXPECT_EQ(next[1].Codec, Codec::Pcm);
  EXPECT_EQ(next[2].Codec, Codec::Pcm);
  EXPECT_EQ(counters(next), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(cap.Count("[ERROR]"), 0u);

  // Only the FLAC level changes while the codec is Opus: a rebuild all the same, with its tail.
  audioEncoder lvl;
  lvl.Encode(Block(100), 1);
  Format f = dsp::audioformat::Default();
  f.FlacLevel = 8;
  lvl.SetFormat(f);
  // 479 samples are one short of a frame, so the only record here must be the old tail of 100
  // samples, padded.
  auto tail = lvl.Encode(Block(479), 1);
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_EQ(tail[0].Counter, 0u);
  auto after = lvl.Encode(Block(1), 1);  // 479 new samples pending + 1
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].Counter, 1u);
}

TEST(AudioEncoder, ChannelsFollowTheModemWhenTheFormatLeavesThemOpen) {
  audioEncoder enc;
  // The second argument of Encode is the modem's channel count. 1000 samples make two frames and
  // leave 40.
  auto stereo = enc.Encode(tone(1000, 0.4, 600, 1500), 2);
  ASSERT_EQ(stereo.size(), 2u);
  EXPECT_EQ(stereo[0].Channels, 2);
  // Stereo off: the 40 stereo samples pending go out as one stereo frame, then mono.
  auto mono = enc.Encode(tone(960, 0.4, 600, 0, 1000), 1);
  ASSERT_EQ(mono.size(), 3u);
  EXPECT_EQ(mono[0].Channels, 2);
  EXPECT_EQ(mono[1].Channels, 1);
  EXPECT_EQ(counters(mono), (std::vector<uint32_t>{2, 3, 4}));

  // A fixed channel count wins over the modem's.
  audioEncoder fixed;
  fixed.SetFormat(format(Codec::Pcm, 16000, 1));
  auto r = fixed.Encode(tone(480, 0.4, 600, 1500), 2);
  // 480 samples become 160 at 16000 Hz; one channel of them takes 320 bytes, where two would take
  // 640.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Channels, 1);
  EXPECT_EQ(r[0].Payload.size(), 320u);
}

TEST(AudioEncoder, ExtremeSamplesClipAndNaNIsSilence) {
  audioEncoder enc;
  enc.SetFormat(format(Codec::Pcm, 48000, 2));
  Block b(480, {0.1, -0.1});
  b[0] = {kInf, -kInf};
  b[1] = {kNaN, 1e308};
  b[2] = {1.5, -1.0};
  // The format fixes two channels, so the modem's 1 does not drop the right one.
  auto pcm = enc.Encode(b, 1);
  ASSERT_EQ(pcm.size(), 1u);
  auto s = pcmSamples(pcm[0]);
  EXPECT_THAT(std::vector<int16_t>(s.begin(), s.begin() + 8),
              testing::ElementsAre(32767, -32767, 0, 32767, 32767, -32767, 3277, -3277));
  // Counted by value, not by sample pair: both infinities, 1e308 and 1.5. The -1.0 lands exactly
  // on the limit and NaN is silence, so neither counts.
  EXPECT_EQ(enc.Clipped(), 4u);

  // Opus and FLAC take the same extremes and keep coding the stream after them.
  for (Codec codec : {Codec::Opus, Codec::Flac}) {
    SCOPED_TRACE(dsp::audioformat::String(codec));
    logs::Capture cap;
    audioEncoder e;
    e.SetFormat(format(codec, 48000, 1, 10));
    Block bad(480);
    for (size_t i = 0; i < bad.size(); ++i)
      bad[i] = {i % 3 == 0 ? kNaN : (i % 3 == 1 ? kInf : -1e300), 0};
    std::vector<Audio> recs;
    for (auto& r : e.Encode(tone(4800, 0.5, 1000), 1)) recs.push_back(std::move(r));
    for (auto& r : e.Encode(bad, 1)) recs.push_back(std::move(r));
    // Twenty good frames follow the bad one: the first ten let the codec settle, the last ten are
    // measured.
    for (size_t k = 0; k < 20; ++k) {
      for (auto& r : e.Encode(tone(480, 0.5, 1000, 4800 + 480 * k), 1))
        recs.push_back(std::move(r));
    }
    // Ten frames before, one bad and twenty after: a frame that failed to code would be missing
    // here.
    ASSERT_EQ(recs.size(), 31u);
    EXPECT_EQ(cap.Count("[ERROR]"), 0u);
    std::vector<float> tail;
    if (codec == Codec::Opus) {
      auto all = decodeOpus(recs, 48000, 1);
      tail.assign(all.end() - 4800, all.end());
    } else {
      // Ten frames of 480 samples, the same 100 ms as the Opus branch takes.
      for (size_t i = recs.size() - 10; i < recs.size(); ++i) {
        auto d = dsp::flac::peer::DecodeBareFrame(recs[i].Payload, 480, 48000, 1);
        ASSERT_EQ(d.error, "");
        for (auto v : d.samples) tail.push_back(static_cast<float>(v) / 32767.0f);
      }
    }
    for (float v : tail) ASSERT_TRUE(std::isfinite(v));
    EXPECT_NEAR(20 * std::log10(component(tail, 1, 0, 48000, 1000).amplitude / 0.5), 0, 1);
  }
}

// Fields are checked whatever the codec, so a FLAC level of 9 is refused for PCM too. Zero
// channels means the modem decides, which FLAC does not accept: its line shows the modem's 1 but
// names the format's 0 as the reason.
TEST(AudioEncoder, RefusedFormatsLogOnceAndYieldNothing) {
  struct Case {
    const char* name;
    Format format;
    int modemChannels;
    const char* line;
  } cases[] = {
      {"rate 0", format(Codec::Pcm, 0, 1), 1,
       "audioEncoder:rebuild:pcm 0 Hz 1 channels: sample_rate 0 out of range"},
      {"rate 44100", format(Codec::Opus, 44100, 1), 1,
       "audioEncoder:rebuild:opus 44100 Hz 1 channels: sample_rate 44100 out of range"},
      {"codec 9", format(static_cast<Codec>(9), 48000, 1), 1,
       "audioEncoder:rebuild:codec(9) 48000 Hz 1 channels: codec 9 out of range"},
      {"channels 3", format(Codec::Flac, 16000, 3), 1,
       "audioEncoder:rebuild:flac 16000 Hz 3 channels: channels 3 out of range"},
      {"flac channels 0", format(Codec::Flac, 16000, 0), 1,
       "audioEncoder:rebuild:flac 16000 Hz 1 channels: channels 0 out of range"},
      {"block 5 ms", format(Codec::Flac, 8000, 1, 5), 1,
       "audioEncoder:rebuild:flac 8000 Hz 1 channels: flac_block_ms 5 out of range"},
      {"level 9", format(Codec::Pcm, 8000, 1, 50, 9), 1,
       "audioEncoder:rebuild:pcm 8000 Hz 1 channels: flac_level 9 out of range"},
      {"modem channels 3", format(Codec::Opus, 48000, 0), 3,
       "audioEncoder:rebuild:opus 48000 Hz 3 channels: channels 3 out of range"},
      {"modem channels 0", format(Codec::Opus, 24000, 0), 0,
       "audioEncoder:rebuild:opus 24000 Hz 0 channels: channels 0 out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs::Capture cap;
    audioEncoder enc;
    ASSERT_EQ(enc.Encode(Block(960), 1).size(), 2u);  // counters 0 and 1
    enc.Encode(Block(100), 1);
    enc.SetFormat(c.format);
    // The tail of the valid stream still goes out; then nothing.
    auto tail = enc.Encode(Block(48000, {0.5, 0}), c.modemChannels);
    ASSERT_EQ(tail.size(), 1u);
    EXPECT_EQ(tail[0].Counter, 2u);
    // Further blocks with the same refused format stay silent; a second attempt that logged again
    // would break the exact match below.
    for (int k = 0; k < 3; ++k)
      EXPECT_TRUE(enc.Encode(Block(4800, {kNaN, kInf}), c.modemChannels).empty());
    EXPECT_EQ(cap.Messages("[ERROR]"), std::vector<std::string>{c.line});
    // A valid format brings the stream back, its counter where it stopped.
    enc.SetFormat(format(Codec::Pcm, 12000, 1));
    // 480 samples become 120 at 12000 Hz, one whole frame. Its number 3 shows that the refused
    // second of audio used up no counters.
    auto back = enc.Encode(Block(480), 1);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].Counter, 3u);
  }
}

// An encoder that can be built but fails on each frame, to tell coding failures from failures to
// build.
class failingFlac final : public flacFrameEncoder {
 public:
  common::Result<std::vector<uint8_t>> Encode(std::span<const int16_t>) override {
    return common::Fail("disk on fire");
  }
};

TEST(AudioEncoder, CodingFailuresLeaveGapsInTheCounter) {
  logs::Capture cap;
  // The factory is a variable shared by the whole test program, so it is put back before the first
  // ASSERT, which could leave the test early.
  const flacEncoderFactory saved = newFlacEncoder;
  newFlacEncoder = [](int, int, int) -> common::Result<std::unique_ptr<flacFrameEncoder>> {
    return common::Fail("no encoder today");
  };
  audioEncoder enc;
  enc.SetFormat(format(Codec::Flac, 48000, 1, 10));
  // Two 10 ms frames are lost and use up counters 0 and 1.
  EXPECT_TRUE(enc.Encode(Block(960), 1).empty());
  newFlacEncoder = [](int, int, int) -> common::Result<std::unique_ptr<flacFrameEncoder>> {
    return std::make_unique<failingFlac>();
  };
  enc.SetFormat(format(Codec::Flac, 48000, 1, 20));
  // With 20 ms blocks the same 960 samples are a single frame, which uses up counter 2.
  EXPECT_TRUE(enc.Encode(Block(960), 1).empty());
  newFlacEncoder = saved;
  enc.SetFormat(format(Codec::Flac, 48000, 1, 10));
  auto ok = enc.Encode(Block(480), 1);
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].Counter, 3u);
  // The failed build logs once, and then each frame that finds no encoder logs again, unlike a
  // refused format.
  EXPECT_EQ(cap.Messages("[ERROR]"),
            (std::vector<std::string>{
                "audioEncoder:rebuild:flac 48000 Hz 1 channels: no encoder today",
                "audioEncoder:flush:flac frame: no flac encoder",
                "audioEncoder:flush:flac frame: no flac encoder",
                "audioEncoder:flush:flac frame: disk on fire",
            }));
}

TEST(AudioEncoder, BitrateReachesTheOpusEncoderAtOnce) {
  auto bytes = [](const std::vector<Audio>& recs) {
    size_t n = 0;
    for (const auto& r : recs) n += r.Payload.size();
    return n;
  };
  audioEncoder enc;
  // With one second of audio the byte count is the bit rate divided by 8: 128000 gives 16000
  // bytes, here within 20%.
  const size_t high = bytes(enc.Encode(tone(48000, 0.5, 1000), 1));
  // The encoder is already running, so the new rate must take hold without a format change.
  enc.SetBitrate(16000);
  const size_t low = bytes(enc.Encode(tone(48000, 0.5, 1000, 48000), 1));
  EXPECT_NEAR(static_cast<double>(high), 128000 / 8, 128000 / 8 * 0.2);
  EXPECT_NEAR(static_cast<double>(low), 16000 / 8, 16000 / 8 * 0.2);

  // Stored before the encoder exists, applied when it is built.
  audioEncoder early;
  early.SetBitrate(32000);
  EXPECT_NEAR(static_cast<double>(bytes(early.Encode(tone(48000, 0.5, 1000), 1))), 4000, 800);
}

struct fakeReceiver {
  // Starts away from the default, which is Opus, so the test can see that the reset really wrote
  // it.
  Format fmt = format(Codec::Pcm, 8000, 1);
  void SetAudioFormat(const Format& f) { fmt = f; }
};
struct fakeChannel {
  std::shared_ptr<fakeReceiver> rx = std::make_shared<fakeReceiver>();
  fakeReceiver sub;
  std::shared_ptr<fakeReceiver> Rx() { return rx; }
  fakeReceiver& SubRX() { return sub; }
};
struct fakeTx {
  int resets = 0;
  void ResetAudioFormat() { ++resets; }
};
struct fakeStorage {
  std::vector<std::shared_ptr<fakeChannel>> channels;
  fakeTx* tx = nullptr;
  int Receivers() const { return static_cast<int>(channels.size()); }
  std::shared_ptr<fakeChannel> Receiver(int i) {
    // An index out of range gives null instead of reading past the vector.
    return i >= 0 && i < Receivers() ? channels[static_cast<size_t>(i)] : nullptr;
  }
  fakeTx* Tx() { return tx; }
};

TEST(ResetAudioFormats, PutsEveryStreamBackToTheDefault) {
  fakeTx tx;
  fakeStorage st{{std::make_shared<fakeChannel>(), std::make_shared<fakeChannel>()}, &tx};
  ResetAudioFormats(st);
  for (const auto& ch : st.channels) {
    EXPECT_EQ(ch->rx->fmt, dsp::audioformat::Default());
    EXPECT_EQ(ch->sub.fmt, dsp::audioformat::Default());
  }
  // Once for the device, not once per receiver, though there are two.
  EXPECT_EQ(tx.resets, 1);
  // Without a transmitter the receivers must still be reset and the null pointer left alone.
  fakeStorage noTx{{std::make_shared<fakeChannel>()}, nullptr};
  ResetAudioFormats(noTx);
  EXPECT_EQ(noTx.channels[0]->rx->fmt, dsp::audioformat::Default());
}

}  // namespace
}  // namespace vesk::device::streams::receive
