#include "vesk/internal/device/streams/receive/subrx.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "vesk/internal/device/streams/receive/test_support.hpp"
#include "vesk/internal/dsp/alghorithms/ctcss.hpp"
#include "vesk/internal/dsp/testsignals/signals.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::device::streams::receive {
namespace {

using namespace std::chrono_literals;
using testing::AudioSink;
using testing::AwaitDrained;
using testing::Next;
namespace ts = dsp::testsignals;

struct SubRig {
  explicit SubRig(double rate = 48000) {
    filters = std::make_shared<dsp::filters::DefaultFilters>(rate);
    auto [main, sub] = NewChainGains();
    agc = std::move(sub);
    subRx = NewSubRx(filters, agc, rate, clock);
  }
  ~SubRig() {
    if (subRx->isRunning()) subRx->Stop();
  }
  void Feed(std::span<const std::complex<double>> s) {
    for (size_t at = 0; at + 200 <= s.size(); at += 200) {
      ASSERT_TRUE(subRx->AudioInput().TrySend(IqBlock(s.begin() + at, s.begin() + at + 200)));
    }
  }
  // Every block handed over has been handled.
  void Settle() {
    ASSERT_TRUE(AwaitDrained(subRx->AudioInput()));
    subRx->Stop();
  }
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    while (auto e = subRx->JsonChannel().TryRecv()) out.emplace_back(e->begin(), e->end());
    return out;
  }

  common::ManualClock clock;
  std::shared_ptr<dsp::filters::DefaultFilters> filters;
  std::shared_ptr<ChainGain> agc;
  std::shared_ptr<SubRx> subRx;
  common::Context ctx;
};

TEST(SubRx, LifecycleAndRateChanges) {
  logs::Capture cap;
  SubRig r;
  EXPECT_EQ(r.subRx->Modem().Modulation(), -1);  // pass-through until the user picks a mode
  r.subRx->Stop();
  r.subRx->Start(r.ctx);
  r.subRx->Start(r.ctx);
  EXPECT_EQ(cap.Count("SubRx already started"), 1u);
  EXPECT_EQ(cap.Count("SubRx already stopped"), 1u);

  // A running sub-receiver restarts at the new rate and keeps producing audio.
  r.subRx->SetSampleRate(r.ctx, 96000);
  EXPECT_TRUE(r.subRx->isRunning());
  EXPECT_EQ(r.subRx->CurrentSampleRate(), 96000);
  r.Feed(std::vector<std::complex<double>>(4000));  // 2000 samples at 48000 Hz
  ASSERT_TRUE(Next(r.subRx->AudioChannel()));
  r.subRx->Stop();
  // A stopped one only records it.
  r.subRx->SetSampleRate(r.ctx, 192000);
  EXPECT_FALSE(r.subRx->isRunning());
  EXPECT_EQ(r.subRx->CurrentSampleRate(), 192000);
  EXPECT_EQ(cap.Count("already"), 2u);
}

TEST(SubRx, SmeterAtMostEvery50ms) {
  SubRig r;
  r.subRx->SetReceiver(2);
  r.subRx->Start(r.ctx);
  auto tone = ts::ComplexTone(2000, 48000, 500, 0.2);
  r.Feed(tone);  // ten chunks, each with a fresh level, at one instant
  r.Settle();
  r.subRx->Start(r.ctx);
  r.clock.Advance(49ms);
  r.Feed(tone);
  r.Settle();
  auto first = r.Events();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].rfind(R"({"event":"smeter","data":{"receiver":2,"channel":1,"value":-)", 0),
            0u)
      << first[0];

  r.subRx->Start(r.ctx);
  r.clock.Advance(1ms);  // 50 ms after the first
  r.Feed(tone);
  r.Settle();
  EXPECT_EQ(r.Events().size(), 1u);
}

// The command task retunes while the audio task shifts: the running receiver takes up the new
// shift at a later chunk, and a refused one is logged at once and changes nothing.
TEST(SubRx, RetuningWhileRunning) {
  logs::Capture cap;
  const double rate = 48000;
  SubRig r(rate);
  r.subRx->Modem().SetModulation(4);
  r.filters->SetLow(100, 1, rate);
  r.filters->SetHigh(3000, 1, rate);
  r.agc->SetEnabled(false);
  r.agc->SetMaxGain(0);
  r.subRx->SetHeterodyne(2000);
  r.subRx->Start(r.ctx);
  const auto tone = ts::ComplexTone(static_cast<size_t>(rate), rate, 3000, 0.3);
  // The pitch of the audio once the tone has settled at it, feeding up to 2 s of signal.
  const auto pitch = [&](double want) {
    for (int round = 0; round < 4; ++round) {
      r.Feed(tone);
      AudioSink sink;
      while (sink.Seconds() < 0.45) {
        auto a = Next(r.subRx->AudioChannel());
        if (!a) return 0.0;
        sink.Add(*a);
      }
      std::vector<double> x(sink.samples.end() - sink.Rate() / 5, sink.samples.end());
      const double got = ts::MeasureTone(x, sink.Rate(), 200, 3000).freqHz;
      if (std::abs(got - want) < 1) return got;
    }
    return -1.0;
  };
  EXPECT_NEAR(pitch(1000), 1000, 1);
  r.subRx->SetHeterodyne(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(cap.Count("Heterodyne:SetFrequency:frequency NaN is not finite, keeping 2000"), 1u);
  EXPECT_NEAR(pitch(1000), 1000, 1);
  r.subRx->SetHeterodyne(2500);
  EXPECT_NEAR(pitch(500), 500, 1);
}

// At a lowest rate of 39062.5 Hz the sub-receiver's modem and gain control run at that rate:
// a carrier at the tuned frequency is heard at the CW pitch, not 19 % below it.
TEST(SubRx, LowRateRadioKeepsPitchAndGainTimes) {
  const double rate = 39062.5;
  SubRig r(rate);
  r.subRx->Modem().SetModulation(5);
  r.subRx->Modem().SetCwPitch(700);
  r.filters->SetLow(-3000, 1, rate);
  r.filters->SetHigh(3000, 1, rate);
  r.agc->SetEnabled(false);
  r.agc->SetMaxGain(0);
  r.subRx->SetHeterodyne(2000);
  r.subRx->Start(r.ctx);
  EXPECT_EQ(r.agc->SampleRate(), rate);
  r.Feed(ts::ComplexTone(static_cast<size_t>(rate * 0.6) / 200 * 200, rate, 2000, 0.3));
  AudioSink sink;
  while (sink.Seconds() < 0.55) {
    auto a = Next(r.subRx->AudioChannel());
    ASSERT_TRUE(a);
    sink.Add(*a);
  }
  std::vector<double> x(sink.samples.begin() + sink.Rate() / 5, sink.samples.end());
  EXPECT_NEAR(ts::MeasureTone(x, sink.Rate(), 200, 3000).freqHz, 700, 1);
}

// On the 39062.5 Hz radio the sub-receiver's CTCSS squelch finds the table's tones where they
// are: with voice and tone 8 sent, index 8 opens while its neighbour 9 stays shut (over 80 dB
// down: what remains is the muted chain's residue, raised by the gain control).
TEST(SubRx, LowRateRadioCtcssOpensOnlyTheSentTone) {
  const double rate = 39062.5;
  const auto n = static_cast<size_t>(rate * 0.9) / 200 * 200;
  const ts::Block iq = ts::Nfm(n, rate, 1000, 2500, dsp::alghorithms::CTCSS[8], 300, 0.3);
  // The level of the last 0.3 s of audio with the squelch on the index.
  const auto level = [&](int index) {
    SubRig r(rate);
    r.subRx->Modem().SetModulation(6);
    r.subRx->Modem().SetCTCSSEnabled(true);
    r.subRx->Modem().SetCTCSSIndex(index);
    r.subRx->Modem().SetSquelchThreshold(-40);
    r.filters->SetLow(-6000, 1, rate);
    r.filters->SetHigh(6000, 1, rate);
    r.subRx->Start(r.ctx);
    r.Feed(iq);
    AudioSink sink;
    while (sink.Seconds() < 0.85) {
      auto a = Next(r.subRx->AudioChannel());
      EXPECT_TRUE(a);
      if (!a) return 0.0;
      sink.Add(*a);
    }
    double power = 0;
    const size_t from = sink.samples.size() - sink.Rate() * 3 / 10;
    for (size_t k = from; k < sink.samples.size(); ++k) power += sink.samples[k] * sink.samples[k];
    return std::sqrt(power / static_cast<double>(sink.samples.size() - from));
  };
  const double open = level(8), neighbour = level(9);
  EXPECT_GT(open, 0);
  EXPECT_LT(neighbour, open * 1e-4);
}
}  // namespace
}  // namespace vesk::device::streams::receive
