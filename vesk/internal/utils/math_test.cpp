/*
 * Checks the numeric helpers against tables of worked results, and compares Atan2 with std::atan2
 * and Mod2Pi with a plain loop. Much of the weight is on the edges: NaN, infinities, negative
 * zero, INT64_MIN and values just past a limit. The ScaleTo255 tests also capture the log, because
 * writing a line, or not writing one, is part of what the function promises.
 */
#include "vesk/internal/utils/math.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "vesk/pkg/logs/capture.hpp"

namespace vesk::utils {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = std::numbers::pi;

TEST(Clamp, LowTestFirstAndNaNPassesThrough) {
  EXPECT_TRUE(std::isnan(Clamp(kNaN, 0.0, 1.0)));
  EXPECT_EQ(Clamp(5.0, 10.0, 0.0), 10.0);
  EXPECT_EQ(Clamp(5, 10, 0), 10);
  EXPECT_EQ(Clamp(-3, 0, 7), 0);
  EXPECT_EQ(Clamp(9, 0, 7), 7);
  EXPECT_EQ(Clamp(uint32_t{4}, uint32_t{1}, uint32_t{3}), uint32_t{3});
  EXPECT_EQ(Clamp(uint64_t{0}, uint64_t{1}, uint64_t{3}), uint64_t{1});
  EXPECT_EQ(Clamp(-kInf, -1.0, 1.0), -1.0);
  EXPECT_EQ(Clamp(0.25, 0, 1), 0.25);  // integer limits for a double value
}

TEST(FuzzyCompare, Table) {
  struct Case {
    double a, b;
    bool want;
  };
  // For 1 and 1 + 1e-13 the scaled difference is about 0.1, below 1, so they are equal; with 1e-11
  // it is about 10 and they are not. The smallest subnormal equals itself because its difference
  // is exactly 0.
  const Case cases[] = {
      {0, 0, true},         {0, -0.0, true},    {1, 1 + 1e-13, true}, {1, 1 + 1e-11, false},
      {48000, 48000, true}, {0, 1e-300, false}, {1e-300, 0, false},   {5e-324, 5e-324, true},
      {kNaN, kNaN, false},  {kNaN, 1, false},   {kInf, kInf, false},  {-kInf, -kInf, false},
      {kInf, 1e308, false}, {-2.5, 2.5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + " vs " + std::to_string(c.b));
    EXPECT_EQ(FuzzyCompare(c.a, c.b), c.want);
    // The swapped call checks that the order of the arguments does not matter.
    EXPECT_EQ(FuzzyCompare(c.b, c.a), c.want);
  }
}

TEST(IsFuzzyNullAndMaxAbs, Edges) {
  EXPECT_TRUE(IsFuzzyNull(1e-12));
  EXPECT_TRUE(IsFuzzyNull(-1e-12));
  EXPECT_FALSE(IsFuzzyNull(1.1e-12));
  EXPECT_FALSE(IsFuzzyNull(kNaN));
  EXPECT_EQ(MaxAbs(-3, 2), 3);
  EXPECT_EQ(MaxAbs(1, -kInf), kInf);
  EXPECT_TRUE(std::isnan(MaxAbs(kNaN, 5)));
  EXPECT_TRUE(std::isnan(MaxAbs(5, kNaN)));
}

TEST(Atan2, FixedPoints) {
  struct Case {
    double y, x, want, tol;
  };
  // A tolerance of 0 asks for the exact value. For (1, 1) the ratio is 1, so the second formula
  // gives pi/2 - 1/1.28 = 0.7895, and (-1, -1) is that minus pi. Negative zero is not below 0, so
  // (-0.0, -1) gives +pi, where std::atan2 gives -pi. NaN over 0 fails both tests on y and ends at
  // -pi/2.
  const Case cases[] = {
      {0, -1, kPi, 0},      {-0.0, -1, kPi, 0},      {0, 0, 0, 0},
      {1, 0, kPi / 2, 0},   {-1, 0, -kPi / 2, 0},    {kNaN, 0, -kPi / 2, 0},
      {1, 1, 0.7895, 1e-4}, {-1, -1, -2.3520, 1e-4}, {0, 1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.y) + "," + std::to_string(c.x));
    EXPECT_NEAR(Atan2(c.y, c.x), c.want, c.tol);
  }
}

TEST(Atan2, ErrorBoundAroundTheCircle) {
  double worst = 0;
  for (int k = 0; k < 7200; ++k) {
    // The half step keeps the angles off the axes, which the fixed points cover.
    const double a = -kPi + (k + 0.5) * (2 * kPi / 7200);
    // The result depends on the ratio y / x, so the radius should not affect the error.
    for (double radius : {1e-6, 1.0, 3e5}) {
      const double y = radius * std::sin(a), x = radius * std::cos(a);
      double err = std::abs(Atan2(y, x) - std::atan2(y, x));
      err = std::min(err, 2 * kPi - err);  // +pi and -pi are the same angle
      worst = std::max(worst, err);
    }
  }
  EXPECT_LT(worst, 0.0049);
  EXPECT_GT(worst, 0.004);  // the approximation, not std::atan2
}

TEST(GCD, Table) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t a, b, want;
  };
  // For (4, -6), -6 % 4 is -2 and 4 % -2 is 0, so the result is -2. For (kMin, -1) the second
  // remainder is kMin by -1, which would overflow with a plain %.
  const Case cases[] = {
      {0, 0, 0},          {0, 7, 7},    {7, 0, 7},    {12, 18, 6},    {48000, 44100, 300},
      {4, -6, -2},        {-4, 6, 2},   {1, kMin, 1}, {kMin, -1, -1}, {-1, kMin, -1},
      {kMin, kMin, kMin}, {-1, -1, -1}, {17, 5, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + "," + std::to_string(c.b));
    EXPECT_EQ(GCD(c.a, c.b), c.want);
  }
}

TEST(ScaleTo255, SampleResults) {
  // Results are truncated, not rounded: 1 percent gives 0.1 * 255 = 25.5 and then 25, and 99 gives
  // 253.7 and then 253.
  const std::pair<int, int> cases[] = {{0, 0},    {1, 25},   {4, 51},   {10, 80},  {25, 127},
                                       {50, 180}, {75, 220}, {99, 253}, {100, 255}};
  logs::Capture cap;
  for (auto [percent, want] : cases) {
    SCOPED_TRACE(percent);
    EXPECT_EQ(ScaleTo255(percent), want);
  }
  EXPECT_EQ(cap.Lines().size(), 0u);
}

TEST(ScaleTo255, OutOfRangeLogsAndClamps) {
  const std::pair<int, int> cases[] = {{150, 255}, {-5, 0}};
  for (auto [percent, want] : cases) {
    SCOPED_TRACE(percent);
    // A new capture for each case keeps the count at one line.
    logs::Capture cap;
    EXPECT_EQ(ScaleTo255(percent), want);
    // The message carries the percent as passed in, before clamping.
    const auto text = "utils:ScaleTo255:percent " + std::to_string(percent) + " out of range 0-100";
    ASSERT_EQ(cap.Lines().size(), 1u);
    EXPECT_EQ(cap.Count("[ERROR]"), 1u);
    EXPECT_EQ(cap.Messages(text).size(), 1u) << cap.Lines()[0];
  }
}

TEST(Decibels, FromAndTo) {
  EXPECT_DOUBLE_EQ(FromDB(20), 10);
  // -6 dB is not quite one half; the exact level of 0.5 is -6.0206 dB, as checked below.
  EXPECT_DOUBLE_EQ(FromDB(-6), 0.50118723362727224);
  EXPECT_DOUBLE_EQ(FromDB(0), 1);
  EXPECT_DOUBLE_EQ(ToDB(10), 20);
  EXPECT_DOUBLE_EQ(ToDB(0.5), -6.0205999132796242);
  EXPECT_EQ(ToDB(0), -kInf);
  EXPECT_TRUE(std::isnan(ToDB(-1)));
}

TEST(NextTwoPow, Table) {
  constexpr int64_t k62 = int64_t{1} << 62;
  // 2^62 is the largest power of two an int64_t can hold, so one more than that gives 0.
  const std::pair<int64_t, int64_t> cases[] = {
      {0, 0},
      {-5, 0},
      {1, 1},
      {2, 2},
      {3, 4},
      {5, 8},
      {1024, 1024},
      {1025, 2048},
      {k62, k62},
      {k62 + 1, 0},
      {std::numeric_limits<int64_t>::max(), 0},
      {std::numeric_limits<int64_t>::min(), 0},
  };
  for (auto [n, want] : cases) {
    SCOPED_TRACE(n);
    EXPECT_EQ(NextTwoPow(n), want);
  }
}

// The defining rule: subtract 2pi while >= 2pi, then add 2pi while < 0.
double literalMod2Pi(double a) {
  while (a >= 2 * kPi) a -= 2 * kPi;
  while (a < 0) a += 2 * kPi;
  return a;
}

TEST(Mod2Pi, MatchesTheLoopForOrdinaryAngles) {
  // The angles reach about 49.4 rad, under 8 turns and far below the 64 at which Mod2Pi first
  // takes a remainder. Both sides then do the same subtractions, so exact equality can be asked
  // for.
  for (int k = -4000; k <= 4000; ++k) {
    const double a = k * 0.0123456789;
    SCOPED_TRACE(a);
    EXPECT_EQ(Mod2Pi(a), literalMod2Pi(a));
  }
}

TEST(Mod2Pi, Edges) {
  EXPECT_EQ(Mod2Pi(0), 0);
  EXPECT_EQ(Mod2Pi(2 * kPi), 0);
  EXPECT_EQ(Mod2Pi(-1e-20), 0);  // 2pi - 1e-20 rounds to 2pi, outside the range
  EXPECT_TRUE(std::isnan(Mod2Pi(kNaN)));
  EXPECT_TRUE(std::isnan(Mod2Pi(kInf)));
  EXPECT_TRUE(std::isnan(Mod2Pi(-kInf)));
  // All of these are beyond 64 turns, about 402 rad, and so go through fmod first.
  for (double huge : {1e300, -1e300, 1e17, -7e12, 123456.789}) {
    SCOPED_TRACE(huge);
    const double r = Mod2Pi(huge);
    EXPECT_GE(r, 0);
    EXPECT_LT(r, 2 * kPi);
    // The result and the input must differ by whole turns. The tolerance grows with the input
    // because r - huge is rounded to the spacing of doubles at that size.
    EXPECT_NEAR(std::remainder(r - huge, 2 * kPi), 0, 1e-9 * std::max(1.0, std::abs(huge)));
  }
}

TEST(SmallHelpers, SmoothPolarAndScale) {
  EXPECT_DOUBLE_EQ(Smooth(1, 0, 0.0001), 0.9999);
  EXPECT_DOUBLE_EQ(Smooth(2, 4, 0.25), 2.5);
  const auto p = Polar1(kPi / 2);
  // kPi / 2 is itself rounded, so its cosine is about 6e-17 instead of 0.
  EXPECT_NEAR(p.real(), 0, 1e-16);
  EXPECT_EQ(p.imag(), 1);
  const auto z = CMulF({1.5, -2}, 2);
  EXPECT_EQ(z, std::complex<double>(3, -4));
}

}  // namespace
}  // namespace vesk::utils
