/*
 * Checks each stage of the predictor search against values worked out by hand or against a plain
 * reference loop. The quantiser, recursion, order choice, precision and window tests use small
 * inputs whose results can be followed on paper. The two autocorrelation tests instead compare
 * with exact equality on generated signals, since the vector forms must add in the same order as
 * the plain sums. One of them switches the vector preference and sets it back to true at its end.
 */
#include "vesk/internal/dsp/flac/lpc.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vesk/internal/dsp/flac/encoder.hpp"
#include "vesk/internal/dsp/flac/test_signals.hpp"
#include "vesk/internal/dsp/vector_kernels.hpp"

namespace vesk::dsp::flac {
namespace {

// Each row fixes one rule of Quantize. In the row of halves, 6.5 rounds to 7 and leaves -0.5, so
// the second value becomes -6.5 - 0.5 = -7. For 0.001 the formula asks for a shift of 20, the
// limit makes it 15, and 32.768 rounds to 33. For 5000 at 7 bits the shift would be -7, so the
// call fails.
TEST(FlacLpc, QuantizeChoosesTheShiftAndFeedsTheErrorForward) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<double> coefs;
    int precision;
    bool ok;
    int shift;
    std::vector<int32_t> q;
  } cases[] = {
      {"max 1.5", {1.5, -0.5}, 12, true, 10, {1536, -512}},
      {"max 0.3", {0.3}, 12, true, 12, {1229}},
      {"max 70", {70, 1}, 12, true, 4, {1120, 16}},
      {"max 5000 at 7 bits", {5000}, 7, false, 0, {}},
      {"error fed forward", {0.3, 0.3}, 7, true, 7, {38, 39}},
      {"halves away from zero", {0.40625, -0.40625}, 4, true, 4, {7, -7}},
      {"shift limited to 15", {0.001}, 12, true, 15, {33}},
      {"all zero", {0, 0}, 12, false, 0, {}},
      {"not a number", {0.5, nan}, 12, false, 0, {}},
      {"infinite", {inf}, 12, false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filler values that no row expects, so an entry or a shift left unwritten shows up.
    std::vector<int32_t> q(c.coefs.size(), -99);
    int shift = -1;
    ASSERT_EQ(Quantize(c.coefs, c.precision, q, shift), c.ok);
    // After a failure only the return value is checked; the outputs hold no result.
    if (!c.ok) continue;
    EXPECT_EQ(shift, c.shift);
    EXPECT_EQ(q, c.q);
  }
}

TEST(FlacLpc, LevinsonStopsAtAnUnstableStep) {
  LpcCoefs coefs{};
  LpcErrs errs{};
  // An AR(1) process with a = 0.5: order 1 finds it, order 2 adds nothing.
  const double ar1[] = {1, 0.5, 0.25};
  // Order 1 has reflection 0.5 and leaves 1 - 0.25 = 0.75 of the error. At order 2 the numerator
  // is 0.25 - 0.5 * 0.5 = 0, so the recursion completes with a second coefficient of zero.
  EXPECT_EQ(Levinson(ar1, 2, coefs, errs), 2);
  EXPECT_DOUBLE_EQ(coefs[0][0], 0.5);
  EXPECT_DOUBLE_EQ(errs[0], 0.75);
  EXPECT_DOUBLE_EQ(coefs[1][0], 0.5);
  EXPECT_DOUBLE_EQ(coefs[1][1], 0);

  const double unit[] = {1, 1, 0.5};  // reflection 1 at order 1
  EXPECT_EQ(Levinson(unit, 2, coefs, errs), 0);
  // The reflection is -1.5: the limit applies to its magnitude, not only to positive values.
  const double beyond[] = {1, -1.5};
  EXPECT_EQ(Levinson(beyond, 1, coefs, errs), 0);
  const double zero[] = {0, 0};  // 0 / 0 is not a number
  EXPECT_EQ(Levinson(zero, 1, coefs, errs), 0);
}

TEST(FlacLpc, BestOrderWeighsResidualAgainstCoefficientBits) {
  LpcErrs errs{};
  errs[0] = 1e6;
  errs[1] = 1e4;
  errs[2] = 0.99e4;
  // Order 1 costs about 619 bits, order 2 about 298 and order 3 about 305: the small drop in error
  // at order 3 does not pay for 10 more coefficient bits.
  EXPECT_EQ(BestOrder(errs, 3, 100, 10).residual, 2);
  EXPECT_EQ(BestOrder(errs, 3, 100, 10).block, 2);
  EXPECT_EQ(BestOrder(errs, 1, 100, 10).residual, 1);
  // With no error at any order only the coefficient bits count, so the lowest order is cheapest.
  LpcErrs none{};
  EXPECT_EQ(BestOrder(none, 4, 100, 10).residual, 1);
  EXPECT_EQ(BestOrder(none, 4, 100, 10).block, 1);
  // A near tie: order 2 costs 0.35 bits more than order 1 with the error's mean over the 98 or
  // 99 residual samples, and 0.36 bits less with its mean over the block's 100.
  errs[1] = 9.42e5;
  EXPECT_EQ(BestOrder(errs, 2, 100, 10).residual, 1);
  EXPECT_EQ(BestOrder(errs, 2, 100, 10).block, 2);
}

TEST(FlacLpc, PrecisionByBlockSize) {
  // Takes limits from both sides, such as 192 and 193, because each limit belongs to the smaller
  // precision.
  const std::pair<int, int> cases[] = {{16, 7},    {192, 7},   {193, 8},   {384, 8},
                                       {385, 9},   {576, 9},   {1152, 10}, {2304, 11},
                                       {4608, 12}, {4609, 13}, {65535, 13}};
  for (auto [n, p] : cases) {
    SCOPED_TRACE(n);
    EXPECT_EQ(LpcPrecision(n), p);
  }
}

TEST(FlacLpc, TukeyWindows) {
  std::vector<double> w8(8), w4(4), w16(16);
  TukeyInto(w8, 0.5);
  // The taper is 0.5 * 0.5 * 8 = 2 samples, which are just 0 and 1, so only the two end samples
  // differ from one.
  EXPECT_EQ(w8, (std::vector<double>{0, 1, 1, 1, 1, 1, 1, 0}));
  TukeyInto(w4, 0.5);  // a taper of one sample leaves the window flat
  EXPECT_EQ(w4, (std::vector<double>(4, 1.0)));
  TukeyInto(w16, 0.5);
  const double want[] = {0, 0.25, 0.75, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0.75, 0.25, 0};
  for (size_t i = 0; i < 16; ++i) EXPECT_NEAR(w16[i], want[i], 1e-12) << i;

  const WindowSpec partial[] = {{WindowKind::PartialTukey, 2}};
  auto parts = BuildWindows(100, partial);
  ASSERT_EQ(parts.size(), 2u);
  // c = 1 / 1.9: part 0 covers [0, 52), part 1 starts at 47.
  for (size_t i = 52; i < 100; ++i) EXPECT_EQ(parts[0][i], 0) << i;
  EXPECT_GT(parts[0][26], 0.99);
  for (size_t i = 0; i < 47; ++i) EXPECT_EQ(parts[1][i], 0) << i;
  const WindowSpec punch[] = {{WindowKind::PunchoutTukey, 3}};
  auto holes = BuildWindows(100, punch);
  ASSERT_EQ(holes.size(), 3u);
  // With three parts c = 1 / 2.8, so the first hole ends at 35; the taper of the 65 samples after
  // it is 16 long, which puts sample 70 on the flat top.
  for (size_t i = 0; i < 35; ++i) EXPECT_EQ(holes[0][i], 0) << i;  // [0, 35) punched out
  EXPECT_GT(holes[0][70], 0.99);

  const std::pair<int, size_t> perLevel[] = {{3, 1}, {5, 1}, {6, 3}, {7, 3}, {8, 6}};
  // A Tukey spec adds one window and the other kinds add one for each part, so this checks the
  // total over a level's specs.
  for (auto [level, count] : perLevel) {
    SCOPED_TRACE(level);
    EXPECT_EQ(BuildWindows(4096, LevelConfigOf(level).windows).size(), count);
  }
}

TEST(FlacLpc, AutocorrelationMatchesThePlainSums) {
  auto x = testsig::SpeechLike(1000, 48000, 8);
  for (bool vector : {true, false}) {  // the AVX form where the processor has it, and the plain
    detail::PreferVectorKernels(vector);
    for (int lag : {6, 8, 12}) {
      SCOPED_TRACE(testing::Message() << "lag " << lag << (vector ? " vector" : " plain"));
      std::array<double, kMaxLpcOrder + 1> got{};
      Autocorrelation(x, lag, got);
      for (int l = 0; l <= lag; ++l) {
        double want = 0;
        // Adds in increasing j as the lanes do; another order could round differently and fail the
        // exact comparison.
        for (size_t j = static_cast<size_t>(l); j < x.size(); ++j) want += x[j] * x[j - l];
        EXPECT_EQ(got[l], want) << l;
      }
    }
  }
  // The last pass left the plain form selected, which later tests would otherwise inherit.
  detail::PreferVectorKernels(true);
}

TEST(FlacLpc, AutocorrelationOverAWindowsRunsEqualsTheSumOverAll) {
  // Level 8's windows over a block: zero stretches at either end, in the middle and, for short
  // blocks, too short to skip; every lag's sum must be bit-equal to the plain one over all j.
  int skipping = 0;
  for (int n : {16, 40, 480, 2400}) {
    const auto x = testsig::SpeechLike(static_cast<size_t>(n), 48000, 3);
    for (const std::vector<double>& w : BuildWindows(n, LevelConfigOf(8).windows)) {
      std::vector<double> d(x.size());
      for (size_t i = 0; i < d.size(); ++i) d[i] = x[i] * w[i];
      const std::vector<WindowRun> runs = NonZeroRuns(w);
      int covered = 0;
      for (const WindowRun& r : runs) covered += r.end - r.begin;
      // Counts the windows whose runs leave samples out.
      if (covered < n) ++skipping;
      for (size_t i = 0; i < w.size(); ++i) {
        const bool inRun = std::any_of(runs.begin(), runs.end(), [&](const WindowRun& r) {
          return static_cast<int>(i) >= r.begin && static_cast<int>(i) < r.end;
        });
        if (!inRun) {
          // Skipping is only valid where the window is exactly zero; a merged gap may put zeros
          // inside a run, but no nonzero value may fall outside.
          ASSERT_EQ(w[i], 0.0) << i;
        }
      }
      // Lag 5 has no fixed-size form and so covers the general loop; the others cover the lane
      // code.
      for (int lag : {5, 6, 8, 12}) {
        SCOPED_TRACE(testing::Message() << "n " << n << " lag " << lag);
        std::array<double, kMaxLpcOrder + 1> got{};
        Autocorrelation(d, runs, lag, got);
        for (int l = 0; l <= lag; ++l) {
          double want = 0;
          for (size_t j = static_cast<size_t>(l); j < d.size(); ++j) want += d[j] * d[j - l];
          EXPECT_EQ(got[l], want) << l;
        }
      }
    }
  }
  // Guards against passing without testing anything: if the runs covered every block whole, the
  // sums would agree trivially.
  EXPECT_GE(skipping, 5);  // the partial and punch-out windows of the longer blocks
}

}  // namespace
}  // namespace vesk::dsp::flac
