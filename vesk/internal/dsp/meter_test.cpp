/*
 * Checks the meter's smoothing, its move flag and its odd inputs against values worked out by hand
 * or by the same formula. Reading clears the flag, so where a test reads matters as much as what
 * it feeds.
 */
#include "vesk/internal/dsp/meter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace vesk::dsp {
namespace {

using C = std::complex<double>;

TEST(Meter, MovesThreePercentPerBlockAndFlagsMoves) {
  Meter m;
  auto r = m.Dbm();
  EXPECT_FALSE(r.New);
  EXPECT_EQ(r.Dbm, -140);
  const std::vector<C> unit(100, std::polar(1.0, 0.3));  // power 1.0: 0 dB
  double want = -140;
  for (int block = 0; block < 400; ++block) {
    m.Process(unit);
    const double old = want;
    want = 0.03 * 10 * std::log10(1e-21 + 1.0) + 0.97 * want;
    r = m.Dbm();
    ASSERT_NEAR(r.Dbm, want, 1e-9) << block;
    // The first step is 0.03 * 140 = 4.2 dB and steps shrink by 3 % each, so the flag goes quiet
    // after about 200 blocks.
    ASSERT_EQ(r.New, std::abs(old - want) > 0.01) << block;
    ASSERT_FALSE(m.Dbm().New);  // reading clears the flag
  }
  EXPECT_GT(r.Dbm, -0.01);
}

TEST(Meter, LevelsPerBlock) {
  struct Case {
    const char* name;
    std::vector<C> block;
    double level;  // the block's own level before smoothing
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"zeros", std::vector<C>(64), -210},
      {"mean power 0.01", std::vector<C>(10, {0.1, 0}), -20},
      {"two values", {{1, 1}, {0, 0}}, 0},  // (2 + 0) / 2
      {"NaN", {{nan, 0}}, -140},
      {"Inf", {{std::numeric_limits<double>::infinity(), 0}}, -140},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Meter m;
    m.Process(c.block);
    // A fresh meter starts at -140, so zeros give 0.03 * -210 + 0.97 * -140 = -142.1.
    EXPECT_NEAR(m.Dbm().Dbm, 0.03 * c.level + 0.97 * -140, 1e-9);
  }
}

TEST(Meter, EmptyIgnoredAndResetKeepsFlag) {
  Meter m;
  m.Process({});
  EXPECT_FALSE(m.Dbm().New);
  m.Process(std::vector<C>(8, {1, 0}));
  m.Reset();
  const auto r = m.Dbm();
  // The block raised the flag, and Reset alters only the level.
  EXPECT_TRUE(r.New);
  EXPECT_EQ(r.Dbm, -140);
}

TEST(Meter, RefreshFlagsASteadyLevelForOneRead) {
  Meter m;
  const std::vector<C> unit(100, {1, 0});
  // After 1000 blocks the remaining steps are far below 0.01 dB, so only Refresh can raise the
  // flag.
  for (int block = 0; block < 1000; ++block) m.Process(unit);
  (void)m.Dbm();
  m.Process(unit);
  const double steady = m.Dbm().Dbm;
  ASSERT_FALSE(m.Dbm().New);
  m.Refresh();
  const auto r = m.Dbm();
  EXPECT_TRUE(r.New);
  EXPECT_EQ(r.Dbm, steady);
  EXPECT_FALSE(m.Dbm().New);
}

}  // namespace
}  // namespace vesk::dsp
