#include "vesk/internal/dsp/filters/notch_filter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <thread>

#include "common/inbox.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::dsp::filters {
namespace {

using C = std::complex<double>;

std::vector<C> tones(size_t n, double rate, std::initializer_list<double> hz) {
  std::vector<C> x(n);
  for (size_t k = 0; k < n; ++k) {
    for (double f : hz) x[k] += std::polar(1.0, 2 * std::numbers::pi * f * k / rate);
  }
  return x;
}

// Amplitude of the component at hz over the second half of y.
double level(const std::vector<C>& y, double rate, double hz) {
  C acc = 0;
  const size_t from = y.size() / 2;
  for (size_t k = from; k < y.size(); ++k)
    acc += y[k] * std::polar(1.0, -2 * std::numbers::pi * hz * k / rate);
  return std::abs(acc) / static_cast<double>(y.size() - from);
}

TEST(NotchFilters, RemovesTheToneAtItsRadioFrequency) {
  NotchFilters nf;
  nf.SetEnable(true);
  nf.SetDDS(7.070e6);
  nf.SetParam(0, true, 7.074e6, 50);
  const Notch n = nf.NotchAt(0);
  EXPECT_EQ(n.Frequency(), 4000);
  EXPECT_TRUE(n.Active());
  auto y = tones(48000, 48000, {4000, 1000});
  for (size_t pos = 0; pos < y.size(); pos += 200) nf.Process(std::span<C>(y).subspan(pos, 200));
  EXPECT_LT(level(y, 48000, 4000), 1e-3);
  EXPECT_NEAR(level(y, 48000, 1000), 1, 5e-3);  // the one-pole blocker rises a little off DC

  // Retuned to 7.1 MHz the notch sits at -26 kHz, outside +-24 kHz: inactive.
  nf.SetDDS(7.1e6);
  EXPECT_EQ(nf.NotchAt(0).Frequency(), -26000);
  EXPECT_FALSE(nf.NotchAt(0).Active());
  auto z = tones(4800, 48000, {4000});
  const auto in = z;
  nf.Process(z);
  EXPECT_EQ(z, in);
}

// A notch's relative frequency starts at 0, and an unchanged frequency returns early, so a notch
// first set exactly on the tuned frequency stays inactive until the receiver is retuned.
TEST(NotchFilters, RelativeZeroStaysInactiveUntilRetuned) {
  NotchFilters nf;
  nf.SetEnable(true);
  nf.SetParam(3, true, 0, 100);
  EXPECT_FALSE(nf.NotchAt(3).Active());
  auto x = tones(2000, 48000, {0});
  const auto in = x;
  nf.Process(x);
  EXPECT_EQ(x, in);
  nf.SetDDS(-1000);
  EXPECT_TRUE(nf.NotchAt(3).Active());
  EXPECT_EQ(nf.NotchAt(3).Frequency(), 1000);
}

TEST(NotchFilters, MasterAndOwnSwitches) {
  NotchFilters nf;
  nf.SetParam(0, true, 3000, 50);
  auto x = tones(2000, 48000, {3000});
  const auto in = x;
  nf.Process(x);  // master off
  EXPECT_EQ(x, in);
  nf.SetEnable(true);
  nf.SetParam(0, false, 3000, 50);  // the notch's own switch off
  nf.Process(x);
  EXPECT_EQ(x, in);
}

TEST(NotchFilters, SetterTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<void(NotchFilters&)> set;
    double wantWidth;
    std::vector<const char*> logs;
  };
  const Case cases[] = {
      {"index 8",
       [](NotchFilters& n) { n.SetParam(8, true, 1000, 50); },
       0,
       {"NotchFilters:SetParam:index 8 is out of range 0-7"}},
      {"index -1",
       [](NotchFilters& n) { n.SetParam(-1, true, 1000, 50); },
       0,
       {"NotchFilters:SetParam:index -1 is out of range 0-7"}},
      {"width 5",
       [](NotchFilters& n) { n.SetParam(0, true, 1000, 5); },
       10,
       {"NotchFilters:SetParam:width 5 is out of range 10-10000, clamped to 10"}},
      {"width 20000",
       [](NotchFilters& n) { n.SetParam(0, true, 1000, 20000); },
       10000,
       {"NotchFilters:SetParam:width 20000 is out of range 10-10000, clamped to 10000"}},
      {"NaN frequency",
       [nan](NotchFilters& n) { n.SetParam(0, true, nan, 50); },
       0,
       {"NotchFilters:SetParam:frequency NaN and width 50 must be finite"}},
      {"fine", [](NotchFilters& n) { n.SetParam(0, true, 1000, 50); }, 50, {}},
      {"DDS NaN",
       [nan](NotchFilters& n) { n.SetDDS(nan); },
       0,
       {"NotchFilters:SetDDS:frequency NaN must be finite, keeping 0"}},
      {"rate -1",
       [](NotchFilters& n) { n.SetSampleRate(-1); },
       0,
       {"NotchFilters:SetSampleRate:sample rate -1 is not usable, keeping 48000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs::Capture cap;
    NotchFilters nf;
    c.set(nf);
    EXPECT_EQ(nf.NotchAt(0).Width(), c.wantWidth);
    EXPECT_EQ(cap.Count("[ERROR]"), c.logs.size());
    for (const char* line : c.logs) EXPECT_EQ(cap.Messages(line).size(), 1u) << line;
  }
}

TEST(NotchFilters, RateChangeRetunesSetNotches) {
  NotchFilters nf;
  nf.SetParam(1, true, 30000, 50);  // outside +-24 kHz at 48 kHz
  EXPECT_FALSE(nf.NotchAt(1).Active());
  nf.SetSampleRate(96000);
  EXPECT_EQ(nf.NotchAt(1).SampleRate(), 96000);
  EXPECT_EQ(nf.NotchAt(2).SampleRate(), 48000);  // never set: left alone
  // The frequency did not change, so the activity flag stays as it was.
  EXPECT_FALSE(nf.NotchAt(1).Active());
}

TEST(NotchFilters, SplitWithinRounding) {
  auto make = [] {
    auto nf = std::make_unique<NotchFilters>();
    nf->SetEnable(true);
    nf->SetSampleRate(192000);
    for (int i = 0; i < 8; ++i) nf->SetParam(i, true, -80000 + 20000 * i + 123, 30 + 10 * i);
    return nf;
  };
  auto whole = make(), split = make();
  std::mt19937 rng(2);
  std::normal_distribution<double> g;
  std::vector<C> x(30000);
  for (auto& v : x) v = {g(rng), g(rng)};
  auto a = x, b = x;
  whole->Process(a);
  for (size_t pos = 0; pos < b.size();) {
    const size_t n =
        std::min<size_t>(std::uniform_int_distribution<int>(1, 2000)(rng), b.size() - pos);
    split->Process(std::span<C>(b).subspan(pos, n));
    pos += n;
  }
  double worst = 0;
  for (size_t k = 0; k < a.size(); ++k) worst = std::max(worst, std::abs(a[k] - b[k]));
  EXPECT_LT(worst, 1e-8);
}

// Settings posted on another task into the owner's inbox (as the bank's setters post them)
// while blocks run all arrive, whole and in order: once the setter is done, the blocks run on
// its last word.
TEST(NotchFilters, ChangesFromAnotherTaskWhileBlocksRunEndOnTheLast) {
  NotchFilters nf;
  common::Inbox inbox;
  inbox.Serve();
  std::atomic<bool> done{false};
  std::jthread setter([&] {
    const auto post = [&](common::Inbox::Setting s, std::function<void()> c) {
      inbox.Post(s, std::move(c));
    };
    for (int k = 0; k < 1000; ++k) {
      post(1, [&nf, k] { nf.SetDDS(7.0e6 + (k % 50) * 100); });
      post(16 + k % 8, [&nf, k] { nf.SetParam(k % 8, true, 7.0e6 + 1000 + k, 30 + k % 100); });
      post(2, [&nf, k] { nf.SetEnable(k % 3 != 0); });
    }
    // One notch 4 kHz above the tuning, the others off, the master switch on.
    post(1, [&nf] { nf.SetDDS(7.07e6); });
    for (int i = 1; i < 8; ++i) post(16 + i, [&nf, i] { nf.SetParam(i, false, 7.071e6, 50); });
    post(16, [&nf] { nf.SetParam(0, true, 7.074e6, 50); });
    post(2, [&nf] { nf.SetEnable(true); });
    done = true;
  });
  auto busy = tones(200, 48000, {4000, 1000});
  while (!done) {
    inbox.Apply();
    auto b = busy;
    nf.Process(b);
  }
  setter.join();
  inbox.Leave();
  auto y = tones(48000, 48000, {4000, 1000});
  for (size_t pos = 0; pos < y.size(); pos += 200) nf.Process(std::span<C>(y).subspan(pos, 200));
  EXPECT_LT(level(y, 48000, 4000), 1e-3);
  EXPECT_NEAR(level(y, 48000, 1000), 1, 5e-3);
}

}  // namespace
}  // namespace vesk::dsp::filters

namespace vesk::dsp::filters {
namespace {

// The fused single-oscillator pass gives the samples of shift, DC block and shift back run as
// three passes, to a few units in the last place: Process multiplies by the oscillator with
// fused multiply-adds where the processor has them, the fused pass in plain arithmetic (about
// 3e-15 apart here for samples of unit size).
TEST(Notch, FusedPassEqualsThreePasses) {
  Notch notch;
  notch.SetEnabled(true);
  notch.SetParams(1234.5, 80, 48000);
  Heterodyne forward(48000), backward(48000);
  forward.SetFrequency(1234.5);
  backward.SetFrequency(-1234.5);
  DcBlock dc;
  dc.SetSampleRate(48000);
  dc.SetTau(1000 / (std::numbers::pi * 80));
  std::mt19937 rng(4);
  std::normal_distribution<double> g;
  for (size_t n : {200u, 1u, 4097u, 64u, 333u}) {
    std::vector<C> x(n);
    for (auto& v : x) v = {g(rng), g(rng)};
    auto fused = x;
    notch.Process(fused);
    forward.Process(x);
    dc.Process(x);
    backward.Process(x);
    double worst = 0;
    for (size_t k = 0; k < n; ++k) worst = std::max(worst, std::abs(fused[k] - x[k]));
    ASSERT_LT(worst, 1e-14) << n;
  }
}

}  // namespace
}  // namespace vesk::dsp::filters
