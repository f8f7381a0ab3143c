#include "vesk/internal/device/streams/modem.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "vesk/internal/device/streams/modem_testing.hpp"
#include "vesk/internal/dsp/modem/demodulators/cw.hpp"
#include "vesk/internal/dsp/modem/demodulators/default_with_heterodyne.hpp"
#include "vesk/internal/dsp/modem/demodulators/nfm.hpp"
#include "vesk/internal/dsp/modem/modulators/dig.hpp"
#include "vesk/internal/dsp/modem/modulators/ssb.hpp"
#include "vesk/internal/dsp/testsignals/signals.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::device::streams {
namespace {

namespace broadcast = dsp::broadcast;
namespace demodulators = dsp::modem::demodulators;
namespace modulators = dsp::modem::modulators;
using dsp::modem::Broadcast;
using dsp::modem::kNfm;
using dsp::modem::kWfm;
using dsp::modem::ModulationType;
using dsp::modem::Signal;

namespace ts = dsp::testsignals;
using Complex = std::complex<double>;
constexpr double kRate = 48000;

const demodulators::Demodulator* demodOf(ModemsManager& m) {
  const demodulators::Demodulator* p = nullptr;
  ModemsProbe::WithDemodulator(m, [&](const demodulators::Demodulator& d) { p = &d; });
  return p;
}
const modulators::Modulator* modOf(ModemsManager& m) {
  const modulators::Modulator* p = nullptr;
  ModemsProbe::WithModulator(m, [&](const modulators::Modulator& d) { p = &d; });
  return p;
}

TEST(ModemsManager, FreshManager) {
  ModemsManager m(192000, kRate, 192000);
  EXPECT_EQ(m.Modulation(), -1);
  EXPECT_EQ(ModemsProbe::ModulatorModeOf(m), -1);
  EXPECT_FALSE(m.Stereo());
  EXPECT_EQ(m.Broadcast(), (std::pair<Broadcast, bool>{{}, false}));
  auto block = ts::ComplexTone(200, kRate, 1000, 1);
  const auto in = block;
  m.Demodulate(&block);
  EXPECT_EQ(block, in);
  m.Modulate(block);
  for (const auto& s : block) ASSERT_EQ(s, Complex(0, 0));
  logs::Capture cap;
  m.Demodulate(nullptr);
  EXPECT_EQ(cap.Count("ModemsManager:Demodulate:nil signal"), 1u);
}

TEST(ModemsManager, SwitchToTheCurrentModeKeepsState) {
  ModemsManager m(kRate, kRate, 192000);
  m.SetModulation(6);
  const auto* d = demodOf(m);
  const auto* mod = modOf(m);
  auto block = ts::Nfm(2000, kRate, 1000, 3000);
  m.Demodulate(&block);
  m.SetModulation(6);
  EXPECT_EQ(demodOf(m), d);
  EXPECT_EQ(modOf(m), mod);
  m.SetModulation(5);
  EXPECT_NE(dynamic_cast<const demodulators::CW*>(demodOf(m)), nullptr);
  EXPECT_EQ(ModemsProbe::ModulatorModeOf(m), -1);
  const auto* silent = modOf(m);
  m.SetModulation(2);
  EXPECT_NE(modOf(m), silent);  // a silent modulator answers -1: always rebuilt
}

TEST(ModemsManager, UnknownModePassesThroughAndTransmitsSilence) {
  logs::Capture cap;
  ModemsManager m(kRate, kRate, 192000);
  m.SetModulation(42);
  EXPECT_EQ(cap.Count("ModemsManager:switchDemodulator:unknown modulation 42"), 1u);
  EXPECT_EQ(cap.Count("ModemsManager:switchModulator:unknown modulation 42"), 1u);
  EXPECT_EQ(m.Modulation(), 42);
  auto block = ts::ComplexTone(400, kRate, 1000, 1);
  const auto in = block;
  m.Demodulate(&block);
  EXPECT_EQ(block, in);
  m.Modulate(block);
  for (const auto& s : block) ASSERT_EQ(s, Complex(0, 0));
}

TEST(ModemsManager, SidebandParamsAreNormalisedAndReachOnlyTheirMode) {
  ModemsManager m(kRate, kRate, 192000);
  m.SetModulation(4);
  m.SetLsbParams(300, 2400, 512);
  EXPECT_DOUBLE_EQ(ModemsProbe::ParamsOf(m).mod.Lsb.Low, 0.00625);
  EXPECT_DOUBLE_EQ(ModemsProbe::ParamsOf(m).mod.Lsb.High, 0.05);
  const auto* usb = dynamic_cast<const modulators::SSB*>(modOf(m));
  ASSERT_NE(usb, nullptr);
  EXPECT_DOUBLE_EQ(usb->Fc1(), -10 / kRate);
  m.SetModulation(3);
  const auto* lsb = dynamic_cast<const modulators::SSB*>(modOf(m));
  ASSERT_NE(lsb, nullptr);
  EXPECT_DOUBLE_EQ(lsb->Fc1(), 0.00625);
  EXPECT_EQ(lsb->FilterTaps(), 512);
  // New parameters of the current mode come as a new modulator, built whole.
  m.SetLsbParams(500, 2000, 512);
  const auto* rebuilt = dynamic_cast<const modulators::SSB*>(modOf(m));
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_NE(rebuilt, lsb);
  EXPECT_DOUBLE_EQ(rebuilt->Fc2(), 2000 / kRate);
}

TEST(ModemsManager, DigitalOffsetGoesBothWays) {
  ModemsManager m(kRate, kRate, 192000);
  m.SetModulation(8);
  m.SetDIGlParams(300, 2400, 1000, 512);
  const auto* mod = dynamic_cast<const modulators::DIG*>(modOf(m));
  const auto* dem = dynamic_cast<const demodulators::DefaultWithHeterodyne*>(demodOf(m));
  ASSERT_NE(mod, nullptr);
  ASSERT_NE(dem, nullptr);
  // The heterodyne's oscillator runs at minus the shift asked of it.
  EXPECT_EQ(mod->Oscillator().Frequency(), -1000);
  EXPECT_EQ(dem->Oscillator().Frequency(), 1000);
  m.SetModulation(0);
  m.SetDIGuParams(300, 2400, 700, 512);
  EXPECT_EQ(ModemsProbe::ParamsOf(m).demod.DiguOffset, -700);
  m.SetModulation(9);
  EXPECT_EQ(dynamic_cast<const demodulators::DefaultWithHeterodyne*>(demodOf(m))
                ->Oscillator()
                .Frequency(),
            700);
  EXPECT_EQ(m.Offset(), 700);
}

TEST(ModemsManager, RatesPitchAndFrameChecks) {
  logs::Capture cap;
  ModemsManager m(kRate, kRate, 250000);
  m.SetModulation(7);
  const auto* first = demodOf(m);
  m.SetWfmSampleRate(192000);
  const auto* second = demodOf(m);
  EXPECT_NE(second, first);
  m.SetWfmSampleRate(192000);
  EXPECT_EQ(demodOf(m), second);
  m.SetWfmSampleRate(0);
  EXPECT_EQ(cap.Count("ModemsManager:SetWfmSampleRate:sample rate 0 is not usable, keeping 192000"),
            1u);
  m.SetMinSampleRate(-1);
  EXPECT_EQ(cap.Count("ModemsManager:SetMinSampleRate:sample rate -1 is not usable, keeping 48000"),
            1u);
  m.SetCwPitch(NAN);
  EXPECT_EQ(cap.Count("ModemsManager:SetCwPitch:pitch NaN is not finite, keeping 700"), 1u);
  m.SetCwPitch(-300);
  EXPECT_EQ(ModemsProbe::ParamsOf(m).demod.CwPitch, -300);
  m.SetModulation(5);
  EXPECT_EQ(dynamic_cast<const demodulators::CW*>(demodOf(m))->Oscillator().Frequency(), 300);
  std::vector<Complex> block(450, {1, 1});
  m.SetModulation(3);
  m.Modulate(block);
  EXPECT_EQ(cap.Count("ModemsManager:Modulate:50 samples of a 450 sample signal do not fill a 200 "
                      "sample frame"),
            1u);
  EXPECT_EQ(cap.Count("error filter length -> expected: 200, receive: 50"), 1u);
}

// The reply to the user's stereo choice holds it before the next block takes it up.
TEST(ModemsManager, WideFmStateFollowsTheStereoChoiceAtOnce) {
  ModemsManager m(kRate, kRate, 192000);
  m.SetModulation(7);
  m.SetStereo(true);
  auto [b, wfm] = m.Broadcast();
  EXPECT_TRUE(wfm);
  EXPECT_TRUE(b.Stereo.Enabled);
  EXPECT_FALSE(b.Stereo.Locked);
  Signal block(800, {0.1, 0});
  m.Demodulate(&block);
  m.SetStereo(false);
  EXPECT_EQ(m.Broadcast().first.Stereo, broadcast::Stereo{});
  m.SetModulation(0);
  EXPECT_EQ(m.Broadcast(), (std::pair<Broadcast, bool>{{}, false}));
}

// A wide-FM demodulator handed over replaces the state at once: the pilot and the station of
// the one before are not reported, and the new one's come with its blocks.
TEST(ModemsManager, WideFmStateIsTheCurrentDemodulators) {
  const double rate = 250000;
  ts::Multiplex mx;
  mx.leftAmp = 0.4;
  mx.leftHz = 1000;
  mx.rdsBits = ts::EncodeGroups(ts::StationGroups(0x4A51, "VESK", "Left only"));
  const auto in = ts::WideFm(mx, static_cast<size_t>(rate), rate);
  ModemsManager m(kRate, kRate, rate);
  m.SetStereo(true);
  m.SetModulation(kWfm);
  auto demodulateAll = [&] {
    for (size_t pos = 0; pos + 2500 <= in.size(); pos += 2500) {
      Signal block(in.begin() + static_cast<ptrdiff_t>(pos),
                   in.begin() + static_cast<ptrdiff_t>(pos + 2500));
      m.Demodulate(&block);
    }
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    demodulateAll();
    const auto [b, wfm] = m.Broadcast();
    EXPECT_TRUE(wfm);
    EXPECT_TRUE(b.Stereo.Locked);
    EXPECT_EQ(b.Station.PI, 0x4A51);
    EXPECT_GT(b.Version, 0u);
    m.SetModulation(kNfm);
    m.SetModulation(kWfm);
    Broadcast fresh;
    fresh.Stereo.Enabled = true;
    EXPECT_EQ(m.Broadcast(), (std::pair<Broadcast, bool>{fresh, true}));
  }
}

TEST(ModemsManager, ModulatorsRoundTripThroughTheirDemodulators) {
  // Transmit audio is mono on both parts; each mode's receive side gives the tone back. The
  // expected levels follow from the modulation itself: AM the envelope 0.5 + 0.25 c (the audio
  // on the in-phase part only); synchronous AM the negated in-phase part; the sidebands and digital
  // modes a complex tone of 0.5 x (1 + i) / 2 x 10^0.15075 at +-1 kHz; NFM a deviation of 0.5 x
  // 6250 / 4 Hz through the receive loop's response at 1 kHz.
  const double sideband = 0.5 * std::sqrt(2.0) / 2 * std::pow(10.0, 0.15075);
  struct Case {
    ModulationType mode;
    double amp;
    double tolerance;
  };
  const Case cases[] = {{0, 0.25, 0.01},
                        {1, 0.25, 0.015},
                        {3, sideband, 0.01},
                        {4, sideband, 0.01},
                        {6, 0.25 / (1 + 1 / 2.25), 0.01},
                        {8, sideband, 0.01},
                        {9, sideband, 0.01}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ModemsManager m(kRate, kRate, 192000);
    m.SetModulation(c.mode);
    const auto audio = ts::Tone(48000, kRate, 1000, 0.5);
    std::vector<Complex> tx(audio.size());
    for (size_t k = 0; k < audio.size(); ++k) tx[k] = {audio[k], audio[k]};
    m.Modulate(tx);
    Signal rx;
    for (size_t i = 0; i < tx.size(); i += 200) {
      Signal block(tx.begin() + i, tx.begin() + i + 200);
      m.Demodulate(&block);
      rx.insert(rx.end(), block.begin(), block.end());
    }
    const auto re = ts::Real(rx, 24000);
    const auto tone = ts::MeasureTone(re, kRate, 300, 3000);
    EXPECT_NEAR(tone.freqHz, 1000, 0.2);
    EXPECT_NEAR(tone.amp, c.amp, c.tolerance);
    if (c.mode == 1) {
      // The transmit band-pass of 800 taps delays by 399.5 samples.
      const auto delayed =
          ts::Tone(48000, kRate, 1000, 1, -2 * std::numbers::pi * 1000 * 399.5 / kRate);
      EXPECT_LT(ts::Correlation(re, std::vector<double>(delayed.begin() + 24000, delayed.end())),
                -0.99);
    }
  }
  for (ModulationType silent : {2, 5, 7, 10, 11, -3}) {
    SCOPED_TRACE(silent);
    ModemsManager m(kRate, kRate, 192000);
    m.SetModulation(silent);
    std::vector<Complex> tx(400, {0.5, 0.5});
    m.Modulate(tx);
    for (const auto& s : tx) ASSERT_EQ(s, Complex(0, 0));
  }
}

TEST(ModemsManager, ModeChangesBetweenBlocksUnderLoad) {
  ModemsManager m(192000, kRate, 192000);
  m.SetModulation(0);
  std::atomic<bool> stop{false};
  std::atomic<int> demodulated{0};
  // The two threads own the halves while they run.
  m.DemodulatorCommands().Serve();
  m.ModulatorCommands().Serve();
  std::jthread rx([&] {
    const auto tone = ts::ComplexTone(800, 192000, 1000, 0.5);
    while (!stop) {
      Signal block = tone;
      m.DemodulatorCommands().Apply();
      m.Demodulate(&block);
      ASSERT_LE(block.size(), 800u);
      for (const auto& s : block) ASSERT_TRUE(std::isfinite(s.real()) && std::isfinite(s.imag()));
      ++demodulated;
    }
  });
  std::jthread tx([&] {
    std::vector<Complex> block(400);
    while (!stop) {
      std::fill(block.begin(), block.end(), Complex(0.3, 0.3));
      m.ModulatorCommands().Apply();
      m.Modulate(block);
      for (const auto& s : block) ASSERT_TRUE(std::isfinite(s.real()) && std::isfinite(s.imag()));
    }
  });
  const ModulationType modes[] = {0, 1, 3, 4, 5, 6, 7, 8, 9, 2, 10, 42, 7, 6, 6, 0};
  for (int round = 0; round < 3; ++round) {
    for (ModulationType mode : modes) {
      const int seen = demodulated;
      // Bounded, so a receive thread that stopped on a failure cannot hang the test.
      for (int spin = 0; demodulated < seen + 2 && spin < 10000000; ++spin) {
        std::this_thread::yield();
      }
      m.SetModulation(mode);
      m.SetStereo(round % 2 == 0);
      m.SetWfmSampleRate(round % 2 == 0 ? 192000 : 250000);
      EXPECT_EQ(m.Modulation(), mode);
    }
  }
  stop = true;
  rx.join();
  tx.join();
  m.DemodulatorCommands().Leave();
  m.ModulatorCommands().Leave();
  // The last switch (to 0) left an envelope demodulator with a fresh state.
  EXPECT_EQ(m.Modulation(), 0);
  EXPECT_EQ(ModemsProbe::ModulatorModeOf(m), 0);
}

// Runs fn once, on the first line written that holds needle, on the writing task and inside
// the logger: a way into the middle of a half being built.
class LineHook final : public common::Writer {
 public:
  LineHook(std::string needle, std::function<void()> fn)
      : needle_(std::move(needle)),
        fn_(std::move(fn)),
        previousOut_(logs::Std().Output()),
        previousLevel_(logs::Std().GetLevel()) {
    logs::Std().SetOutput(this);
    logs::Std().SetLevel(logs::Level::INFO);
  }
  ~LineHook() override {
    logs::Std().SetOutput(previousOut_);
    logs::Std().SetLevel(previousLevel_);
  }
  common::Result<size_t> Write(std::string_view bytes) override {
    if (fn_ && bytes.find(needle_) != std::string_view::npos) std::exchange(fn_, {})();
    return bytes.size();
  }

 private:
  std::string needle_;
  std::function<void()> fn_;
  common::Writer* previousOut_;
  logs::Level previousLevel_;
};

// A half is built outside the modem's lock, so another setter may come while it is: the half
// left must be the one the settings and the mode asked for last. The NFM demodulator's
// constructor writes a line, at which the second setter comes.
TEST(ModemsManager, ChangesWhileAHalfIsBuiltReachIt) {
  struct Case {
    const char* name;
    std::function<void(ModemsManager&)> meanwhile;
    ModulationType mode;  // left
    int64_t ctcssIndex;   // of the NFM demodulator left, -1 for another demodulator
  };
  const Case cases[] = {
      {"a step", [](ModemsManager& m) { m.SetCTCSSIndex(7); }, kNfm, 7},
      {"a mode switch", [](ModemsManager& m) { m.SetModulation(4); }, 4, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs::Unlimited unlimited;
    ModemsManager m(kRate, kRate, 192000);
    {
      LineHook hook("CTCSS INDEX WAS SET", [&] { c.meanwhile(m); });
      m.SetModulation(kNfm);
    }
    EXPECT_EQ(m.Modulation(), c.mode);
    EXPECT_EQ(demodOf(m)->Modulation(), c.mode);
    EXPECT_EQ(ModemsProbe::ModulatorModeOf(m), c.mode);
    const auto* nfm = dynamic_cast<const demodulators::DemodulatorNFM*>(demodOf(m));
    EXPECT_EQ(nfm ? nfm->CtcssIndex() : -1, c.ctcssIndex);
  }
}

}  // namespace
}  // namespace vesk::device::streams
