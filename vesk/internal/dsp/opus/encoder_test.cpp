/*
 * Tests the encoder and decoder wrappers together with libopus: argument checks and their exact
 * messages, bitrate clamping, the uninitialised and moved-from states, and signal quality after
 * decoding. Quality is measured with generated sines: tone makes frames that join into one
 * continuous signal, and componentAt measures how much of a chosen frequency comes back.
 */
#include "vesk/internal/dsp/opus/encoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

#include "vesk/internal/dsp/opus/decoder.hpp"
#include "vesk/internal/dsp/opus/ring_buffer_bytes_frame.hpp"

namespace vesk::dsp::opus {
namespace {

// Makes interleaved sine samples. start is the index of the first sample within a longer signal,
// so calls with f * 480 join into one unbroken sine when the frequency stays the same.
std::vector<float> tone(size_t frames, int channels, double rate, double freqHz, double amp,
                        size_t start = 0) {
  std::vector<float> out(frames * static_cast<size_t>(channels));
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(start + i) / rate;
    for (int c = 0; c < channels; ++c) {
      // The second channel a quarter period later, so a swapped channel would show.
      const double ph = 2 * std::numbers::pi * freqHz * t - c * std::numbers::pi / 2;
      out[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] =
          static_cast<float>(amp * std::sin(ph));
    }
  }
  return out;
}

// Amplitude of the component at freqHz and the share of the signal's energy it holds.
struct Component {
  // Peak value, not RMS: a sine of amplitude 0.25 reads 0.25.
  double amplitude;
  double share;
};
// Correlates one channel with a complex exponential at freqHz. A matching sine of amplitude A sums
// to A * n / 2, hence the factor 2 below. This is exact when the n samples hold whole periods,
// which the callers arrange: 480 samples at 48000 Hz hold 6 periods of 600 Hz.
Component componentAt(const std::vector<float>& x, int channels, int channel, double rate,
                      double freqHz) {
  std::complex<double> acc;
  double energy = 0;
  const size_t n = x.size() / static_cast<size_t>(channels);
  for (size_t i = 0; i < n; ++i) {
    const double v = x[i * static_cast<size_t>(channels) + static_cast<size_t>(channel)];
    acc += v * std::polar(1.0, -2 * std::numbers::pi * freqHz * static_cast<double>(i) / rate);
    energy += v * v;
  }
  const double amp = 2 * std::abs(acc) / static_cast<double>(n);
  // A sine's mean square is half its squared amplitude, so a pure tone gives a share of 1.
  const double toneEnergy = amp * amp / 2 * static_cast<double>(n);
  // Silence has no energy to divide by and reports a share of 0.
  return {amp, energy > 0 ? toneEnergy / energy : 0};
}

// Each case runs both directions, which must give the same message. 44100 Hz with 3 channels is
// wrong twice and must report the rate.
TEST(OpusCodec, ConstructorsCheckRateThenChannels) {
  struct Case {
    int rate, channels;
    const char* err;
  } cases[] = {
      {44100, 1, "error sample rate"},
      {44100, 3, "error sample rate"},
      {48000, 3, "quantity of channels error, expected 1 or 2, receive: 3"},
      {48000, 0, "quantity of channels error, expected 1 or 2, receive: 0"},
      {8000, 1, nullptr},
      {12000, 2, nullptr},
      {16000, 1, nullptr},
      {24000, 2, nullptr},
      {48000, 2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate * 10 + c.channels);
    auto e = CreateEncoder(c.rate, c.channels, kApplicationAudio);
    auto d = CreateDecoder(c.rate, c.channels);
    if (c.err == nullptr) {
      ASSERT_TRUE(e);
      ASSERT_TRUE(d);
      EXPECT_EQ(e->Channels(), c.channels);
      EXPECT_EQ(d->SampleRate(), c.rate);
      continue;
    }
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Message(), c.err);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Message(), c.err);
  }
  // Rate and channels are valid, so the wrapper's own checks pass and libopus refuses with -1, its
  // bad-argument code.
  auto bad = CreateEncoder(48000, 1, 1234);  // not an application libopus knows
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "error init: -1");
}

// Counts are totals over 2 channels at 48000 Hz: 960 is 10 ms, 240 is 2.5 ms and 5760 is 60 ms.
// 961 is odd, 900 is 9.375 ms, and 962 is one sample per channel too long.
TEST(OpusCodec, AcceptsOnlyWholeOpusFrames) {
  auto e = CreateEncoder(48000, 2, kApplicationAudio).value();
  std::vector<uint8_t> out(4000);
  struct Case {
    size_t samples;
    const char* err;
  } cases[] = {
      {960, nullptr},
      {240, nullptr},
      {5760, nullptr},
      {961, "opus: input buffer length must be multiple of channels"},
      {900, "opus: input buffer not match to available frame size"},
      {962, "opus: input buffer not match to available frame size"},
      {0, "opus: no data supplied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    std::vector<int16_t> pcm(c.samples, 100);
    std::vector<float> fpcm(c.samples, 0.01f);
    auto a = e.Encode(pcm);
    auto b = e.EncodeFloat(fpcm, out);
    // A new ring for each case, so the count is 1 after success and 0 after failure.
    RingBufferBytesFrame ring(4);
    auto r = e.EncodeFloatInRing(fpcm, ring);
    if (c.err == nullptr) {
      ASSERT_TRUE(a);
      EXPECT_FALSE(a->empty());
      ASSERT_TRUE(b);
      EXPECT_GT(*b, 0);
      ASSERT_TRUE(r);
      EXPECT_EQ(ring.SizeForRead(), 1u);
      continue;
    }
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Message(), c.err);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().Message(), c.err);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.err);
    EXPECT_EQ(ring.SizeForRead(), 0u);
  }
  // The input is a valid 10 ms frame, so only the empty output can cause the refusal.
  auto noOut = e.EncodeFloat(std::vector<float>(960), {});
  ASSERT_FALSE(noOut);
  EXPECT_EQ(noOut.error().Message(), "opus: no target buffer");

  // The six durations at 8 kHz.
  auto narrow = CreateEncoder(8000, 1, kApplicationRestrictedLowDelay).value();
  for (size_t n : {20u, 40u, 80u, 160u, 320u, 480u}) {
    EXPECT_TRUE(narrow.Encode(std::vector<int16_t>(n))) << n;
  }
  // 100 samples last 12.5 ms, between two allowed durations.
  EXPECT_FALSE(narrow.Encode(std::vector<int16_t>(100)));
}

TEST(OpusCodec, BitrateIsClamped) {
  // Encoders set to a clamped rate write the same packets as those set to the limit itself.
  auto packets = [](int bitrate) {
    // A new encoder per run, because packets depend on earlier frames; equal bytes then mean equal
    // settings.
    auto e = CreateEncoder(48000, 1, kApplicationAudio).value();
    EXPECT_TRUE(e.SetBitrate(bitrate));
    std::vector<uint8_t> all;
    for (size_t f = 0; f < 20; ++f) {
      // The pitch rises 37 Hz per frame, from 440 to 1143 Hz, so the input is not one steady tone.
      auto pcm = tone(480, 1, 48000, 440 + 37.0 * static_cast<double>(f), 0.5, f * 480);
      std::vector<uint8_t> out(1500);
      int n = e.EncodeFloat(pcm, out).value();
      all.insert(all.end(), out.begin(), out.begin() + n);
    }
    return all;
  };
  EXPECT_EQ(packets(1000), packets(6000));
  EXPECT_EQ(packets(600000), packets(510000));
  // Without this, an encoder that ignored the bitrate would pass the two checks above.
  EXPECT_NE(packets(6000), packets(64000));
}

TEST(OpusCodec, UninitialisedCodecsRefuseEverything) {
  Encoder e;
  std::vector<uint8_t> out(100);
  RingBufferBytesFrame ring(2);
  EXPECT_TRUE(common::Is(e.Encode(std::vector<int16_t>(480)).error(), ErrNil));
  EXPECT_TRUE(common::Is(e.EncodeFloat(std::vector<float>(480), out).error(), ErrNil));
  EXPECT_TRUE(common::Is(e.EncodeFloatInRing(std::vector<float>(480), ring).error(), ErrNil));
  EXPECT_TRUE(common::Is(e.SetBitrate(64000).error(), ErrNil));
  // Empty input still reports the missing state, so the p_ check must come before the data check.
  EXPECT_EQ(e.Encode({}).error().Message(), "opus is not init");
  e.Reset();
  Decoder d;
  std::vector<float> pcm(480);
  EXPECT_TRUE(common::Is(d.DecodeFloat(out, 10, pcm).error(), ErrNil));
  EXPECT_TRUE(common::Is(d.RecoveryFloat(pcm).error(), ErrNil));
  d.Reset();

  // A moved-from codec is uninitialised too; the moved-to one works.
  auto live = CreateEncoder(48000, 1, kApplicationAudio).value();
  Encoder moved = std::move(live);
  // Uses the source after the move on purpose: its p_ must now be null.
  EXPECT_TRUE(common::Is(live.Encode(std::vector<int16_t>(480)).error(), ErrNil));  // NOLINT
  EXPECT_TRUE(moved.Encode(std::vector<int16_t>(480)));
}

TEST(OpusCodec, DecoderChecksItsArguments) {
  auto d = CreateDecoder(48000, 2).value();
  std::vector<uint8_t> data(10, 0);
  std::vector<float> pcm(960);
  // Claims 12 bytes of a 10-byte span, which would make libopus read past its end.
  auto r = d.DecodeFloat(data, 12, pcm);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "data length error, len(data): 10, receive: 12");
  EXPECT_EQ(d.DecodeFloat({}, 0, pcm).error().Message(), "opus: no data supplied");
  EXPECT_EQ(d.DecodeFloat(data, 10, {}).error().Message(), "opus: target buffer empty");
  std::vector<float> odd(961);
  EXPECT_EQ(d.DecodeFloat(data, 10, odd).error().Message(),
            "opus: target buffer capacity must be multiple of channels");
  EXPECT_EQ(d.RecoveryFloat(odd).error().Message(),
            "opus: target buffer capacity must be multiple of channels");
  EXPECT_EQ(d.RecoveryFloat({}).error().Message(), "opus: target buffer empty");
  // A packet whose table of contents asks for more frames than it carries.
  const std::vector<uint8_t> broken = {0x03, 0xFF, 0x01};
  // Span and length agree, so the wrapper lets the packet through; -4 is libopus's invalid-packet
  // code.
  auto b = d.DecodeFloat(broken, broken.size(), pcm);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "opus decode error: -4");

  auto mono = CreateDecoder(48000, 1).value();
  std::vector<float> frame(480);
  // Concealment also works before any packet has been decoded, and reports the whole requested
  // frame.
  EXPECT_EQ(mono.RecoveryFloat(frame).value(), 480);
}

TEST(OpusCodec, ToneSurvivesTheRoundTrip) {
  struct Case {
    int rate, channels;
    Application app;
    size_t frame;
  } cases[] = {
      {48000, 1, kApplicationRestrictedLowDelay, 480},
      {48000, 2, kApplicationAudio, 480},
      {16000, 1, kApplicationRestrictedLowDelay, 320},
      {8000, 2, kApplicationAudio, 80},
  };
  const double freq = 1000, amp = 0.25;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate * 10 + c.channels);
    auto e = CreateEncoder(c.rate, c.channels, c.app).value();
    ASSERT_TRUE(e.SetBitrate(64000));
    auto d = CreateDecoder(c.rate, c.channels).value();
    std::vector<float> decoded;
    const size_t frames = static_cast<size_t>(c.rate) / c.frame / 2;  // half a second
    for (size_t f = 0; f < frames; ++f) {
      auto pcm = tone(c.frame, c.channels, c.rate, freq, amp, f * c.frame);
      std::vector<uint8_t> packet(1500);
      int n = e.EncodeFloat(pcm, packet).value();
      std::vector<float> out(c.frame * static_cast<size_t>(c.channels));
      // The returned count is per channel, so stereo expects c.frame as well.
      ASSERT_EQ(d.DecodeFloat(packet, static_cast<size_t>(n), out).value(),
                static_cast<int>(c.frame));
      decoded.insert(decoded.end(), out.begin(), out.end());
    }
    // Past the codec's start-up, the tone is there at its level and little else is.
    std::vector<float> tail(decoded.begin() + static_cast<long>(decoded.size() / 2), decoded.end());
    for (int ch = 0; ch < c.channels; ++ch) {
      // The tail lasts 0.25 s in each case: 250 whole periods of 1000 Hz and 375 of 1500 Hz, so
      // the tone does not leak into the measurement at 1500 Hz.
      Component k = componentAt(tail, c.channels, ch, c.rate, freq);
      // Within 1 dB of 0.25, so between about 0.22 and 0.28.
      EXPECT_NEAR(20 * std::log10(k.amplitude / amp), 0, 1.0) << ch;
      EXPECT_GT(k.share, 0.98) << ch;
      Component off = componentAt(tail, c.channels, ch, c.rate, freq * 1.5);
      EXPECT_LT(off.amplitude, amp / 100) << ch;
    }
  }
}

TEST(OpusCodec, ConcealsAMissingPacket) {
  auto e = CreateEncoder(48000, 1, kApplicationRestrictedLowDelay).value();
  auto d = CreateDecoder(48000, 1).value();
  std::vector<float> out(480);
  // Gives the decoder 0.3 s of steady tone to extrapolate from.
  for (size_t f = 0; f < 30; ++f) {
    auto pcm = tone(480, 1, 48000, 600, 0.3, f * 480);
    std::vector<uint8_t> buf(1500);
    int n = e.EncodeFloat(pcm, buf).value();
    ASSERT_TRUE(d.DecodeFloat(buf, static_cast<size_t>(n), out));
  }
  std::vector<float> concealed(480);
  ASSERT_EQ(d.RecoveryFloat(concealed).value(), 480);
  Component k = componentAt(concealed, 1, 0, 48000, 600);
  EXPECT_GT(k.amplitude, 0.3 / 10);  // the tone carries on instead of a gap
  // More than half the energy must still be at 600 Hz, so noise of similar loudness fails.
  EXPECT_GT(k.share, 0.5);
}

}  // namespace
}  // namespace vesk::dsp::opus
