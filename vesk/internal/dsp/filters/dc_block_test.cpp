/*
 * Checks the DC blocker's setters, its response to a constant, its handling of non-finite values
 * and its independence of block lengths. Expected outputs come from the filter's recurrence worked
 * by hand, and log lines are captured to confirm that a refused or limited setting is reported
 * once.
 */
#include "vesk/internal/dsp/filters/dc_block.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "vesk/pkg/logs/capture.hpp"

namespace vesk::dsp::filters {
namespace {

using C = std::complex<double>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(DcBlock, SetterTable) {
  struct Case {
    const char* name;
    std::function<void(DcBlock&)> set;
    double rate, tau;
    // Null means that the setter must log nothing at all.
    const char* log;
  };
  const Case cases[] = {
      {"tau 0", [](DcBlock& d) { d.SetTau(0); }, 48000, 0.001,
       "DcBlock:SetTau:tau 0 is out of range 0.001-100000, clamped to 0.001"},
      {"tau huge", [](DcBlock& d) { d.SetTau(1e6); }, 48000, 100000,
       "DcBlock:SetTau:tau 1e+06 is out of range 0.001-100000, clamped to 100000"},
      {"tau NaN", [](DcBlock& d) { d.SetTau(kNaN); }, 48000, 10,
       "DcBlock:SetTau:tau NaN is not finite, keeping 10"},
      {"tau 50", [](DcBlock& d) { d.SetTau(50); }, 48000, 50, nullptr},
      {"rate", [](DcBlock& d) { d.SetSampleRate(8000); }, 8000, 10, nullptr},
      {"rate 0", [](DcBlock& d) { d.SetSampleRate(0); }, 48000, 10,
       "DcBlock:SetSampleRate:sample rate 0 is not usable, keeping 48000"},
      {"rate Inf", [](DcBlock& d) { d.SetSampleRate(kInf); }, 48000, 10,
       "DcBlock:SetSampleRate:sample rate +Inf is not usable, keeping 48000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs::Capture cap;
    DcBlock d;
    c.set(d);
    EXPECT_EQ(d.SampleRate(), c.rate);
    EXPECT_EQ(d.Tau(), c.tau);
    // Recomputed from the expected settings, so a setter that stored its value without updating
    // the pole would fail.
    EXPECT_DOUBLE_EQ(d.Quality(), std::exp(-1000 / (c.tau * c.rate)));
    if (c.log) {
      EXPECT_EQ(cap.Count("[ERROR]"), 1u);
      EXPECT_EQ(cap.Messages(c.log).size(), 1u) << (cap.Lines().empty() ? "" : cap.Lines()[0]);
    } else {
      EXPECT_EQ(cap.Lines().size(), 0u);
    }
  }
}

TEST(DcBlock, ConstantDecaysWithTau) {
  DcBlock d;  // 10 ms at 48 kHz: 480 samples per time constant
  std::vector<C> x(2000, {1, -2});
  d.Process(x);
  const double q = d.Quality();
  for (size_t k = 0; k < x.size(); k += 97) {
    // The first sample passes unchanged from zero state; after it x - x[-1] is 0, so each output
    // is q times the last, giving q^k.
    ASSERT_NEAR(x[k].real(), std::pow(q, double(k)), 1e-12) << k;
    ASSERT_NEAR(x[k].imag(), -2 * std::pow(q, double(k)), 1e-12) << k;
  }
  EXPECT_NEAR(x[480].real(), std::exp(-1.0), 1e-12);
}

TEST(DcBlock, NonFiniteSamplesAndStateHealing) {
  DcBlock d;
  EXPECT_EQ(d.ProcessOne(kNaN, 1), C(0, 0));
  EXPECT_EQ(d.ProcessOne(1, 1), C(1, 1));  // the NaN left the zero state untouched
  std::vector<C> x = {{kInf, 0}, {2, 2}};
  d.Process(x);
  EXPECT_EQ(x[0], C(0, 0));
  // The state still holds input 1 and output 1 from ProcessOne, as the infinite sample never
  // entered it, so this is 2 - 1 + q * 1.
  EXPECT_EQ(x[1], C(2 - 1 + d.Quality(), 2 - 1 + d.Quality()));

  // A finite overflow makes the state infinite; the next block starts from zero state.
  DcBlock o;
  // The second step computes -1e308 - 1e308, which is beyond the range of a double and becomes
  // minus infinity although both inputs are finite.
  std::vector<C> big = {{1e308, 0}, {-1e308, 0}};
  o.Process(big);
  EXPECT_TRUE(std::isinf(big[1].real()));
  std::vector<C> next = {{1, 1}};
  o.Process(next);
  EXPECT_EQ(next[0], C(1, 1));
}

TEST(DcBlock, SplitInvariant) {
  std::vector<C> x(1000);
  for (size_t k = 0; k < x.size(); ++k) x[k] = {std::sin(0.01 * k) + 0.3, std::cos(0.03 * k) - 0.2};
  DcBlock whole, split;
  auto a = x, b = x;
  whole.Process(a);
  // The lengths run 1, 8, 57, 34 and so on; the + 1 keeps them above zero so the loop advances,
  // and the min cuts the last piece to fit.
  for (size_t pos = 0, n = 1; pos < b.size(); pos += n, n = n * 7 % 61 + 1) {
    split.Process(std::span<C>(b).subspan(pos, std::min(n, b.size() - pos)));
  }
  // Exact equality is intended: both filters perform the same operations in the same order, and
  // only the points where the state is stored differ.
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace vesk::dsp::filters
