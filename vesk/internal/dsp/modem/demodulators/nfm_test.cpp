/*
 * Checks the narrow-FM and wide-FM demodulators from end to end on synthetic signals. Each signal
 * runs through in short blocks, so loop, filter and squelch state must carry over from one block
 * to the next. Levels are measured from a later sample on, once the loops and filters have
 * settled, and are held against values worked out from the deviation and the gains. Refused
 * settings are checked through the captured log lines and the values kept.
 */
#include "vesk/internal/dsp/modem/demodulators/nfm.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "vesk/internal/dsp/modem/demodulators/test_support.hpp"
#include "vesk/internal/dsp/modem/demodulators/wfm.hpp"
#include "vesk/internal/dsp/testsignals/signals.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::dsp::modem::demodulators {
namespace {

namespace ts = testsignals;
using testing::kRate;

TEST(DemodulatorNFM, RecoversAToneAtItsDeviation) {
  // The discriminator gives the scaled frequency step and the de-emphasis (2000 samples)
  // integrates it back, so a tone at deviation D comes out at an amplitude of about D / 6250,
  // times the loop's response: critically damped at 1500 Hz, 1 / (1 + (f / 1500)^2).
  struct Case {
    double toneHz, devHz;
  };
  for (const Case c : {Case{1000, 3000}, Case{600, 1500}, Case{2000, 5000}}) {
    SCOPED_TRACE(c.toneHz);
    DemodulatorNFM d(testing::Params48k());
    const auto out = testing::Demodulate(d, ts::Nfm(48000, kRate, c.toneHz, c.devHz));
    const auto re = ts::Real(out, 24000);
    const auto tone = ts::MeasureTone(re, kRate, 300, 4000);
    EXPECT_NEAR(tone.freqHz, c.toneHz, 0.2);
    // For 1000 Hz at 3000 Hz deviation: 3000 / 6250 = 0.48, divided by 1 + 0.444, gives 0.332.
    const double want = c.devHz / 6250 / (1 + std::pow(c.toneHz / 1500, 2));
    EXPECT_NEAR(tone.amp, want, 0.06 * want);
    // The discriminator writes the same value to both parts, and exact equality shows that the
    // later filters treat the two alike.
    EXPECT_EQ(re, ts::Imag(out, 24000));
  }
}

TEST(DemodulatorNFM, SteadyCarrierGivesSilence) {
  DemodulatorNFM d(testing::Params48k());
  const auto out = testing::Demodulate(d, ts::ComplexTone(96000, kRate, 2000, 1));
  // 2 pi 2000 / 48000 = 0.2618 rad per sample; the sign is negative because the loop's phase runs
  // opposite to the signal's.
  EXPECT_NEAR(d.Discriminator().FrequencyRad(), -0.2618, 1e-4);
  // At a constant frequency the AFC copy equals the loop's frequency, so their difference, the
  // audio, dies away.
  EXPECT_LT(ts::Rms(ts::Real(out, 72000)), 1e-3);
}

// One demodulator runs through all the steps, because the result between the two levels depends on
// the state left by the step before.
TEST(DemodulatorNFM, SquelchOpensAndClosesAtItsThreshold) {
  Params p = testing::Params48k();
  p.SquelchEnabled = true;
  p.SquelchThreshold = -30;
  DemodulatorNFM d(p);
  struct Step {
    double db;
    bool muted;
  };
  // Mean power of a carrier of amplitude a is a^2; it opens above -29 dB and closes below -31:
  // -40 dB (shut), -28.5 (opens), -30.5 (holds open), -31.5 (closes), -29.5 (stays shut).
  for (const Step s : {Step{-40, true}, Step{-28.5, false}, Step{-30.5, false}, Step{-31.5, true},
                       Step{-29.5, true}}) {
    SCOPED_TRACE(s.db);
    // Power is amplitude squared, so dB / 20 gives the amplitude: -40 dB is 0.01.
    const double amp = std::pow(10, s.db / 20);
    const auto out = testing::Demodulate(d, ts::Nfm(24000, kRate, 1000, 3000, 0, 0, amp));
    EXPECT_EQ(d.Discriminator().Mute(), s.muted);
    const double level = ts::Rms(ts::Real(out, 14400));
    if (s.muted) {
      EXPECT_LT(level, 1e-4);
    } else {
      // The open tone has an amplitude of about 0.332, an RMS of 0.235.
      EXPECT_GT(level, 0.2);
    }
  }
  logs::Capture cap;
  d.SetSquelchThreshold(-200);
  EXPECT_EQ(d.Discriminator().Threshold(), -180);
  d.SetSquelchThreshold(3);
  EXPECT_EQ(d.Discriminator().Threshold(), 0);
  // The refused NaN leaves the 0 dB that the 3 was clamped to, which is the value the log line
  // must name.
  d.SetSquelchThreshold(NAN);
  EXPECT_EQ(
      cap.Count("NfmDemodulator:SetSquelchThreshold:threshold NaN is not finite, keeping 0 dB"),
      1u);
}

// The signal carries a 1000 Hz tone at 3000 Hz deviation plus the 88.5 Hz tone at 600 Hz. The
// detector gets the first second to decide; the last half second is measured.
TEST(DemodulatorNFM, CtcssOpensForItsToneOnlyAndNotchesIt) {
  struct Case {
    int64_t index;
    bool opens;
  };
  // Transmitted tone 88.5 Hz (index 8); its neighbours 7 and 9 stay shut.
  for (const Case c : {Case{8, true}, Case{7, false}, Case{9, false}}) {
    SCOPED_TRACE(c.index);
    Params p = testing::Params48k();
    p.CtcssEnabled = true;
    p.CtcssIndex = c.index;
    p.SquelchThreshold = -40;  // the carrier squelch ramp applies with CTCSS on
    DemodulatorNFM d(p);
    EXPECT_TRUE(d.Discriminator().SquelchOn());  // the CTCSS switch alone turns the ramp on
    const auto out = testing::Demodulate(d, ts::Nfm(72000, kRate, 1000, 3000, 88.5, 600));
    const auto re = ts::Real(out, 48000);
    if (c.opens) {
      EXPECT_FALSE(d.Detector().Mute());
      // The 1000 Hz tone must keep its full level of 0.332, so the notch may not touch the audio
      // around it.
      EXPECT_NEAR(ts::ToneAmplitude(re, kRate, 1000), 3000 / 6250.0 / (1 + 1 / 2.25), 0.02);
      // The notch removes the tone from the audio: far below its 600 / 6250 unfiltered level.
      EXPECT_LT(ts::ToneAmplitude(re, kRate, 88.5), 0.1 * 600 / 6250.0);
    } else {
      EXPECT_TRUE(d.Detector().Mute());
      EXPECT_LT(ts::Rms(re), 1e-5);
    }
  }
}

TEST(DemodulatorNFM, CtcssIndexRefusals) {
  logs::Capture cap;
  DemodulatorNFM d(testing::Params48k());
  // 41 is the highest index the setter takes; the detector must have an upper neighbour there too.
  d.SetCTCSSIndex(41);
  EXPECT_FLOAT_EQ(d.Detector().UpperNeighbour(), 259.182f);
  for (int64_t bad : {42, -1}) d.SetCTCSSIndex(bad);
  // A refused index leaves the last good one in force.
  EXPECT_EQ(d.CtcssIndex(), 41);
  EXPECT_EQ(cap.Count("error set ctcss index: 42"), 1u);
  EXPECT_EQ(cap.Count("error set ctcss index: -1"), 1u);
  EXPECT_EQ(cap.Count("CTCSS INDEX WAS SET 41"), 1u);
  d.SetMinSampleRate(0);
  EXPECT_EQ(cap.Count("DemodulatorNFM:SetMinSampleRate:sample rate 0 is not usable, keeping 48000"),
            1u);
}

// 96000 is accepted but lies under the 125 kHz that RDS needs; 40000 is under the 48 kHz audio
// rate and, like NaN, gives way to 192000.
TEST(DemodulatorWFM, RateChoiceAndRds) {
  logs::Capture cap;
  struct Case {
    double given, used;
    bool rds;
  };
  for (const Case c : {Case{96000, 96000, false}, Case{40000, 192000, true},
                       Case{NAN, 192000, true}, Case{250000, 250000, true}}) {
    SCOPED_TRACE(c.given);
    Params p = testing::Params48k();
    p.LowestWfmSample = c.given;
    DemodulatorWFM d(p);
    EXPECT_EQ(d.InputRate(), c.used);
    EXPECT_EQ(d.HasRds(), c.rds);
    // Before the first block the state equals a default record, with or without RDS.
    EXPECT_EQ(d.Broadcast(), demodulators::Broadcast{});
  }
  EXPECT_EQ(cap.Count("DemodulatorWFM:New:sample rate 40000 is not usable, taking 192000"), 1u);
}

TEST(DemodulatorWFM, StereoAudioAtHalfScaleWithTheStation) {
  const double rate = 250000;
  ts::Multiplex m;
  m.leftAmp = 0.4;
  m.leftHz = 1000;
  m.preEmphasis = true;
  m.rdsBits = ts::EncodeGroups(ts::StationGroups(0x4A51, "VESK", "Left only"));
  const auto in = ts::WideFm(m, static_cast<size_t>(rate * 2.2), rate);
  Params p = testing::Params48k();
  p.LowestWfmSample = rate;
  p.Stereo = true;
  DemodulatorWFM d(p);
  // 2500 samples are 10 ms at 250 kHz and give about 480 audio samples.
  const auto audio = testing::Demodulate(d, in, 2500);
  ASSERT_NEAR(static_cast<double>(audio.size()), 2.2 * 48000, 2);
  const auto left = ts::Real(audio, 48000), right = ts::Imag(audio, 48000);
  const auto tone = ts::MeasureTone(left, 48000, 300, 3000);
  EXPECT_NEAR(tone.freqHz, 1000, 0.2);
  // The expected level is 0.18, in which 0.5 is the scale Demodulate applies to the decoder's
  // audio.
  EXPECT_NEAR(tone.amp, 0.5 * 0.9 * 0.4, 0.01);
  // 30 dB of separation leaves the right channel less than 1/32 of the left, about 0.0057.
  EXPECT_GT(20 * std::log10(tone.amp / ts::ToneAmplitude(right, 48000, 1000)), 30);
  const auto b = d.Broadcast();
  EXPECT_TRUE(b.Stereo.Enabled);
  EXPECT_TRUE(b.Stereo.Locked);
  EXPECT_EQ(b.Station.PI, 0x4A51);
  EXPECT_EQ(b.Station.Station, "VESK");
  EXPECT_EQ(b.Station.Text, "Left only");
  // The version starts at 0, so a higher one shows that the station changed at least once.
  EXPECT_GT(b.Version, 0u);
}

TEST(DemodulatorWFM, AudioReplacesTheBlockInItsOwnStorage) {
  DemodulatorWFM d(testing::Params48k());  // 192 kHz: a quarter of the input comes out
  Signal block(800, {1, 0});
  const auto* storage = block.data();
  d.Demodulate(&block);
  EXPECT_EQ(block.size(), 200u);
  // 200 samples fit the block's capacity, so the vector is resized in place and the pointer must
  // stay the same.
  EXPECT_EQ(block.data(), storage);
  Signal bad(800, {NAN, 1});
  d.Demodulate(&bad);
  for (const auto& s : bad) ASSERT_TRUE(std::isfinite(s.real()) && std::isfinite(s.imag()));
}

}  // namespace
}  // namespace vesk::dsp::modem::demodulators
