#include "vesk/internal/dsp/filters/filters.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "vesk/pkg/logs/capture.hpp"

namespace vesk::dsp::filters {
namespace {

using Complex = std::complex<double>;
constexpr double kRate = 48000;

// The gain of a filter for a complex tone, measured on its output after the transient.
double gainAt(FastFIR& f, double hz, double rate = kRate) {
  const int64_t l = f.SignalLength();
  double phase = 0, sum = 0;
  int count = 0;
  for (int block = 0; block < 60; ++block) {
    std::vector<Complex> x(static_cast<size_t>(l));
    for (auto& s : x) {
      s = std::polar(1.0, phase);
      phase += 2 * std::numbers::pi * hz / rate;
    }
    f.Process(x);
    if (block >= 40) {
      for (const auto& s : x) sum += std::norm(s);
      count += static_cast<int>(x.size());
    }
  }
  return std::sqrt(sum / count);
}

TEST(DefaultFilters, WideAndNarrowChoice) {
  DefaultFilters f(kRate);
  f.SetLow(200, 0, kRate);
  f.SetHigh(2700, 0, kRate);
  EXPECT_FALSE(f.NarrowActive(0));
  EXPECT_EQ(f.MainFIR()->Taps(), 750);
  EXPECT_NEAR(gainAt(*f.MainFIR(), 1000), 1, 0.02);
  EXPECT_LT(gainAt(*f.MainFIR(), -1000), 0.01);
  // The channel that was never set got the narrow filter with an empty band: silence.
  EXPECT_TRUE(f.NarrowActive(1));
  EXPECT_LT(gainAt(*f.SubMainFIR(), 1000), 1e-9);

  f.SetHigh(900, 0, kRate);
  auto narrow = f.MainFIR();
  EXPECT_TRUE(f.NarrowActive(0));
  EXPECT_EQ(narrow->Taps(), 4095);
  EXPECT_NEAR(gainAt(*narrow, 550), 1, 0.02);
  EXPECT_LT(gainAt(*narrow, 1300), 0.01);
  f.SetHigh(1200, 0, kRate);  // exactly 1000 Hz wide
  EXPECT_FALSE(f.NarrowActive(0));
}

// The stated stop band, wide filter and narrow one: every tone from 300 Hz beyond either edge to
// the band's end is at least kPassBandStopDb down.
TEST(DefaultFilters, StopBandFrom300HzBeyondEitherEdge) {
  struct Case {
    const char* name;
    double low, high;  // Hz
  };
  const Case cases[] = {
      {"USB, wide", 100, 2900}, {"AM, wide", -5000, 5000}, {"CW, narrow", -250, 250}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DefaultFilters f(kRate);
    f.SetLow(c.low, 0, kRate);
    f.SetHigh(c.high, 0, kRate);
    for (double beyond : {300.0, 1000.0, 5000.0, 10000.0}) {
      for (double hz : {c.low - beyond, c.high + beyond}) {
        if (std::abs(hz) >= kRate / 2) continue;
        SCOPED_TRACE(hz);
        EXPECT_LE(20 * std::log10(gainAt(*f.MainFIR(), hz)), -kPassBandStopDb);
      }
    }
  }
}

TEST(DefaultFilters, SwitchInClearsTheTail) {
  DefaultFilters f(kRate);
  f.SetLow(-3000, 0, kRate);
  f.SetHigh(3000, 0, kRate);
  // Leave a tail in the narrow filter while it is not active.
  f.SetHigh(-2500, 0, kRate);
  auto narrow = f.MainFIR();
  std::vector<Complex> loud(200, {1, 1});
  narrow->Process(loud);
  f.SetHigh(3000, 0, kRate);
  f.SetHigh(-2500, 0, kRate);
  ASSERT_EQ(f.MainFIR(), narrow);
  std::vector<Complex> zeros(200, {0, 0});
  narrow->Process(zeros);
  for (const auto& s : zeros) ASSERT_EQ(s, Complex(0, 0));
}

TEST(DefaultFilters, DigitalOffsetMovesTheBand) {
  DefaultFilters f(kRate);
  f.SetCurrentModulationType(9);
  f.SetDiguOffset(1500);
  f.SetLow(300, 0, kRate);
  f.SetHigh(2700, 0, kRate);
  EXPECT_NEAR(gainAt(*f.MainFIR(), -1000), 1, 0.02);
  EXPECT_LT(gainAt(*f.MainFIR(), 1600), 0.01);
  f.SetCurrentModulationType(3);  // the offset no longer applies
  EXPECT_NEAR(gainAt(*f.MainFIR(), 1600), 1, 0.02);
}

TEST(DefaultFilters, RefusalsAndWfmFilters) {
  logs::Capture cap;
  DefaultFilters f(384000);
  EXPECT_EQ(f.WfmFIR()->SignalLength(), 200);
  f.SetLow(200, 2, kRate);
  EXPECT_EQ(cap.Count("DefaultFilters:SetLow:channel 2 is out of range 0-1"), 1u);
  f.SetHigh(NAN, 0, kRate);
  EXPECT_EQ(cap.Count("DefaultFilters:SetHigh:edge NaN must be finite"), 1u);
  f.SetHigh(100, 0, 0);
  EXPECT_EQ(cap.Count("DefaultFilters:SetHigh:sample rate 0 is not usable"), 1u);
  f.SetDigLOffset(INFINITY);
  EXPECT_EQ(cap.Count("DefaultFilters:SetDigLOffset:offset +Inf must be finite"), 1u);
  EXPECT_EQ(f.SampleRate(), 384000);
  const auto before = f.WfmFIR();
  f.SetSampleRate(0);
  EXPECT_EQ(
      cap.Count(
          "DefaultFilters:SetSampleRate:sample rate 0 is not usable, keeping the current setup"),
      1u);
  EXPECT_EQ(f.WfmFIR(), before);
  f.SetSampleRate(768000);
  EXPECT_EQ(f.WfmFIR(), before);  // the channels' filters follow their receivers' rates
  f.SetChannelRate(Part::Main, 768000);
  f.SetChannelRate(Part::Sub, 768000);
  EXPECT_EQ(f.WfmFIR()->SignalLength(), 400);
  EXPECT_EQ(f.SubWfmFIR()->SignalLength(), 400);
  f.SetWfmBandwidth(-0.2, 0.2, 1);  // designed for the channel's new shape
  EXPECT_NEAR(gainAt(*f.SubWfmFIR(), 100000, 768000), 1, 0.02);
  EXPECT_EQ(before->SignalLength(), 200);  // a receive task holding the old one keeps it
  EXPECT_EQ(f.SampleRate(), 384000);       // the pass bands' rate is unchanged
  // The WFM filter passes +-(A - 1000) / 2: 191.5 kHz of a 384 kHz channel.
  auto wfm = NewWfmFilter(384000);
  EXPECT_NEAR(gainAt(*wfm, 150000, 384000), 1, 0.02);
}

// Each part changes only on its own task: while a part's inbox is served, the setters' work for
// it waits for that task's Apply; a part nobody serves (a stopped sub-receiver) changes at once.
TEST(DefaultFilters, EachPartTakesItsCommandsFromItsOwnTask) {
  DefaultFilters f(kRate);
  f.Commands(Part::Main).Serve();
  f.Commands(Part::Input).Serve();
  f.SetLow(-400, 0, kRate);
  f.SetHigh(400, 0, kRate);
  f.SetLow(-3000, 1, kRate);
  f.SetHigh(3000, 1, kRate);
  f.SetNoiseBlanker(true);
  f.SetNotches(true);
  f.SetNotch(0, true, 1000, 50);
  EXPECT_FALSE(f.NarrowActive(0));
  EXPECT_FALSE(f.NarrowActive(1));
  EXPECT_NEAR(gainAt(*f.SubMainFIR(), 2500), 1, 0.02);
  EXPECT_FALSE(f.NoiseBlanker().Enabled());
  EXPECT_FALSE(f.NotchFilters().Enabled());
  f.Commands(Part::Main).Apply();
  EXPECT_TRUE(f.NarrowActive(0));
  EXPECT_LT(gainAt(*f.MainFIR(), 1000), 0.01);
  f.Commands(Part::Input).Apply();
  EXPECT_TRUE(f.NoiseBlanker().Enabled());
  EXPECT_TRUE(f.NotchFilters().Enabled());
  EXPECT_TRUE(f.NotchFilters().NotchAt(0).Enabled());
  f.Commands(Part::Main).Leave();
  f.Commands(Part::Input).Leave();
}

}  // namespace
}  // namespace vesk::dsp::filters
