/*
 * Runs the demodulators on synthetic signals and checks tone frequency, amplitude and polarity,
 * then squelch switching, refused settings and bad samples. The AM measurements skip the start of
 * the output, where loop and filter still settle. Refusals are checked through captured log lines,
 * so changing those texts breaks these tests.
 */
#include "vesk/internal/dsp/modem/demodulators/am.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>

#include "vesk/internal/dsp/modem/demodulators/am_hypot.hpp"
#include "vesk/internal/dsp/modem/demodulators/cw.hpp"
#include "vesk/internal/dsp/modem/demodulators/default.hpp"
#include "vesk/internal/dsp/modem/demodulators/default_with_heterodyne.hpp"
#include "vesk/internal/dsp/modem/demodulators/default_with_squelch.hpp"
#include "vesk/internal/dsp/modem/demodulators/test_support.hpp"
#include "vesk/internal/dsp/testsignals/signals.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::dsp::modem::demodulators {
namespace {

namespace ts = testsignals;
using testing::kRate;

TEST(AMHypot, RecoversTheModulatingTone) {
  AMHypot d(testing::Params48k());
  const auto out = testing::Demodulate(d, ts::Am(48000, kRate, 1000, 0.5, 0.4));
  const auto re = ts::Real(out, 24000), im = ts::Imag(out, 24000);
  const auto tone = ts::MeasureTone(re, kRate, 200, 5000);
  EXPECT_NEAR(tone.freqHz, 1000, 0.2);
  // The envelope swings by 0.4 * 0.5 = 0.2 around the carrier level, which the DC blocker removes.
  EXPECT_NEAR(tone.amp, 0.4 * 0.5, 0.002);
  EXPECT_EQ(re, im);
  // A steady carrier gives nothing once the DC blocker settles.
  AMHypot c(testing::Params48k());
  const auto flat = testing::Demodulate(c, ts::ComplexTone(48000, kRate, 30, 0.7));
  EXPECT_LT(std::abs(flat.back().real()), 1e-3);
}

TEST(AM, LocksOffCentreAndInvertsTheEnvelope) {
  AM d(testing::Params48k());
  const auto in = ts::Am(96000, kRate, 1000, 0.5, 0.4, 20);
  const auto out = testing::Demodulate(d, in);
  const auto re = ts::Real(out, 48000);
  const auto ref = ts::Tone(96000, kRate, 1000, 1);
  // Lock is on the negative real axis, so the audio is the tone upside down and the correlation is
  // near -1.
  EXPECT_LT(ts::Correlation(re, std::vector<double>(ref.begin() + 48000, ref.end())), -0.999);
  EXPECT_EQ(re, ts::Imag(out, 48000));
  EXPECT_NEAR(ts::MeasureTone(re, kRate, 200, 5000).amp, 0.2, 0.005);
  // The loop turns against the carrier's 20 Hz offset, hence the minus sign.
  EXPECT_NEAR(d.FrequencyRad(), -2 * std::numbers::pi * 20 / kRate, 1e-4);
}

TEST(PowerSquelch, HysteresisAroundTheThreshold) {
  // Squelch on at -60 dB: -69.5 dB mutes (below -61), -60 dB holds, -59.5 dB opens (above -59).
  auto makers = std::vector<std::function<std::unique_ptr<Demodulator>(const Params&)>>{
      NewDemodulatorAM, NewDemodulatorAMHypot,
      [](const Params& p) { return NewDefaultWithSquelch(3, p); }};
  for (size_t m = 0; m < makers.size(); ++m) {
    SCOPED_TRACE(m);
    Params p = testing::Params48k();
    p.SquelchEnabled = true;
    p.SquelchThreshold = -60;
    auto d = makers[m](p);
    auto muted = [&](double db) {
      // Amplitude 10^(dB/20) gives a block whose mean power is the wanted level: -60 dB is
      // amplitude 0.001.
      auto block = ts::ComplexTone(200, kRate, 1000, std::pow(10.0, db / 20));
      d->Demodulate(&block);
      const PowerSquelch* s = nullptr;
      // Each maker returns one of three final classes, so exactly one cast succeeds and s is set.
      if (auto* a = dynamic_cast<AM*>(d.get())) s = &a->Squelch();
      if (auto* a = dynamic_cast<AMHypot*>(d.get())) s = &a->Squelch();
      if (auto* a = dynamic_cast<DefaultWithSquelch*>(d.get())) s = &a->Squelch();
      return s->Mute();
    };
    // State carries from call to call, so the order matters: -60 dB lies inside the band and keeps
    // the initial open state here, but keeps the mute two lines on.
    EXPECT_FALSE(muted(-60));
    EXPECT_TRUE(muted(-69.5));
    EXPECT_TRUE(muted(-60));
    // Opening needs more than -59 dB and closing less than -61 dB; the levels from here on
    // straddle each edge by 0.1 dB.
    EXPECT_TRUE(muted(-59.1));
    EXPECT_FALSE(muted(-58.9));
    EXPECT_FALSE(muted(-60.9));
    EXPECT_TRUE(muted(-61.1));
  }
}

TEST(DefaultWithSquelch, GainAppliesOnlyWhileEnabled) {
  Params p = testing::Params48k();
  p.SquelchThreshold = -20;
  DefaultWithSquelch d(4, p);
  auto weak = ts::ComplexTone(200, kRate, 1000, 0.01);  // -40 dB
  auto block = weak;
  d.Demodulate(&block);
  EXPECT_EQ(block, weak);  // muted, but the squelch is off
  // The mute state follows the level with the squelch off; only the gain is held back.
  EXPECT_TRUE(d.Squelch().Mute());
  d.SetSquelchEnabled(true);
  block = weak;
  d.Demodulate(&block);
  EXPECT_LT(std::abs(block.back()), 1e-8);
  // One step takes 0.98 of the target 1e-7 plus 0.02 of the old gain, which is still 1 because
  // Step does not run while disabled.
  EXPECT_NEAR(std::abs(block[0]), 0.01 * (0.98e-7 + 0.02), 1e-6);  // from the last gain, 1
  auto strong = ts::ComplexTone(200, kRate, 1000, 1);
  d.Demodulate(&strong);
  EXPECT_NEAR(std::abs(strong.back()), 1, 1e-9);
}

TEST(PowerSquelch, ThresholdClampsAndRefusals) {
  logs::Capture cap;
  DefaultWithSquelch d(3, testing::Params48k());
  struct Case {
    double given, stored;
  };
  // Finite values are clamped to -150..0 dB, while the non-finite ones below are refused and leave
  // the stored threshold.
  for (const Case c : {Case{-200, -150}, Case{10, 0}, Case{-42, -42}}) {
    d.SetSquelchThreshold(c.given);
    EXPECT_EQ(d.Squelch().Threshold(), c.stored);
  }
  d.SetSquelchThreshold(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(d.Squelch().Threshold(), -42);
  EXPECT_EQ(
      cap.Count(
          "DefaultWithSquelch:SetSquelchThreshold:threshold NaN is not finite, keeping -42 dB"),
      1u);
  AM a(testing::Params48k());
  a.SetSquelchThreshold(std::numeric_limits<double>::infinity());
  EXPECT_EQ(cap.Count("AM:SetSquelchThreshold:threshold +Inf is not finite, keeping 0 dB"), 1u);
}

TEST(AMDemodulators, NonFiniteSamplesReadAsZero) {
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    auto d = mode == 0 ? NewDemodulatorAMHypot(testing::Params48k())
                       : NewDemodulatorAM(testing::Params48k());
    Signal block(200, {0, 0});
    // Only one sample is bad, so the later ones show whether it leaked into filter or loop state.
    block[5] = {std::numeric_limits<double>::quiet_NaN(), 1};
    d->Demodulate(&block);
    for (const auto& s : block) {
      ASSERT_TRUE(std::isfinite(s.real()) && std::isfinite(s.imag()));
      ASSERT_EQ(s, std::complex<double>(0, 0));
    }
    // The NaN sample adds no power but still counts in the length: (25 + 0) / 2.
    EXPECT_DOUBLE_EQ(rmsPower(std::vector<std::complex<double>>{{3, 4}, {NAN, 0}}), 12.5);
  }
}

TEST(CW, CarrierAtCentreIsHeardAtThePitch) {
  Params p = testing::Params48k();
  p.CwPitch = 600;
  CW d(p);
  const auto out = testing::Demodulate(d, ts::ComplexTone(48000, kRate, 0, 0.3));
  // The real part alone reads 600 Hz whether the shift went up or down.
  const auto tone = ts::MeasureTone(ts::Real(out), kRate, 100, 3000);
  EXPECT_NEAR(tone.freqHz, 600, 0.1);
  EXPECT_NEAR(tone.amp, 0.3, 0.003);
  logs::Capture cap;
  d.SetCwPitch(NAN);
  d.SetMinSampleRate(0);
  EXPECT_EQ(cap.Count("CW:SetCwPitch:pitch NaN is not finite"), 1u);
  EXPECT_EQ(cap.Count("CW:SetMinSampleRate:sample rate 0 is not usable"), 1u);
}

TEST(DefaultWithHeterodyne, ShiftsByTheOffsetAtTheInputRate) {
  Params p = testing::Params48k();
  p.SampleRate = kRate;
  p.DiguOffset = -1500;  // the manager stores minus the user's offset
  DefaultWithHeterodyne d(9, p);
  auto out = testing::Demodulate(d, ts::ComplexTone(9600, kRate, 500, 1));
  // The oscillator's frequency is subtracted: 500 - (-1500) = 2000 Hz.
  EXPECT_NEAR(ts::ComplexToneAmplitude(out, kRate, 2000), 1, 0.01);
  logs::Capture cap;
  DefaultWithHeterodyne bad(3, p);
  EXPECT_EQ(
      cap.Count(
          "DefaultWithHeterodyne:NewDefaultWithHeterodyne:unknown modulation 3, no offset applied"),
      1u);
  auto in = ts::ComplexTone(200, kRate, 500, 1);
  auto block = in;
  bad.Demodulate(&block);
  // With no offset set the block still passes through the oscillator, hence a tolerance instead of
  // equality.
  for (size_t k = 0; k < in.size(); ++k) ASSERT_NEAR(std::abs(block[k] - in[k]), 0, 1e-12);
  bad.Demodulate(nullptr);
  EXPECT_EQ(cap.Count("Have nil signal in Default With Heterodyne"), 1u);
}

TEST(Default, PassesBitForBit) {
  Default d(10);
  EXPECT_EQ(d.Modulation(), 10);
  auto in = ts::ComplexTone(200, kRate, 1234, 0.7);
  in[3] = {NAN, INFINITY};
  auto block = in;
  d.Demodulate(&block);
  // Bytes are compared because NaN never equals itself, so == would fail on sample 3.
  EXPECT_EQ(std::memcmp(block.data(), in.data(), in.size() * sizeof(in[0])), 0);
  d.Demodulate(nullptr);
}

}  // namespace
}  // namespace vesk::dsp::modem::demodulators
