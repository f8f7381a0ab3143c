#include "vesk/internal/dsp/heterodyne.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "vesk/pkg/logs/capture.hpp"

namespace vesk::dsp {
namespace {

using C = std::complex<double>;
constexpr double kTwoPi = 2 * std::numbers::pi;

std::vector<C> noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g;
  std::vector<C> v(n);
  for (auto& x : v) x = {g(rng), g(rng)};
  return v;
}

// The direct form: cos and sin of the running phase for every sample.
struct Direct {
  double phase = 0, step;
  void Process(std::span<C> block) {
    for (auto& x : block) {
      x *= C(std::cos(phase), std::sin(phase));
      phase += step;
    }
    phase = std::fmod(phase, kTwoPi);
  }
};

TEST(Heterodyne, WithinRoundingOfTheDirectFormAnyCut) {
  for (double shift : {1000.0, -23999.0, 7.5, 1234567.0 / 3}) {
    for (double rate : {48000.0, 3072000.0}) {
      SCOPED_TRACE(std::to_string(shift) + " at " + std::to_string(rate));
      Heterodyne h(rate);
      h.SetFrequency(shift);
      Direct d{0, h.PhaseStep()};
      Heterodyne split(rate);
      split.SetFrequency(shift);
      const auto in = noise(40000, 3);
      auto a = in, b = in, c = in;
      std::mt19937 rng(5);
      for (size_t pos = 0; pos < in.size();) {
        const size_t n =
            std::min<size_t>(std::uniform_int_distribution<int>(1, 4000)(rng), in.size() - pos);
        h.Process(std::span<C>(a).subspan(pos, n));
        d.Process(std::span<C>(b).subspan(pos, n));
        pos += n;
      }
      for (size_t pos = 0; pos < in.size(); pos += 200)
        split.Process(std::span<C>(c).subspan(pos, 200));
      double worst = 0, worstSplit = 0;
      for (size_t i = 0; i < in.size(); ++i) {
        worst = std::max(worst, std::abs(a[i] - b[i]) / std::max(1.0, std::abs(in[i])));
        worstSplit = std::max(worstSplit, std::abs(a[i] - c[i]) / std::max(1.0, std::abs(in[i])));
      }
      EXPECT_LT(worst, 1e-12);
      // Cut elsewhere, the phase is reduced at other points and its rounding differs: the
      // running phase sum makes the outputs equal only to about 1e-9 over 40000 samples.
      EXPECT_LT(worstSplit, 2e-8);
      EXPECT_EQ(h.Phase(), d.phase);  // the bookkeeping is the direct form's
    }
  }
}

TEST(Heterodyne, ShiftsAToneToZeroAndKeepsPhaseAcrossRetunes) {
  const double rate = 48000, f = 3000;
  Heterodyne h(rate);
  h.SetFrequency(f);
  EXPECT_EQ(h.Frequency(), -f);
  std::vector<C> tone(4800);
  for (size_t k = 0; k < tone.size(); ++k) tone[k] = std::polar(1.0, kTwoPi * f * k / rate + 0.4);
  h.Process(tone);
  for (const auto& x : tone) ASSERT_NEAR(std::abs(x - std::polar(1.0, 0.4)), 0, 1e-9);

  // A retune keeps the phase: the oscillator stays continuous.
  const double before = h.Phase();
  h.SetFrequency(1000);
  EXPECT_EQ(h.Phase(), before);
  EXPECT_NEAR(h.PhaseStep(), -kTwoPi * 1000 / rate, 1e-15);
}

TEST(Heterodyne, SetterTable) {
  struct Case {
    const char* name;
    double rate, shift;
    double wantFreq, wantRate;
    const char* log;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"limited", 48000, 30000, -24000, 48000, nullptr},
      {"limited low", 48000, -30000, 24000, 48000, nullptr},
      {"NaN shift", 48000, nan, 0, 48000,
       "Heterodyne:SetFrequency:frequency NaN is not finite, keeping -0"},
      {"Inf shift", 48000, inf, 0, 48000,
       "Heterodyne:SetFrequency:frequency +Inf is not finite, keeping -0"},
      {"rate 0 ignored", 0, 1000, -1000, 48000, nullptr},
      {"rate negative ignored", -5, 1000, -1000, 48000, nullptr},
      {"rate NaN", nan, 1000, -1000, 48000,
       "Heterodyne:SetSampleRate:sample rate NaN is not finite, keeping 48000"},
      {"rate Inf", inf, 1000, -1000, 48000,
       "Heterodyne:SetSampleRate:sample rate +Inf is not finite, keeping 48000"},
      {"rate limits the kept frequency", 8000, 6000, -4000, 8000, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs::Capture cap;
    Heterodyne h(48000);
    if (c.rate == 48000) {
      h.SetFrequency(c.shift);
    } else {
      h.SetFrequency(c.shift);
      h.SetSampleRate(c.rate);
    }
    EXPECT_EQ(h.Frequency(), c.wantFreq);
    EXPECT_EQ(h.SampleRate(), c.wantRate);
    EXPECT_NEAR(h.PhaseStep(), kTwoPi * c.wantFreq / c.wantRate, 1e-15);
    if (c.log) {
      EXPECT_EQ(cap.Count("[ERROR]"), 1u);
      EXPECT_EQ(cap.Messages(c.log).size(), 1u) << (cap.Lines().empty() ? "" : cap.Lines()[0]);
    } else {
      EXPECT_EQ(cap.Lines().size(), 0u);
    }
  }
}

TEST(Heterodyne, PhaseReducedKeepingItsSign) {
  Heterodyne h(48000);
  h.SetFrequency(12000);  // oscillator -12 kHz: -pi/2 per sample
  std::vector<C> block(7);
  h.Process(block);
  EXPECT_NEAR(h.Phase(), std::fmod(-7 * std::numbers::pi / 2, kTwoPi), 1e-12);
  EXPECT_LT(h.Phase(), 0);
}

}  // namespace
}  // namespace vesk::dsp
