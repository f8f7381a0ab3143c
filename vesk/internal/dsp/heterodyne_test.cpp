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

// The direct form: cos and sin of the exact phase for every sample, the phase kept unreduced in
// long double (64-bit mantissa), so that its own rounding (below 1e-14 here) stays far under
// the tolerance.
struct Direct {
  long double phase = 0;
  double step;
  void Process(std::span<C> block) {
    for (size_t k = 0; k < block.size(); ++k) {
      const long double p = phase + static_cast<long double>(k) * step;
      block[k] *= C(static_cast<double>(std::cos(p)), static_cast<double>(std::sin(p)));
    }
    phase += static_cast<long double>(block.size()) * step;
  }
};

// The worst difference relative to the input sample's size (at least 1).
double worstOf(const std::vector<C>& in, const std::vector<C>& a, const std::vector<C>& b) {
  double worst = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    worst = std::max(worst, std::abs(a[i] - b[i]) / std::max(1.0, std::abs(in[i])));
  }
  return worst;
}

// Both forms of the oscillator (vector where the processor has it, and plain) against the
// direct form, over random cuts and a retune halfway, at steps from tiny to near pi.
TEST(Heterodyne, WithinRoundingOfTheDirectFormAnyCutAndRetune) {
  for (bool vector : {true, false}) {
    detail::PreferVectorKernels(vector);
    for (double shift : {1000.0, -23999.0, 7.5, 1234567.0 / 3}) {
      for (double rate : {48000.0, 3072000.0}) {
        SCOPED_TRACE(std::to_string(shift) + " at " + std::to_string(rate) +
                     (vector ? " vector" : " plain"));
        Heterodyne h(rate);
        h.SetFrequency(shift);
        Direct d{0, h.PhaseStep()};
        Heterodyne split(rate);
        split.SetFrequency(shift);
        const auto in = noise(40000, 3);
        const size_t retune = 20000;
        auto a = in, b = in, c = in;
        std::mt19937 rng(5);
        for (size_t pos = 0; pos < in.size();) {
          const size_t n = std::min<size_t>(std::uniform_int_distribution<int>(1, 4000)(rng),
                                            (pos < retune ? retune : in.size()) - pos);
          h.Process(std::span<C>(a).subspan(pos, n));
          d.Process(std::span<C>(b).subspan(pos, n));
          pos += n;
          if (pos == retune) {
            h.SetFrequency(-shift / 3);
            d.step = h.PhaseStep();
          }
        }
        for (size_t pos = 0; pos < in.size(); pos += 200) {
          split.Process(std::span<C>(c).subspan(pos, 200));
          if (pos + 200 == retune) split.SetFrequency(-shift / 3);
        }
        EXPECT_LT(worstOf(in, a, b), 1e-12);
        // Cut elsewhere, the same samples within rounding (the stored phase rounds once per
        // block: about 4e-14 here after 200 blocks).
        EXPECT_LT(worstOf(in, a, c), 1e-12);
        // The phase kept is the exact one modulo 2 pi.
        const long double twoPi = 2 * std::numbers::pi_v<long double>;
        EXPECT_LT(std::abs(std::remainder(h.Phase() - d.phase, twoPi)), 1e-13L);
        EXPECT_LE(std::abs(h.Phase()), kTwoPi);
      }
    }
  }
  detail::PreferVectorKernels(true);
}

// The fused form gives the oscillator values Process multiplies by, and the same phase after.
TEST(Heterodyne, ForEachVisitsTheValuesProcessApplies) {
  Heterodyne h(3072000), f(3072000);
  h.SetFrequency(123456.7);
  f.SetFrequency(123456.7);
  for (size_t n : {1, 63, 64, 65, 200, 1000}) {
    SCOPED_TRACE(n);
    std::vector<C> ones(n, C(1, 0)), visited(n);
    h.Process(ones);
    size_t k = 0;
    f.ForEach(visited, [&k, &visited](C& x, double re, double im) {
      EXPECT_EQ(&x, &visited[k]);
      x = {re, im};
      ++k;
    });
    EXPECT_EQ(k, n);
    for (size_t i = 0; i < n; ++i) ASSERT_LT(std::abs(visited[i] - ones[i]), 1e-15) << i;
    EXPECT_EQ(f.Phase(), h.Phase());
  }
}

// Written elsewhere, the samples and the phase after are those of the in-place form, and the
// input is left as it was; both forms of the oscillator.
TEST(Heterodyne, OutOfPlaceEqualsInPlace) {
  for (bool vector : {true, false}) {
    detail::PreferVectorKernels(vector);
    Heterodyne inPlace(3072000), apart(3072000);
    inPlace.SetFrequency(-98765.4);
    apart.SetFrequency(-98765.4);
    for (size_t n : {1, 127, 128, 129, 12800}) {
      SCOPED_TRACE(std::to_string(n) + (vector ? " vector" : " plain"));
      const auto in = noise(n, static_cast<unsigned>(n));
      auto a = in;
      inPlace.Process(a);
      std::vector<C> b(n + 1, C(7, 7));
      apart.Process(in, std::span<C>(b).first(n));
      EXPECT_EQ(std::vector<C>(b.begin(), b.end() - 1), a);
      EXPECT_EQ(b.back(), C(7, 7));
      EXPECT_EQ(apart.Phase(), inPlace.Phase());
    }
  }
  detail::PreferVectorKernels(true);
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
