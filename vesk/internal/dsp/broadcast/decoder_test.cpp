#include "vesk/internal/dsp/broadcast/decoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "vesk/internal/dsp/testsignals/signals.hpp"

namespace vesk::dsp::broadcast {
namespace {

namespace ts = testsignals;
using Complex = std::complex<double>;

// Runs the decoder over the signal in blocks of the given length; gives all audio.
std::vector<Complex> run(Decoder& d, const std::vector<Complex>& in, size_t block) {
  std::vector<Complex> all, out;
  for (size_t i = 0; i < in.size(); i += block) {
    const size_t n = std::min(block, in.size() - i);
    const size_t got = d.Process(std::span<const Complex>(in).subspan(i, n), out);
    EXPECT_EQ(got, out.size());
    all.insert(all.end(), out.begin(), out.end());
  }
  return all;
}

double separationDb(const std::vector<Complex>& audio, size_t from, double toneHz) {
  const auto l = ts::Real(audio, from);
  const auto r = ts::Imag(audio, from);
  return 20 * std::log10(ts::ToneAmplitude(l, 48000, toneHz) / ts::ToneAmplitude(r, 48000, toneHz));
}

TEST(BroadcastDecoder, OutputCountFollowsTheRateRatio) {
  struct Case {
    double rate;
    size_t block;
  };
  const Case cases[] = {{192000, 800}, {250000, 1000}, {312500, 1250}, {156250, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    for (bool stereo : {false, true}) {
      Decoder d(c.rate, 48000);
      d.SetStereo(stereo);
      const std::vector<Complex> in(static_cast<size_t>(c.rate), Complex(1, 0));
      size_t total = 0;
      std::vector<Complex> out;
      for (size_t i = 0; i < in.size(); i += c.block) {
        const size_t n = std::min(c.block, in.size() - i);
        const size_t got = d.Process(std::span<const Complex>(in).subspan(i, n), out);
        if (c.rate == 192000) {
          EXPECT_EQ(got, c.block / 4);
        }
        total += got;
      }
      EXPECT_NEAR(static_cast<double>(total), 48000, 1.0);
    }
  }
}

TEST(BroadcastDecoder, BasebandIsScaledTo75kHz) {
  struct Case {
    double offsetHz, want;
  };
  for (const Case c : {Case{75000, 1.0}, Case{-37500, -0.5}, Case{0, 0}}) {
    SCOPED_TRACE(c.offsetHz);
    const double rate = 384000;
    Decoder d(rate, 48000);
    const std::vector<double> silent(4000, 0.0);
    const auto in = ts::FmModulate(silent, rate, 1, 1, c.offsetHz);
    std::vector<Complex> out;
    d.Process(in, out);
    const auto bb = d.Baseband();
    ASSERT_EQ(bb.size(), in.size());
    for (size_t k = 100; k < bb.size(); ++k) ASSERT_NEAR(bb[k], c.want, 1e-9);
  }
}

TEST(BroadcastDecoder, MonoWithoutPilotOrWithStereoOff) {
  const double rate = 192000;
  ts::Multiplex m;
  m.leftAmp = 0.5;
  m.preEmphasis = true;
  struct Case {
    const char* name;
    bool pilot, stereo;
  };
  for (const Case c : {Case{"no pilot", false, true}, Case{"stereo off", true, false}}) {
    SCOPED_TRACE(c.name);
    m.pilot = c.pilot;
    Decoder d(rate, 48000);
    d.SetStereo(c.stereo);
    const auto audio = run(d, ts::WideFm(m, static_cast<size_t>(rate), rate), 800);
    for (size_t k = 0; k < audio.size(); ++k) ASSERT_EQ(audio[k].real(), audio[k].imag());
    // The mono sum carries 0.45 of the left tone.
    const auto tone = ts::MeasureTone(ts::Real(audio, 24000), 48000, 500, 2000);
    EXPECT_NEAR(tone.freqHz, 1000, 0.5);
    EXPECT_NEAR(tone.amp, 0.45 * 0.5, 0.02 * 0.45 * 0.5);
    const Stereo s = d.Stereo();
    EXPECT_EQ(s.Enabled, c.stereo);
    EXPECT_FALSE(s.Locked);
    if (!c.stereo) {
      EXPECT_EQ(s, Stereo{});
    }
  }
}

TEST(BroadcastDecoder, PilotLocksAfterPointFourSecondsAndSeparatesStereo) {
  for (double rate : {192000.0, 312500.0}) {
    SCOPED_TRACE(rate);
    ts::Multiplex m;
    m.leftAmp = 0.5;
    m.leftHz = 1000;
    m.preEmphasis = true;
    Decoder d(rate, 48000);
    d.SetStereo(true);
    const auto in = ts::WideFm(m, static_cast<size_t>(rate * 1.2), rate);
    const size_t block = static_cast<size_t>(rate / 100);  // 10 ms
    std::vector<Complex> audio, out;
    bool lockedEarly = false;
    for (size_t i = 0; i < in.size(); i += block) {
      d.Process(std::span<const Complex>(in).subspan(i, std::min(block, in.size() - i)), out);
      audio.insert(audio.end(), out.begin(), out.end());
      if (i + block < static_cast<size_t>(0.39 * rate) && d.Stereo().Locked) lockedEarly = true;
    }
    EXPECT_FALSE(lockedEarly);
    const Stereo s = d.Stereo();
    EXPECT_TRUE(s.Enabled);
    EXPECT_TRUE(s.Locked);
    EXPECT_NEAR(s.Pilot, 0.1, 0.01);
    const size_t from = static_cast<size_t>(0.6 * 48000);
    EXPECT_GT(separationDb(audio, from, 1000), 30);
    const auto left = ts::MeasureTone(ts::Real(audio, from), 48000, 500, 2000);
    EXPECT_NEAR(left.freqHz, 1000, 0.5);
    EXPECT_NEAR(left.amp, 0.9 * 0.5, 0.03 * 0.45);
  }
}

// Every wide-FM rate of the radios that can carry the stereo multiplex (the FM channel of 75 kHz
// deviation and the 53 kHz of the multiplex need more than 106 kHz; 78.125 and 96 kHz cannot),
// 240 kHz among them (1.92 MHz halved three times), and 250 kHz: a left tone at full level stays
// out of the right channel by 30 dB, at its own level. Separation suffers first at the upper
// audio tones, so two are tried.
TEST(BroadcastDecoder, SeparatesStereoAtEveryWideFmRate) {
  for (double rate : {156250.0, 192000.0, 240000.0, 250000.0, 312500.0, 384000.0}) {
    for (double toneHz : {1000.0, 5000.0}) {
      SCOPED_TRACE(testing::Message() << rate << " Hz, tone at " << toneHz << " Hz");
      ts::Multiplex m;
      m.leftAmp = 0.5;
      m.leftHz = toneHz;
      m.preEmphasis = true;
      Decoder d(rate, 48000);
      d.SetStereo(true);
      const auto in = ts::WideFm(m, static_cast<size_t>(rate * 1.2), rate);
      const auto audio = run(d, in, static_cast<size_t>(rate / 100));
      ASSERT_TRUE(d.Stereo().Locked);
      const size_t from = static_cast<size_t>(0.6 * 48000);
      EXPECT_GT(separationDb(audio, from, toneHz), 30);
      EXPECT_NEAR(ts::ToneAmplitude(ts::Real(audio, from), 48000, toneHz), 0.9 * 0.5, 0.03 * 0.45);
    }
  }
}

TEST(BroadcastDecoder, StereoPathsStayInStepAfterSwitchingBackOn) {
  // At the fractional rates the stereo downsampler stands still while stereo is off; it must
  // resume at the mono position or left and right smear into each other.
  // In step, 156.25 kHz gives less separation of its own (the channel is barely wide enough).
  struct Case {
    double rate, minDb;
  };
  for (const Case c : {Case{156250, 33}, Case{312500, 45}, Case{250000, 45}}) {
    const double rate = c.rate;
    SCOPED_TRACE(rate);
    ts::Multiplex m;
    m.leftAmp = 0.1;  // keeps the FM signal inside 156.25 kHz
    m.leftHz = 3000;
    const auto in = ts::WideFm(m, static_cast<size_t>(rate * 1.6), rate);
    Decoder d(rate, 48000);
    d.SetStereo(true);
    const size_t block = 1013;  // leaves fractional positions at every block end
    std::vector<Complex> out, tail;
    for (size_t i = 0, k = 0; i < in.size(); i += block, ++k) {
      const double t = static_cast<double>(i) / rate;
      d.SetStereo(t < 0.5 || t > 0.63);
      d.Process(std::span<const Complex>(in).subspan(i, std::min(block, in.size() - i)), out);
      if (t > 1.1) tail.insert(tail.end(), out.begin(), out.end());
    }
    ASSERT_TRUE(d.Stereo().Locked);
    // Out of step by a fraction of an output sample, the separation falls to 30..40 dB.
    EXPECT_GT(separationDb(tail, 0, 3000), c.minDb);
  }
}

TEST(BroadcastDecoder, MonoOutputDoesNotDependOnBlockBoundaries) {
  // (With stereo on, the pilot's lock is decided per block, by design.)
  for (double rate : {192000.0, 250000.0}) {
    SCOPED_TRACE(rate);
    ts::Multiplex m;
    m.leftAmp = 0.3;
    const auto in = ts::WideFm(m, 60001, rate);  // not ending on an output position
    Decoder whole(rate, 48000), split(rate, 48000);
    const auto a = run(whole, in, in.size());
    std::vector<Complex> b, out;
    const size_t steps[] = {1, 999, 4096, 7};
    for (size_t i = 0, k = 0; i < in.size(); ++k) {
      const size_t n = std::min(steps[k % 4], in.size() - i);
      split.Process(std::span<const Complex>(in).subspan(i, n), out);
      b.insert(b.end(), out.begin(), out.end());
      i += n;
    }
    ASSERT_EQ(a.size(), b.size());
    for (size_t k = 0; k < a.size(); ++k) ASSERT_NEAR(std::abs(a[k] - b[k]), 0, 1e-9) << k;
  }
}

TEST(BroadcastDecoder, HighPassRemovesTheOffsetOfAMistunedCarrier) {
  const double rate = 192000;
  Decoder d(rate, 48000);
  const auto tone = ts::Tone(static_cast<size_t>(rate), rate, 1000, 0.3);
  const auto in = ts::FmModulate(tone, rate, 75000, 1, 15000);  // 0.2 of full deviation off
  const auto audio = run(d, in, 800);
  const auto l = ts::Real(audio, 24000);
  double mean = 0;
  for (double v : l) mean += v;
  mean /= static_cast<double>(l.size());
  EXPECT_LT(std::abs(mean), 1e-3);
  EXPECT_GT(ts::ToneAmplitude(l, 48000, 1000), 0.1);
}

// Switched on before any block, it reports the switch with no lock and no level.
TEST(BroadcastDecoder, StereoBeforeTheFirstBlock) {
  Decoder d(192000, 48000);
  EXPECT_EQ(d.Stereo(), Stereo{});
  d.SetStereo(true);
  EXPECT_EQ(d.Stereo(), (Stereo{true, false, 0}));
}

}  // namespace
}  // namespace vesk::dsp::broadcast
