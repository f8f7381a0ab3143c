#include "vesk/internal/fftplans/plans.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

namespace vesk::fftplans {
namespace {

template <typename T>
std::vector<std::complex<T>> randomBlock(int64_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> g;
  std::vector<std::complex<T>> v(static_cast<size_t>(n));
  for (auto& x : v) x = {static_cast<T>(g(rng)), static_cast<T>(g(rng))};
  return v;
}

template <typename T>
double maxDiff(const std::vector<std::complex<T>>& a, const std::vector<std::complex<T>>& b) {
  double d = 0;
  for (size_t i = 0; i < a.size(); ++i) d = std::max(d, double(std::abs(a[i] - b[i])));
  return d;
}

// A size no other test plans starts estimated; once planning is on, its next Plans asks the
// background planner (FFTW's fftw-wisdom or fftwf-wisdom, a child process) for it, and the
// measured plan and then the patient one replace the estimated one while another owner keeps
// transforming. Every output, whichever plan made it, is the estimated plan's to within 1e-12 of
// full scale in double precision (1e-5 in single). The sizes are small, mixed-radix and
// power-of-two-times-odd: the planner's child runs at the lowest priority and on a busy machine
// gets a sliver of a core, so it must have little to plan.
template <typename T>
void checkBetterPlansGiveTheSameOutput(int64_t n, double relativeTolerance) {
  const auto transformed = [](const Plans<T>& p, std::vector<std::complex<T>> v, Direction d) {
    p.Run(v.data(), d);
    return v;
  };
  Plans<T> f(n);
  ASSERT_EQ(f.Reached(), Plan::Estimated);
  const auto x = randomBlock<T>(n, 9);
  const auto estimatedForward = transformed(f, x, Direction::Forward);
  const auto estimatedBackward = transformed(f, x, Direction::Backward);
  double fullScale = 0;
  for (const auto& v : estimatedForward) fullScale = std::max(fullScale, double(std::abs(v)));
  const double tol = relativeTolerance * fullScale;

  std::atomic<bool> swapped{false};
  std::atomic<int> transforms{0};
  std::atomic<double> worst{0};
  MeasureInBackground(true);
  std::thread other([&] {
    const Plans<T> g(n);
    // Runs on until the last swap and a transform after it: some ran on each plan.
    for (bool after = false; !after;) {
      after = swapped.load();
      worst =
          std::max({worst.load(), maxDiff(transformed(g, x, Direction::Forward), estimatedForward),
                    maxDiff(transformed(g, x, Direction::Backward), estimatedBackward)});
      ++transforms;
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!f.Settled() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  MeasureInBackground(false);
  swapped = true;
  other.join();
  ASSERT_EQ(f.Reached(), Plan::Patient);
  EXPECT_LT(maxDiff(transformed(f, x, Direction::Forward), estimatedForward), tol);
  EXPECT_LT(maxDiff(transformed(f, x, Direction::Backward), estimatedBackward), tol);
  EXPECT_LT(worst.load(), tol);
  EXPECT_GT(transforms.load(), 0);
}

TEST(Plans, MeasuredPlanReplacesTheEstimatedOneWithTheSameOutput) {
  for (int64_t n : {390, 704}) {
    SCOPED_TRACE(n);
    checkBetterPlansGiveTheSameOutput<double>(n, 1e-12);
    SCOPED_TRACE("single");
    checkBetterPlansGiveTheSameOutput<float>(n, 1e-5);
  }
}

}  // namespace
}  // namespace vesk::fftplans
