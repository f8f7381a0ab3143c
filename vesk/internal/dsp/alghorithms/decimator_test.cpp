/*
 * Checks the rate changers against stored reference data and against properties that follow from
 * their design. The stream tests run the same input once whole and once cut into random blocks, so
 * an error in the carried history or phase shows up as a difference from the reference. The
 * remaining tests cover output sizes, Reset, factors below 1, settled gain and the error results
 * of Decimate.
 */
#include "vesk/internal/dsp/alghorithms/decimator.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "vesk/internal/dsp/golden.hpp"

namespace vesk::dsp::alghorithms {
namespace {

using C = std::complex<double>;

// Compares only the common length, so a missing tail does not show here; the callers check the
// sizes separately.
double maxDiff(std::span<const C> a, std::span<const C> b) {
  double d = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) d = std::max(d, std::abs(a[i] - b[i]));
  return d;
}

// Feeds the input in blocks of pseudo-random sizes (0 included) and joins the outputs.
template <typename Block>
std::vector<C> splitRun(Block& block, const std::vector<C>& in, unsigned seed, int maxBlock) {
  std::mt19937 rng(seed);
  std::vector<C> out;
  // An empty block leaves pos where it is, so maxBlock must be at least 1 or the loop would never
  // end. The fixed seed makes the cuts repeatable.
  for (size_t pos = 0; pos < in.size();) {
    const size_t n =
        std::min<size_t>(std::uniform_int_distribution<int>(0, maxBlock)(rng), in.size() - pos);
    const auto part = block.Process(std::span<const C>(in).subspan(pos, n));
    out.insert(out.end(), part.begin(), part.end());
    pos += n;
  }
  return out;
}

TEST(RateLowpass, MatchesGolden) {
  for (int f : {2, 3, 6}) {
    SCOPED_TRACE(f);
    const auto taps = RateLowpass(f);
    const auto& want = golden::TestDirData().Real("rate_lowpass_" + std::to_string(f));
    ASSERT_EQ(taps.size(), want.size());
    ASSERT_EQ(taps.size(), static_cast<size_t>(64 * f + 1));
    for (size_t i = 0; i < taps.size(); ++i) ASSERT_NEAR(taps[i], want[i], 1e-15) << i;
  }
}

TEST(Decimator, MatchesScipyWholeAndSplit) {
  const auto in = golden::TestDirData().Complex("input");
  for (int f : {2, 3, 6}) {
    SCOPED_TRACE(f);
    const auto want = golden::TestDirData().Complex("decimated_" + std::to_string(f));
    Decimator whole(f);
    const auto got = whole.Process(in);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_LT(maxDiff(got, want), 1e-13);
    for (unsigned seed : {1u, 2u, 3u}) {
      Decimator split(f);
      // Seed 1 cuts blocks of at most 5 samples, fewer than factor 6, so some calls give no output
      // and the phase must survive several of them. The other seeds go up to 300, which is longer
      // than the 128-sample history of factor 2 but shorter than the 384 of factor 6.
      const auto parts = splitRun(split, in, seed, seed == 1 ? 5 : 300);
      ASSERT_EQ(parts.size(), want.size());
      EXPECT_LT(maxDiff(parts, want), 1e-13);
    }
  }
}

TEST(Decimator, SizesResetAndFactorOne) {
  Decimator d6(6);
  EXPECT_EQ(d6.Taps().size(), 385u);
  EXPECT_EQ(d6.Factor(), 6);
  const std::vector<C> in(960, {1, 0});
  // Outputs fall on samples 0, 6, ... 954, which makes 960 / 6 = 160.
  const auto first = d6.Process(in);
  EXPECT_EQ(first.size(), 160u);
  d6.Reset();
  EXPECT_EQ(d6.Process(in), first);  // reset equals fresh

  Decimator d0(0);
  EXPECT_EQ(d0.Factor(), 1);
  const std::vector<C> x = {{1, 2}, {3, 4}, {5, 6}};
  EXPECT_EQ(d0.Process(x), x);
}

TEST(Interpolator, MatchesScipyWholeAndSplit) {
  auto in = golden::TestDirData().Complex("input");
  in.resize(300);
  for (int f : {2, 3, 6}) {
    SCOPED_TRACE(f);
    const auto want = golden::TestDirData().Complex("interpolated_" + std::to_string(f));
    Interpolator whole(f);
    const auto got = whole.Process(in);
    ASSERT_EQ(got.size(), in.size() * f);
    EXPECT_LT(maxDiff(got, want), 1e-13);
    Interpolator split(f);
    // Blocks of at most 17 inputs are shorter than the 65-sample history, so each window spans
    // several calls.
    const auto parts = splitRun(split, in, 4, 17);
    EXPECT_LT(maxDiff(parts, want), 1e-13);
    ASSERT_EQ(parts.size(), want.size());
  }
}

TEST(Interpolator, ConstantSettlesAtOneAndFactorOneCopies) {
  Interpolator i3(3);
  EXPECT_EQ(i3.Factor(), 3);
  const std::vector<C> ones(160, {1, 0});
  const auto out = i3.Process(ones);
  ASSERT_EQ(out.size(), 480u);
  // The first 65 inputs fill the history and give outputs 0 to 194; from 195 on no starting zero
  // is left in a window.
  for (size_t k = 65 * 3; k < out.size(); ++k)
    ASSERT_NEAR(out[k].real(), 1, 1e-5) << k;  // each branch's gain ripples slightly
  i3.Reset();
  EXPECT_EQ(i3.Process(ones), out);

  Interpolator i0(-2);
  const std::vector<C> x = {{1, 2}, {3, 4}};
  EXPECT_EQ(i0.Process(x), x);
}

TEST(Decimate, KeepsEveryFactorthSample) {
  std::vector<C> block(401);
  for (size_t i = 0; i < block.size(); ++i) block[i] = {double(i), -double(i)};
  auto n = Decimate(block, 2);
  ASSERT_TRUE(n.has_value());
  // 401 / 2 rounds down to 200, so the last sample, number 400, is dropped although its index is
  // even.
  ASSERT_EQ(*n, 200u);
  for (size_t k = 0; k < 200; ++k) ASSERT_EQ(block[k], C(2.0 * k, -2.0 * k));

  std::vector<C> same = {{1, 1}, {2, 2}};
  EXPECT_EQ(Decimate(same, 1).value(), 2u);
  EXPECT_EQ(same, (std::vector<C>{{1, 1}, {2, 2}}));

  const auto bad = Decimate(same, 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(common::Is(bad.error(), ErrIncorrectDecimateCoefficient));
  EXPECT_TRUE(common::Is(Decimate(same, -3).error(), ErrIncorrectDecimateCoefficient));
  EXPECT_TRUE(common::Is(Decimate({}, 2).error(), ErrSignalNull));
}

}  // namespace
}  // namespace vesk::dsp::alghorithms
