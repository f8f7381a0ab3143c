#include "vesk/internal/dsp/alghorithms/fft/powers.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <random>
#include <vector>

#include "vesk/internal/dsp/vector_kernels.hpp"

namespace vesk::dsp::alghorithms::fft {
namespace {

// Both forms, at sizes whose halves are and are not whole vector steps: the upper half first,
// each bin scaled in double precision before it is squared, to the bit.
TEST(CentredPowers, UpperHalfFirstScaledThenSquared) {
  std::mt19937 rng(7);
  std::normal_distribution<float> g(0, 300);
  for (bool vector : {true, false}) {
    detail::PreferVectorKernels(vector);
    for (size_t n : {2u, 6u, 8u, 14u, 4098u}) {
      SCOPED_TRACE(testing::Message() << (vector ? "vector, " : "plain, ") << n);
      std::vector<std::complex<float>> bins(n);
      for (auto& b : bins) b = {g(rng), g(rng)};
      const double scale = 1.0 / static_cast<double>(n);
      std::vector<double> got(n);
      CentredPowers(bins, scale, 1e-15, got);
      for (size_t i = 0; i < n; ++i) {
        const std::complex<float> b = bins[(i + n / 2) % n];
        const std::complex<double> scaled(b.real() * scale, b.imag() * scale);
        ASSERT_EQ(got[i], std::norm(scaled) + 1e-15) << i;
      }
    }
  }
  detail::PreferVectorKernels(true);
}

TEST(CentredPowersDeathTest, OddOrMismatchedSizes) {
  std::vector<std::complex<float>> bins(5);
  std::vector<double> out(5);
  EXPECT_DEATH(CentredPowers(bins, 1, 0, out), "fft: 5 bins into 5 powers");
  bins.resize(6);
  EXPECT_DEATH(CentredPowers(bins, 1, 0, out), "fft: 6 bins into 5 powers");
}

}  // namespace
}  // namespace vesk::dsp::alghorithms::fft
