/*
 * Checks that the queue moves whole blocks in order or refuses them without changing anything.
 * Fixed sequences steer the read and write positions over the end of the storage, and a long
 * random run compares each answer with a std::deque. Destinations prefilled with -1 reveal a
 * refused read that wrote something.
 */
#include "vesk/internal/dsp/buffers/ring.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <deque>
#include <numeric>
#include <random>
#include <vector>

namespace vesk::dsp::buffers {
namespace {

std::vector<int> iota(int from, int n) {
  std::vector<int> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

TEST(Ring, WholeBlockOrNothing) {
  Ring<int> r(8);
  ASSERT_TRUE(r.Write(iota(1, 5)));
  EXPECT_FALSE(r.Write(iota(100, 4)));  // 3 free
  EXPECT_EQ(r.SizeForRead(), 5u);
  std::vector<int> six(6, -1);
  EXPECT_FALSE(r.Read(six));
  EXPECT_EQ(six, std::vector<int>(6, -1));
  EXPECT_EQ(r.SizeForRead(), 5u);
  ASSERT_TRUE(r.Write(iota(6, 3)));  // exactly full
  EXPECT_FALSE(r.Write(iota(0, 1)));
  std::vector<int> got(4);
  ASSERT_TRUE(r.Read(got));
  EXPECT_EQ(got, iota(1, 4));
  ASSERT_TRUE(r.Write(iota(9, 4)));  // wraps
  std::vector<int> rest(8);
  // The read position is 4 here, so the read joins places 4 to 7 (5..8) with places 0 to 3
  // (9..12).
  ASSERT_TRUE(r.Read(rest));
  EXPECT_EQ(rest, iota(5, 8));  // in the order written, across the wrap
  EXPECT_EQ(r.SizeForRead(), 0u);
  EXPECT_TRUE(r.Write({}));
  EXPECT_TRUE(r.Read({}));
}

TEST(Ring, ReadOfFiveAcrossTheWrap) {
  Ring<std::complex<double>> r(8);
  std::vector<std::complex<double>> six(6);
  // Writing and reading six moves both positions to 6 with the ring empty, so the next five
  // elements split into two at the end and three at the start.
  ASSERT_TRUE(r.Write(six));
  ASSERT_TRUE(r.Read(six));
  std::vector<std::complex<double>> in;
  for (int i = 0; i < 5; ++i) in.emplace_back(i, -i);
  ASSERT_TRUE(r.Write(in));
  std::vector<std::complex<double>> out(6);
  EXPECT_FALSE(r.Read(out));
  out.resize(5);
  ASSERT_TRUE(r.Read(out));
  EXPECT_EQ(out, in);
}

TEST(Ring, ClearEmptiesAndZeroes) {
  Ring<int> r(4);
  ASSERT_TRUE(r.Write(iota(1, 3)));
  r.Clear();
  EXPECT_EQ(r.SizeForRead(), 0u);
  // A block of the full capacity fits only if Clear also reset the fill count; the three elements
  // written before would leave room for one.
  ASSERT_TRUE(r.Write(iota(7, 4)));
  std::vector<int> got(4);
  ASSERT_TRUE(r.Read(got));
  EXPECT_EQ(got, iota(7, 4));
}

TEST(Ring, MatchesAQueueModel) {
  std::mt19937 rng(7);
  Ring<int> r(16);
  std::deque<int> model;
  int next = 0;
  for (int step = 0; step < 20000; ++step) {
    // The range reaches 17, one above the capacity, so some blocks are refused even by an empty
    // ring; 0 exercises the empty block, which succeeds.
    const int n = std::uniform_int_distribution<int>(0, 17)(rng);
    if (rng() & 1) {
      const auto block = iota(next, n);
      const bool fits = model.size() + n <= 16;
      ASSERT_EQ(r.Write(block), fits);
      if (fits) {
        model.insert(model.end(), block.begin(), block.end());
        // Advances only for accepted blocks, so the stored values stay consecutive and a lost or
        // repeated element shows up.
        next += n;
      }
    } else {
      std::vector<int> got(n, -1);
      const bool enough = model.size() >= static_cast<size_t>(n);
      ASSERT_EQ(r.Read(got), enough);
      if (enough) {
        ASSERT_TRUE(std::equal(got.begin(), got.end(), model.begin()));
        model.erase(model.begin(), model.begin() + n);
      } else {
        ASSERT_EQ(got, std::vector<int>(n, -1));
      }
    }
    ASSERT_EQ(r.SizeForRead(), model.size());
  }
}

TEST(RingDeathTest, CapacityMustBeAPowerOfTwo) {
  // 6 has two bits set and 0 has none, so both fail the single-bit test.
  EXPECT_DEATH(Ring<int>(6), "power of two");
  EXPECT_DEATH(Ring<int>(0), "power of two");
}

}  // namespace
}  // namespace vesk::dsp::buffers
