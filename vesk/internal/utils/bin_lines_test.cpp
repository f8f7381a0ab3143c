/*
 * Checks the path of a spectrum line from powers to decibels to signed bytes, and its thinning to
 * a given width. Expected values come from std::log10, hand-worked tables and group maxima
 * recomputed in the test. One test joins the two routes by requiring that thinning before
 * conversion and thinning after it give the same bytes. PowersToDb and SpectrumCompress both write
 * to their input, so the tests copy a line they need again or check what is left in it.
 */
#include "vesk/internal/utils/bin_lines.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace vesk::utils {
namespace {

TEST(PowersToDb, FollowsLog10AndItsEdgeCases) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double tiny = std::numeric_limits<double>::denorm_min();
  const double least = std::numeric_limits<double>::min();
  const double most = std::numeric_limits<double>::max();
  // Every table entry's edges and middle, over the decades a spectrum line spans and beyond.
  std::vector<double> powers;
  // Each decade adds 513 points from decade to 2 * decade inclusive, so the mantissas sweep a
  // whole factor of two in steps of 1/512.
  for (double decade = 1e-30; decade < 1e10; decade *= 10) {
    for (int i = 0; i <= 512; ++i) powers.push_back(decade * (1 + i / 512.0));
  }
  // 1 - 1e-16 rounds to the largest double below 1, where the logarithm is almost zero and
  // cancellation would show.
  for (double p : {1.0, 2.0, 0.5, 1e-15, 1e-15 + 1e-30, 10.0, least, most, 1 - 1e-16}) {
    powers.push_back(p);
  }
  std::vector<double> db = powers;
  PowersToDb(db);
  for (size_t i = 0; i < powers.size(); ++i) {
    EXPECT_NEAR(db[i], 10 * std::log10(powers[i]), 1e-12) << powers[i];
  }
  // Both zeros must give -inf, while values below zero give NaN. The last two entries are
  // subnormal, and their results are compared exactly instead of within a tolerance.
  std::vector<double> edges{1, 0, -0.0, -1, nan, inf, -inf, tiny, least / 4};
  PowersToDb(edges);
  EXPECT_EQ(edges[0], 0);
  EXPECT_EQ(edges[1], -inf);
  EXPECT_EQ(edges[2], -inf);
  EXPECT_TRUE(std::isnan(edges[3]));
  EXPECT_TRUE(std::isnan(edges[4]));
  EXPECT_EQ(edges[5], inf);
  EXPECT_TRUE(std::isnan(edges[6]));
  EXPECT_EQ(edges[7], 10 * std::log10(tiny));
  EXPECT_EQ(edges[8], 10 * std::log10(least / 4));
}

TEST(SpectrumCompress, Table) {
  struct Case {
    double db;
    int8_t want;
    double kept;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The value is clamped to -155..20, 30 is added and the fraction is dropped toward zero. So
  // -30.5 becomes -0.5 and then 0, and -31.9 becomes -1.9 and then -1. NaN takes the lower limit.
  // The kept column is the clamped value written back to the input.
  const Case cases[] = {
      {-200, -125, -155}, {-155, -125, -155}, {0, 30, 0},         {25, 50, 20},
      {20, 50, 20},       {-0.5, 29, -0.5},   {-30.5, 0, -30.5},  {-31.9, -1, -31.9},
      {19.99, 49, 19.99}, {inf, 50, 20},      {-inf, -125, -155}, {nan, -125, -155},
  };
  std::vector<double> values;
  for (const auto& c : cases) values.push_back(c.db);
  // 99 lies above 50, the highest byte produced, so it can mark places that must stay untouched.
  std::vector<int8_t> out(kSpectrumMaxBins, 99);
  const auto got = SpectrumCompress(values, out);
  ASSERT_EQ(got.size(), std::size(cases));
  // The result is a view of the front of out, not a buffer of its own.
  EXPECT_EQ(got.data(), out.data());
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].db);
    EXPECT_EQ(got[i], cases[i].want);
    EXPECT_EQ(values[i], cases[i].kept);
  }
  EXPECT_EQ(out[std::size(cases)], 99);
}

TEST(SpectrumCompress, ValuesLongerThanOutAreCut) {
  std::vector<double> values(10, 0.0);
  std::vector<int8_t> out(4, 0);
  const auto got = SpectrumCompress(values, out);
  EXPECT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3], 30);
}

TEST(SpectrumResize, MaxOfEachGroupOfFour) {
  std::vector<int8_t> line(4096);
  for (size_t i = 0; i < line.size(); ++i)
    line[i] = static_cast<int8_t>(-100 - static_cast<int>(i % 7));
  // Groups are 4 wide, so index 5 falls in bin 1 and index 4095 in bin 1023.
  line[5] = -3;     // group 1: signed maximum, -3 beats -100
  line[4095] = 50;  // the last group
  line[8] = -128;
  const auto out = SpectrumResize(line, 1024);
  ASSERT_EQ(out.size(), 1024u);
  for (size_t k = 0; k < out.size(); ++k) {
    int8_t want = line[4 * k];
    for (size_t j = 4 * k; j < 4 * k + 4; ++j) want = std::max(want, line[j]);
    ASSERT_EQ(out[k], want) << k;
  }
  EXPECT_EQ(out[1], -3);
  EXPECT_EQ(out[1023], 50);
}

TEST(SpectrumResize, FractionalStepSkipsValues) {
  // step 1.5: bins look at {0}, {2}, {3}, {5}; indices 1 and 4 are never read.
  const std::vector<int8_t> line = {1, 100, 2, 3, 100, 4};
  // The two 100s sit at the skipped indices, so reading either one would change the result.
  EXPECT_EQ(SpectrumResize(line, 4), (std::vector<int8_t>{1, 2, 3, 4}));
}

TEST(SpectrumResize, NoWideningAndEmptyInputs) {
  std::vector<int8_t> line(512);
  // The cast wraps: 128 becomes -128, and the bytes repeat after 256 values.
  for (size_t i = 0; i < line.size(); ++i) line[i] = static_cast<int8_t>(i);
  EXPECT_EQ(SpectrumResize(line, 1024), line);
  EXPECT_EQ(SpectrumResize(line, 512), line);
  EXPECT_TRUE(SpectrumResize({}, 16).empty());
  EXPECT_TRUE(SpectrumResize(line, 0).empty());
  const auto one = SpectrumResize(line, 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], 127);  // max of 0..511 as signed bytes
}

// Thinning the powers and then converting gives, byte for byte, what converting and then
// thinning the bytes gives: random powers over 40 decades (both clamps), with NaNs, at the
// spectrum's sizes and widths and at a width above the length.
TEST(SpectrumResizePowers, ThinsToTheBytesOfTheThinnedByteLine) {
  struct Case {
    size_t length;
    uint32_t width;
  };
  // The fixed seed makes each run use the same powers.
  std::mt19937 rng(3);
  // Exponents -22 to 18 mean -220 to 180 dB, well past the limits of -155 and 20.
  std::uniform_real_distribution<double> decades(-22, 18);
  // The pairs cover whole steps (36864 / 1024 = 36), fractional ones (12288 / 1000 = 12.288),
  // equal sizes, a width above the length and a single bin.
  for (const Case c : {Case{36864, 1024}, Case{12288, 1000}, Case{4096, 4096}, Case{300, 7},
                       Case{5, 16}, Case{20480, 1}}) {
    SCOPED_TRACE(testing::Message() << c.length << " to " << c.width);
    std::vector<double> powers(c.length);
    for (auto& p : powers) p = std::pow(10.0, decades(rng));
    // As a byte NaN is -125, the lowest value, so a NaN power must not win over a larger one in
    // its group.
    powers[c.length / 2] = std::numeric_limits<double>::quiet_NaN();

    auto db = powers;
    PowersToDb(db);
    std::vector<int8_t> bytes(c.length);
    const auto want = SpectrumResize(SpectrumCompress(db, bytes), c.width);

    std::vector<double> thinned(c.length);
    auto got = SpectrumResizePowers(powers, c.width, thinned);
    PowersToDb(got);
    // Sized by the result and not by the width, because a line of 5 stays 5 long when 16 are asked
    // for.
    std::vector<int8_t> gotBytes(got.size());
    const auto line = SpectrumCompress(got, gotBytes);
    EXPECT_EQ(std::vector<int8_t>(line.begin(), line.end()), want);
  }
}

TEST(SpectrumResize, EveryWidthWritesEveryBin) {
  // A bin never written would keep its initial 0.
  for (size_t len : {2048u, 1000u, 4097u}) {
    const std::vector<int8_t> line(len, -120);
    for (uint32_t n = 1; n <= len; ++n) {
      const auto out = SpectrumResize(line, n);
      ASSERT_EQ(out.size(), n);
      ASSERT_EQ(std::count(out.begin(), out.end(), -120), n) << len << " to " << n;
    }
  }
}

TEST(SpectrumSmoother, FirstAsIsThenAverageAndRestartOnLengthChange) {
  SpectrumSmoother s;
  std::vector<double> a = {-10, -20, 0};
  s.Smooth(a);
  EXPECT_EQ(a, (std::vector<double>{-10, -20, 0}));
  std::vector<double> b = {-20, -40, 10};
  s.Smooth(b);
  EXPECT_EQ(b, (std::vector<double>{-15, -30, 5}));
  // Equal to the smoothed line, so averaging changes nothing. Against the raw b the result would
  // be -17.5, -35, 7.5.
  std::vector<double> c = {-15, -30, 5};
  s.Smooth(c);  // averaged with the smoothed previous line, not the raw one
  EXPECT_EQ(c, (std::vector<double>{-15, -30, 5}));
  std::vector<double> d = {1, 2};
  s.Smooth(d);
  EXPECT_EQ(d, (std::vector<double>{1, 2}));
  std::vector<double> e = {3, 4};
  s.Smooth(e);
  EXPECT_EQ(e, (std::vector<double>{2, 3}));
  // Without the reset, f would be averaged with {2, 3} and give {5.5, 6}.
  s.Reset();
  std::vector<double> f = {9, 9};
  s.Smooth(f);
  EXPECT_EQ(f, (std::vector<double>{9, 9}));
}

}  // namespace
}  // namespace vesk::utils
