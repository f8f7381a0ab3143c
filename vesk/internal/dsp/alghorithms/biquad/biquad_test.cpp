/*
 * Checks the Biquad filter against stored reference data and against its own rules. Each reference
 * case sets a filter from a stored parameter row, compares its five coefficients, then runs the
 * same input whole and in pieces to show that state carries across calls. The other tests need no
 * stored data: they measure gain with a pure tone, or compare two filters that should agree.
 * Filters keep history between blocks, so a comparison needs a fresh instance wherever an earlier
 * run would colour the result.
 */
#include "vesk/internal/dsp/alghorithms/biquad/biquad.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "vesk/internal/dsp/golden.hpp"

namespace vesk::dsp::alghorithms::biquad {
namespace {

using C = std::complex<double>;

constexpr int kCases = 11;

TEST(Biquad, CoefficientsAndOutputsMatchScipy) {
  const auto in = golden::TestDirData().Complex("input");
  for (int i = 0; i < kCases; ++i) {
    const auto& c = golden::TestDirData().Real("case_" + std::to_string(i));
    SCOPED_TRACE("type " + std::to_string(c[0]) + " gain " + std::to_string(c[3]));
    Biquad b(true);
    // The row holds type, frequency as a fraction of the sample rate, Q and gain, in that order.
    b.SetParam(static_cast<FilterType>(static_cast<int>(c[0])), c[1], c[2], c[3]);
    const auto& want = golden::TestDirData().Real("coeff_" + std::to_string(i));
    const Coefficients& got = b.Coeffs();
    const double gotArr[] = {got.a0, got.a1, got.a2, got.b1, got.b2};
    // The tolerance is absolute up to magnitude 1 and relative above it: a coefficient of 2 may
    // differ by 2e-14.
    for (int k = 0; k < 5; ++k)
      EXPECT_NEAR(gotArr[k], want[k], 1e-14 * std::max(1.0, std::abs(want[k]))) << k;

    // Whole block and split into uneven pieces give the same stream.
    const auto wantOut = golden::TestDirData().Complex("output_" + std::to_string(i));
    auto whole = in;
    b.Process(whole);
    Biquad s(true);
    s.SetParam(static_cast<FilterType>(static_cast<int>(c[0])), c[1], c[2], c[3]);
    auto split = in;
    // Piece lengths run 1, 4, 13, 40, 24, 73 and stay within 1 to 97, so the loop always advances;
    // the min trims the last piece to the input's end.
    for (size_t pos = 0, n = 1; pos < split.size(); pos += n, n = n * 3 % 97 + 1) {
      s.Process(std::span<C>(split).subspan(pos, std::min(n, split.size() - pos)));
    }
    double worst = 0;
    for (size_t k = 0; k < in.size(); ++k) {
      worst = std::max(worst, std::abs(whole[k] - wantOut[k]));
      // Exact equality, unlike the 1e-11 allowed against the reference: block boundaries must not
      // change even the rounding.
      ASSERT_EQ(split[k], whole[k]) << k;
    }
    EXPECT_LT(worst, 1e-11);
    EXPECT_EQ(b.Out(), whole.back());
  }
}

// The input has magnitude 1, so the output's peak is the gain. Only the second half is searched,
// which keeps the start-up transient out.
double toneGain(Biquad& b, double freq, double rate) {
  std::vector<C> x(48000);
  for (size_t k = 0; k < x.size(); ++k)
    x[k] = std::polar(1.0, 2 * std::numbers::pi * freq * k / rate);
  b.Process(x);
  double peak = 0;
  for (size_t k = x.size() / 2; k < x.size(); ++k) peak = std::max(peak, std::abs(x[k]));
  return peak;
}

TEST(Biquad, CtcssNotchRemovesTheToneAndPassesVoice) {
  Biquad n1(true);
  n1.SetParam(FilterType::Notch, 88.5 / 48000, 10, 0);
  EXPECT_LT(toneGain(n1, 88.5, 48000), 1e-3);
  Biquad n2(true);
  n2.SetParam(FilterType::Notch, 88.5 / 48000, 10, 0);
  EXPECT_NEAR(toneGain(n2, 1000, 48000), 1, 1e-3);
}

TEST(Biquad, SetParamRules) {
  Biquad low(true), lower(true);
  low.SetParam(FilterType::BandPass, 0.05, 0.05, 0);
  lower.SetParam(FilterType::BandPass, 0.05, 0.1, 0);
  EXPECT_EQ(low.Coeffs().a0, lower.Coeffs().a0);  // Q below 0.1 acts as 0.1
  EXPECT_EQ(low.Coeffs().b2, lower.Coeffs().b2);

  const Coefficients before = low.Coeffs();
  low.SetParam(static_cast<FilterType>(7), 0.2, 3, 1);
  EXPECT_EQ(low.Coeffs().a0, before.a0);
  EXPECT_EQ(low.Coeffs().b1, before.b1);

  Biquad flat(true);
  // At zero gain numerator and denominator coincide, so the filter passes its input unchanged.
  flat.SetParam(FilterType::Peaking, 0.1, 2, 0);
  EXPECT_NEAR(flat.Coeffs().a0, 1, 1e-15);
  EXPECT_EQ(flat.Coeffs().a1, flat.Coeffs().b1);
  EXPECT_NEAR(flat.Coeffs().a2, flat.Coeffs().b2, 1e-15);
}

TEST(Biquad, DisabledLeavesBlocksAndStateAlone) {
  Biquad b(true);
  b.SetParam(FilterType::LowPass, 0.05, 0.707, 0);
  std::vector<C> a(50, {1, -1});
  b.Process(a);
  const C last = b.Out();
  b.SetEnable(false);
  EXPECT_FALSE(b.Enable());
  std::vector<C> x(30, {0.5, 0.25});
  const auto copy = x;
  b.Process(x);
  EXPECT_EQ(x, copy);
  EXPECT_EQ(b.Out(), last);
  // Re-enabled, it continues as if the disabled blocks never came.
  b.SetEnable(true);
  // This filter never sees the 30 disabled samples, so equal outputs prove the history survived
  // them.
  Biquad ref(true);
  ref.SetParam(FilterType::LowPass, 0.05, 0.707, 0);
  std::vector<C> r(50, {1, -1});
  ref.Process(r);
  std::vector<C> next(10, {2, 2}), refNext(10, {2, 2});
  b.Process(next);
  ref.Process(refNext);
  EXPECT_EQ(next, refNext);
}

}  // namespace
}  // namespace vesk::dsp::alghorithms::biquad
