#include "vesk/internal/dsp/agc.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "vesk/pkg/logs/capture.hpp"

namespace vesk::dsp {
namespace {

using C = std::complex<double>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(AGC, DefaultPair) {
  auto pair = CreateDefaultAgc();
  for (auto& agc : pair) {
    ASSERT_NE(agc, nullptr);
    EXPECT_EQ(agc->MinGain(), -40);
    EXPECT_EQ(agc->MaxGain(), 120);
    EXPECT_EQ(agc->SampleRate(), 48000);
    EXPECT_EQ(agc->DelayLength(), 1008u);  // 48000 x 1 ms x 0.021
  }
  EXPECT_NE(pair[0].get(), pair[1].get());
}

// One row per setter rule: the call, what to read back, the value wanted and the log wanted.
TEST(AGC, SetterTable) {
  struct Case {
    const char* name;
    std::function<void(AGC&)> set;
    std::function<double(AGC&)> get;
    double want;
    const char* log;  // a message the call must log, or nullptr for none
  };
  const auto attack = [](AGC& a) { return a.Attack(); };
  const auto minGain = [](AGC& a) { return a.MinGain(); };
  const auto maxGain = [](AGC& a) { return a.MaxGain(); };
  const auto delay = [](AGC& a) { return static_cast<double>(a.DelayLength()); };
  const Case cases[] = {
      {"attack low", [](AGC& a) { a.SetAttack(0.01); }, attack, 0.1, nullptr},
      {"attack line", [](AGC& a) { a.SetAttack(0.01); }, delay, 101, nullptr},
      {"attack high", [](AGC& a) { a.SetAttack(500); }, attack, 100, nullptr},
      {"attack NaN", [](AGC& a) { a.SetAttack(kNaN); }, attack, 1,
       "AGC:SetAttack:attack NaN is not finite, keeping 1"},
      {"attack Inf", [](AGC& a) { a.SetAttack(kInf); }, delay, 1008,
       "AGC:SetAttack:attack +Inf is not finite, keeping 1"},
      {"min gain floor", [](AGC& a) { a.SetMinGain(-80); }, minGain, -60, nullptr},
      {"min gain below max", [](AGC& a) { a.SetMinGain(130); }, minGain, 119, nullptr},
      {"min gain NaN", [](AGC& a) { a.SetMinGain(kNaN); }, minGain, -20,
       "AGC:SetMinGain:min gain NaN is not finite, keeping -20"},
      {"max gain above min",
       [](AGC& a) {
         a.SetMinGain(-60);
         a.SetMaxGain(-70);
       },
       maxGain, -59, nullptr},
      {"max gain ceiling", [](AGC& a) { a.SetMaxGain(200); }, maxGain, 120, nullptr},
      {"max gain -Inf", [](AGC& a) { a.SetMaxGain(-kInf); }, maxGain, 120,
       "AGC:SetMaxGain:max gain -Inf is not finite, keeping 120"},
      {"decay NaN", [](AGC& a) { a.SetDecay(kNaN); }, attack, 1,
       "AGC:SetDecay:decay NaN is not finite, keeping 800"},
      {"hang NaN", [](AGC& a) { a.SetHangTime(kNaN); }, attack, 1,
       "AGC:SetHangTime:hang time NaN is not finite, keeping 800"},
      {"amplitude NaN", [](AGC& a) { a.SetMaxAmplitude(kNaN); }, attack, 1,
       "AGC:SetMaxAmplitude:max amplitude NaN is not finite, keeping 0"},
      {"rate", [](AGC& a) { a.SetSampleRate(96000); }, delay, 2016, nullptr},
      {"rate zero", [](AGC& a) { a.SetSampleRate(0); }, delay, 1008,
       "AGC:SetSampleRate:sample rate 0 is not usable, keeping 48000"},
      {"rate NaN", [](AGC& a) { a.SetSampleRate(kNaN); }, [](AGC& a) { return a.SampleRate(); },
       48000, "AGC:SetSampleRate:sample rate NaN is not usable, keeping 48000"},
      {"tiny rate keeps one sample", [](AGC& a) { a.SetSampleRate(1); }, delay, 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs::Capture cap;
    AGC agc(48000);
    c.set(agc);
    EXPECT_EQ(c.get(agc), c.want);
    if (c.log) {
      EXPECT_EQ(cap.Count("[ERROR]"), 1u);
      EXPECT_EQ(cap.Messages(c.log).size(), 1u) << (cap.Lines().empty() ? "" : cap.Lines()[0]);
    } else {
      EXPECT_EQ(cap.Lines().size(), 0u);
    }
  }
}

TEST(AGC, EqualAttackChangesNothing) {
  AGC agc(48000);
  agc.SetEnabled(true);
  std::vector<C> loud(2000, {2, 0});
  agc.Process(loud);
  const double gain = agc.NowGain();
  ASSERT_NE(gain, 1);
  agc.SetAttack(1 + 1e-14);  // fuzzy-equal: no init
  EXPECT_EQ(agc.NowGain(), gain);
  agc.SetAttack(2);  // a change re-runs init
  EXPECT_EQ(agc.NowGain(), 1);
  EXPECT_EQ(agc.DelayLength(), 2016u);
}

TEST(AGC, OutputIsTheInputDelayedByTheLine) {
  AGC agc(48000);     // disabled: the gain settles at the maximum gain, here from 1 after the hang
  agc.SetMaxGain(0);  // 1.0, so the output equals the delayed input
  std::vector<C> in(3000);
  for (size_t i = 0; i < in.size(); ++i) in[i] = {std::sin(0.01 * i), std::cos(0.02 * i)};
  auto out = in;
  agc.Process(out);
  // The line holds the newest sample too, so the delay is one less than its length.
  for (size_t i = 0; i < 1007; ++i) ASSERT_EQ(out[i], C(0, 0)) << i;
  for (size_t i = 1007; i < out.size(); ++i)
    ASSERT_NEAR(std::abs(out[i] - in[i - 1007]), 0, 1e-15) << i;
}

TEST(AGC, HangThenRiseAndAttackAtOnce) {
  // Peak 0.5 with target 0 dB: target gain 2 from a gain of 1; nothing moves until the
  // 38401st sample (800 ms at 48 kHz).
  AGC soft(48000);
  soft.SetEnabled(true);
  std::vector<C> half(38400, {0.5, -0.25});
  soft.Process(half);
  EXPECT_EQ(soft.NowGain(), 1);
  std::vector<C> one(1, {0.5, 0});
  soft.Process(one);
  const double decay = 1 - std::exp(-1000 / (800 * 48000.0));
  EXPECT_DOUBLE_EQ(soft.NowGain(), decay * 2 + (1 - decay) * 1);

  // Peak 2: target 0.5, and the gain falls at the attack rate from the first sample.
  AGC hard(48000);
  hard.SetEnabled(true);
  std::vector<C> loud(1, {2, 0});
  hard.Process(loud);
  const double attack = 1 - std::exp(-1000 / (48000 * 1.0));
  EXPECT_DOUBLE_EQ(hard.NowGain(), attack * 0.5 + (1 - attack) * 1);
  std::vector<C> more(5000, {0, 2});
  hard.Process(more);
  EXPECT_NEAR(hard.NowGain(), 0.5, 1e-9);
}

// The block rule: the peak is taken over the delay line once per block and only grows within a
// block, so a loud sample still in the line at a block's start holds the gain down for the
// whole block, and the same stream cut differently regulates differently.
TEST(AGC, PeakOfTheLineIsTakenOncePerBlock) {
  auto run = [](std::vector<size_t> cuts) {
    AGC agc(48000);
    agc.SetEnabled(true);
    agc.SetAttack(0.1);  // 101-sample line
    std::vector<C> stream(101 + 38600, {0.1, 0});
    stream[0] = {2, 0};
    size_t pos = 0;
    for (size_t n : cuts) {
      agc.Process(std::span<C>(stream).subspan(pos, n));
      pos += n;
    }
    return agc.NowGain();
  };
  // One block after the loud one: its peak 2 sets the target 0.5 throughout.
  EXPECT_NEAR(run({101, 38600}), 0.5, 1e-9);
  // Cut once more: the third block starts with only quiet samples in the line, its target is
  // 10, and after the 800 ms hang the gain starts to rise.
  const double risen = run({101, 100, 38500});
  EXPECT_GT(risen, 0.52);
  EXPECT_LT(risen, 0.53);
}

TEST(AGC, ClearKeepsGainAndZeroesLine) {
  AGC agc(48000);
  agc.SetEnabled(true);
  std::vector<C> loud(3000, {1.5, 0});
  agc.Process(loud);
  const double gain = agc.NowGain();
  agc.Clear();
  EXPECT_EQ(agc.NowGain(), gain);
  std::vector<C> zeros(1007, {3, 3});
  agc.Process(zeros);
  for (const auto& z : zeros) ASSERT_EQ(z, C(0, 0));  // the cleared line comes out first
}

}  // namespace
}  // namespace vesk::dsp
