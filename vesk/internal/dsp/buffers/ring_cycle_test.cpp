/*
 * Checks the overwriting history against hand-worked contents, then against a full record of a
 * random stream. The cases cover size rounding, writes longer than the buffer, the zeros of a
 * fresh or cleared ring, and the fatal errors. Reads consume nothing, so the tests read the same
 * ring repeatedly between writes.
 */
#include "vesk/internal/dsp/buffers/ring_cycle.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <numeric>
#include <random>
#include <vector>

namespace vesk::dsp::buffers {
namespace {

TEST(RingCycle, SizeRoundsUpToAPowerOfTwo) {
  const std::pair<int64_t, int64_t> cases[] = {
      {1, 1}, {3, 4}, {4096, 4096}, {5000, 8192}, {36864, 65536}};
  for (auto [asked, want] : cases) {
    SCOPED_TRACE(asked);
    EXPECT_EQ(RingCycle<int>(asked).Size(), want);
  }
}

TEST(RingCycle, KeepsTheNewest) {
  RingCycle<int> r(4);
  std::vector<int> ten(10);
  std::iota(ten.begin(), ten.end(), 1);
  // Ten elements exceed the size of 4, so the write position moves to (0 + 10 - 4) & 3 = 2: 7 and
  // 8 land at 2 and 3, then 9 and 10 at 0 and 1.
  r.Write(ten);
  std::vector<int> three(3);
  r.Read(three);
  EXPECT_EQ(three, (std::vector<int>{8, 9, 10}));
  std::vector<int> four(4);
  r.Read(four);
  EXPECT_EQ(four, (std::vector<int>{7, 8, 9, 10}));
  r.Write(std::vector<int>{11});
  r.Read(four);
  EXPECT_EQ(four, (std::vector<int>{8, 9, 10, 11}));
}

TEST(RingCycle, FreshAndClearedReadZeros) {
  RingCycle<std::complex<double>> r(8);
  // Filled with ones so that a read which wrote nothing could not pass for zeros.
  std::vector<std::complex<double>> got(8, {1, 1});
  r.Read(got);
  EXPECT_EQ(got, std::vector<std::complex<double>>(8));
  r.Write(std::vector<std::complex<double>>(5, {2, 3}));
  r.Clear();
  got.assign(8, {1, 1});
  r.Read(got);
  EXPECT_EQ(got, std::vector<std::complex<double>>(8));
}

// Whatever the write sizes, a read gives the tail of everything written (zeros before it).
TEST(RingCycle, ReadsTheTailOfTheStream) {
  std::mt19937 rng(3);
  RingCycle<int> r(16);
  // The 16 leading zeros stand for the fresh ring, so the tail comparison holds before 16 elements
  // have been written.
  std::vector<int> stream(16, 0);
  int next = 1;
  for (int step = 0; step < 5000; ++step) {
    std::vector<int> block(std::uniform_int_distribution<int>(0, 40)(rng));
    for (auto& v : block) v = next++;
    r.Write(block);
    stream.insert(stream.end(), block.begin(), block.end());
    std::vector<int> got(std::uniform_int_distribution<int>(0, 16)(rng));
    r.Read(got);
    ASSERT_TRUE(std::equal(got.begin(), got.end(), stream.end() - got.size())) << step;
  }
}

TEST(RingCycleDeathTest, ProgrammingErrors) {
  EXPECT_DEATH(RingCycle<int>(0), "buffers: ring cycle size must be positive");
  EXPECT_DEATH(RingCycle<int>(-3), "buffers: ring cycle size must be positive");
  RingCycle<int> r(4);
  // A size of 4 is not rounded up, so 5 is the shortest read that must die.
  std::vector<int> five(5);
  EXPECT_DEATH(r.Read(five), "buffer is too small");
}

}  // namespace
}  // namespace vesk::dsp::buffers
