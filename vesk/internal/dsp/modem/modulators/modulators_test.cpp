/*
 * Checks the modulators by sending known tones or constants through them and measuring the
 * amplitude at the expected output frequency, and by reading back clamped settings and captured
 * log lines. Most signal tests go through run, which feeds one modulator piece by piece, and then
 * drop the start of the output, where the filters are still filling. Each test builds its own
 * modulators, so no filter memory passes from one test to another.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "vesk/internal/dsp/modem/modulators/am.hpp"
#include "vesk/internal/dsp/modem/modulators/default.hpp"
#include "vesk/internal/dsp/modem/modulators/dig.hpp"
#include "vesk/internal/dsp/modem/modulators/nfm.hpp"
#include "vesk/internal/dsp/modem/modulators/params.hpp"
#include "vesk/internal/dsp/modem/modulators/ssb.hpp"
#include "vesk/internal/dsp/testsignals/signals.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::dsp::modem::modulators {
namespace {

namespace ts = testsignals;
using Complex = std::complex<double>;
constexpr double kRate = 48000;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Works on its own copy of the input and returns it modulated. Only whole pieces are processed,
// and a remainder would come back unchanged, so the callers use lengths that are multiples of 200.
std::vector<Complex> run(Modulator& m, std::vector<Complex> in) {
  for (size_t i = 0; i + kPieceLength <= in.size(); i += kPieceLength) {
    m.Modulate(std::span<Complex>(in).subspan(i, kPieceLength));
  }
  return in;
}

// Zero, NaN and a negative rate each have to be logged and replaced by 48000. The bands show it
// too: 2700 / 48000 is 0.05625, and the USB band carries the opposite sign.
TEST(Modulators, UnusableRateFallsBackTo48k) {
  logs::Capture cap;
  AM am(0, 2700, 1, 800);
  EXPECT_EQ(am.SampleRate(), 48000);
  EXPECT_EQ(cap.Count("modulators:NewAM:sample rate 0 is not usable, using 48000"), 1u);
  Nfm nfm(kNaN, 8500, 6250, 800);
  EXPECT_EQ(cap.Count("modulators:NewNfm:sample rate NaN is not usable, using 48000"), 1u);
  const Params p = NewParams(-1);
  EXPECT_EQ(
      cap.Count("modulators:NewParams:sample rate -1 is not usable, normalizing bands by 48000"),
      1u);
  EXPECT_DOUBLE_EQ(p.Lsb.High, 2700 / 48000.0);
  EXPECT_DOUBLE_EQ(p.Usb.High, -2700 / 48000.0);
}

TEST(Modulators, TapsAreClampedOrRefused) {
  struct Case {
    double given;
    int64_t filterTaps;
    double stored;
    const char* line;
  };
  // Out-of-range counts are clamped, while NaN is refused and keeps 800. The last row shows that
  // the stored value keeps its fraction and the filter does not; its null line means that no
  // message is looked for.
  const Case cases[] = {
      {10, 16, 16, "modulators:validTaps:taps 10 is out of range 16-4096, clamped to 16"},
      {5000, 4096, 4096, "modulators:validTaps:taps 5000 is out of range 16-4096, clamped to 4096"},
      {kNaN, 800, 800, "AM:SetTaps:taps NaN is not usable, keeping 800"},
      {800.9, 800, 800.9, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    logs::Capture cap;
    AM am(kRate, 2700, 1, 800);
    am.SetTaps(c.given);
    EXPECT_EQ(am.FilterTaps(), c.filterTaps);
    EXPECT_EQ(am.Taps(), c.stored);
    if (c.line != nullptr) {
      EXPECT_EQ(cap.Count(c.line), 1u);
    }
    if (std::isnan(c.given)) {
      EXPECT_EQ(cap.Count("modulators:validTaps:taps NaN is not finite"), 1u);
    }
  }
}

TEST(AMModulator, IndexGivesScaleAndCarrier) {
  AM am(kRate, 2700, 0.5, 800);
  EXPECT_DOUBLE_EQ(am.Scale(), 0.375);
  EXPECT_DOUBLE_EQ(am.Offset(), 0.625);
  // Silence leaves the carrier alone. After 2000 samples an 800-tap filter has long filled, so the
  // last sample can stand for the settled output.
  const auto out = run(am, std::vector<Complex>(2000, {0, 0}));
  EXPECT_NEAR(out.back().real(), 0.625, 1e-6);
  EXPECT_NEAR(out.back().imag(), 0, 1e-6);
}

// An ordinary receiver hears AM through its envelope: the transmitter's mono audio, handed over
// as (x, x), must lift the carrier on the in-phase part only, or the envelope bends.
TEST(AMModulator, EnvelopeCarriesTheAudioUndistortedAndQuadratureNothing) {
  struct Case {
    double index, audioAmp, depth, maxThdDb;
  };
  // depth = scale * amplitude / offset, with scale 0.25 + 0.25 index and offset 1 - scale.
  const Case cases[] = {
      {1, 1, 1.0, -40},
      {1, 0.5, 0.5, -50},
      {0.5, 1, 0.6, -50},
      {0, 1, 1.0 / 3, -50},
  };
  constexpr double kToneHz = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "index " << c.index << ", audio " << c.audioAmp);
    AM am(kRate, 2700, c.index, 800);
    const auto tone = ts::Tone(48000, kRate, kToneHz, c.audioAmp);
    std::vector<Complex> in(tone.size());
    for (size_t k = 0; k < tone.size(); ++k) in[k] = {tone[k], tone[k]};
    const auto out = run(am, in);
    const std::vector<Complex> tail(out.begin() + 4000, out.end());
    std::vector<double> envelope(tail.size());
    for (size_t k = 0; k < tail.size(); ++k) envelope[k] = std::abs(tail[k]);
    double carrier = 0;
    for (double v : envelope) carrier += v;
    carrier /= static_cast<double>(envelope.size());
    // With the mean removed, the tone and distortion measurements see the recovered audio without
    // the carrier.
    for (double& v : envelope) v -= carrier;
    EXPECT_NEAR(carrier, am.Offset(), 1e-3);
    EXPECT_NEAR(ts::ToneAmplitude(envelope, kRate, kToneHz) / carrier, c.depth, 0.01);
    const double thd = ts::ThdDb(envelope, kRate, kToneHz);
    EXPECT_LT(thd, c.maxThdDb);
    EXPECT_LT(ts::ToneAmplitude(ts::Imag(tail), kRate, kToneHz), 1e-6);
    EXPECT_LT(ts::Rms(ts::Imag(tail)), 1e-6);
  }
}

// The constructor moves the cut-off from 6000 to 2700 and logs it once; setting 2700 again must
// not log or retune. Infinity is clamped to 20000 like any large number, and only NaN is refused.
TEST(AMModulator, BandwidthClampsAndRedesignsOnce) {
  logs::Capture cap;
  AM am(kRate, 2700, 1, 800);
  EXPECT_EQ(cap.Count("am fc: 2700"), 1u);
  am.SetBandwidth(2700);
  EXPECT_EQ(cap.Count("am fc: 2700"), 1u);
  am.SetBandwidth(std::numeric_limits<double>::infinity());
  EXPECT_EQ(am.Fc(), 20000);
  am.SetBandwidth(kNaN);
  EXPECT_EQ(cap.Count("AM:SetBandwidth:cutoff NaN is not a number, keeping 20000"), 1u);
}

TEST(SSBModulator, DefaultLsbBandIsPositive) {
  const Params p = NewParams(kRate);
  SSB lsb(3, kRate, p.Lsb.Low, p.Lsb.High, p.Lsb.ModulationCoefficient, p.Lsb.Taps);
  const auto up = run(lsb, ts::ComplexTone(4000, kRate, 1000, 0.5));
  const std::vector<Complex> tailUp(up.begin() + 2000, up.end());
  // The expected amplitude is 0.5 times the gain of 1.41498, about 0.707.
  EXPECT_NEAR(ts::ComplexToneAmplitude(tailUp, kRate, 1000), 0.5 * 1.41498, 0.005);
  // A fresh modulator keeps remains of the first tone out of this measurement. The mirrored tone
  // has to fall below a thousandth of its input amplitude.
  SSB lsb2(3, kRate, p.Lsb.Low, p.Lsb.High, 1, 800);
  const auto down = run(lsb2, ts::ComplexTone(4000, kRate, -1000, 0.5));
  const std::vector<Complex> tailDown(down.begin() + 2000, down.end());
  EXPECT_LT(ts::ComplexToneAmplitude(tailDown, kRate, -1000), 0.5 * 1e-3);
  logs::Capture cap;
  // One bad cut-off refuses the pair, so the lower edge keeps its earlier value.
  lsb.SetFcs(kNaN, 0.1);
  EXPECT_DOUBLE_EQ(lsb.Fc1(), p.Lsb.Low);
  EXPECT_EQ(cap.Count("SSB:SetFcs:cutoffs NaN and 0.1 must be finite"), 1u);
}

TEST(DIGModulator, ShiftsDownByTheOffset) {
  const Params p = NewParams(kRate);
  DIG dig(9, kRate, p.Digu.Low, p.Digu.High, 1000, 800, 1);
  const auto out = run(dig, ts::ComplexTone(4000, kRate, 1500, 0.5));
  const std::vector<Complex> tail(out.begin() + 2000, out.end());
  // The tone at 1500 Hz comes out at 1500 - 1000 = 500 Hz, with the fixed gain applied even though
  // the coefficient passed is 1.
  EXPECT_NEAR(ts::ComplexToneAmplitude(tail, kRate, 500), 0.5 * 1.41498, 0.005);
}

TEST(NfmModulator, DeviationClampAndStep) {
  Nfm nfm(kRate, 8500, 20000, 800);
  EXPECT_EQ(nfm.Deviation(), 12000);
  // The clamped deviation gives 12000 / 48000 * pi, a quarter of pi per sample, so a full turn
  // takes 8 samples.
  EXPECT_DOUBLE_EQ(nfm.Step(), 12000 / kRate * std::numbers::pi);
  nfm.SetFc(500);
  EXPECT_EQ(nfm.Fc(), 1000);
  // A constant input of 1 advances the phase by the step: a tone at 6 kHz.
  Nfm wide(kRate, 15000, 12000, 800);
  const auto w = run(wide, std::vector<Complex>(24000, {1, 1}));
  // The 8000 samples left hold exactly 1000 periods of the 6 kHz tone.
  const std::vector<Complex> wtail(w.begin() + 16000, w.end());
  EXPECT_NEAR(ts::ComplexToneAmplitude(wtail, kRate, 6000), 1, 0.01);
}

TEST(NfmModulator, FreshModulatorStartsWith240Zeros) {
  Nfm nfm(kRate, 8500, 6250, 800);
  const auto out = run(nfm, ts::ComplexTone(2000, kRate, 1000, 0.5));
  // The silence is longer than one piece: it covers the first 200 samples and 40 of the next, so
  // it has to carry over between calls. The comparison is exact, and the output must then grow
  // gradually.
  for (size_t k = 0; k < 240; ++k) ASSERT_EQ(out[k], Complex(0, 0)) << k;
  EXPECT_GT(std::abs(out[240]), 0);
  EXPECT_LT(std::abs(out[300]), std::abs(out[1900]));
}

TEST(DefaultModulator, Silent) {
  Default d;
  EXPECT_EQ(d.Modulation(), -1);
  // The block goes to Modulate directly because 333 is no multiple of 200, and run would leave the
  // last 133 samples untouched.
  auto block = ts::ComplexTone(333, kRate, 1000, 1);
  d.Modulate(block);
  for (const auto& s : block) ASSERT_EQ(s, Complex(0, 0));
}

}  // namespace
}  // namespace vesk::dsp::modem::modulators
