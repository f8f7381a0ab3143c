/*
 * Checks the window tables against stored references and hand-computed values, then checks each
 * way of applying them. The tests that apply a window compare results with products of the table's
 * own coefficients or with the in-place form, mostly by exact equality, so a change in rounding or
 * in the order of operations shows up. Vector and plain loops are both run for single-precision
 * blocks. Length mismatches are tested for their different outcomes: a warning, silence or a stop.
 */
#include "vesk/internal/dsp/alghorithms/window.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vesk/internal/dsp/golden.hpp"
#include "vesk/internal/dsp/vector_kernels.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::dsp::alghorithms {
namespace {

TEST(Window, MatchesScipyAndTheDefinitions) {
  // Type 3, the triangular shape, is not in this list; SmallShapes checks it from its definition.
  for (int type : {0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}) {
    for (int n : {5, 8, 201}) {
      const std::string name = "window_" + std::to_string(type) + "_" + std::to_string(n);
      SCOPED_TRACE(name);
      const Window w(static_cast<WindowType>(type), n);
      const auto& want = golden::TestDirData().Real(name);
      ASSERT_EQ(w.Data().size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        // The tolerance is relative for values above 1 and absolute below, so coefficients near
        // zero are not held to an impossibly small error.
        ASSERT_NEAR(w.Data()[i], want[i], 1e-13 * std::max(1.0, std::abs(want[i]))) << i;
      }
    }
  }
}

TEST(Window, BlackmanNuttall4096) {
  const Window w(WindowType::BlackmanNuttall, 4096);
  const auto& want = golden::TestDirData().Real("window_9_4096");
  for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(w.Data()[i], want[i], 1e-13) << i;
  EXPECT_NEAR(w.Data().front(), 0.000999, 1e-6);
  EXPECT_NEAR(w.Data().back(), 0.000999, 1e-6);
  // An even length has no single middle sample, so 2047 and 2048 share the top value, close to 1 /
  // 10^(-8.8 / 20) = 2.7542.
  EXPECT_NEAR(w.Data()[2047], 2.7542, 1e-4);
  EXPECT_NEAR(w.Data()[2048], 2.7542, 1e-4);
  // At the first sample all cosines are 1, leaving 0.3635819 - 0.4891775 + 0.1365995 - 0.0106411 =
  // 0.0003628.
  EXPECT_NEAR(w.Data().front(), 0.0003628 / std::pow(10.0, -0.44000000000000006), 1e-15);
}

TEST(Window, SmallShapes) {
  const Window hann(WindowType::Hann, 5);
  // The Hann compensation of -6 dB as an amplitude ratio, 10^(-6 / 20).
  const double c = std::pow(10.0, -0.3);
  const double want[] = {0, 0.5 / c, 1 / c, 0.5 / c, 0};
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(hann.Data()[i], want[i], 1e-15) << i;

  for (auto type : {WindowType::Gaussian03, WindowType::Gaussian05, WindowType::Gaussian12}) {
    SCOPED_TRACE(static_cast<int>(type));
    const Window g(type, 10);
    const auto peak = std::max_element(g.Data().begin(), g.Data().end()) - g.Data().begin();
    EXPECT_EQ(peak, 4);  // A = (n - 2) / 2 for even n
  }

  for (int n : {7, 8, 9, 200}) {
    SCOPED_TRACE(n);
    const Window t(WindowType::Triangular, n);
    // n / 2 is an integer division, as in the table's own formula: n = 7 and n = 9 give steps of
    // 1/3 and 1/4 before compensation.
    const double step = 1.0 / (n / 2) / std::pow(10.0, -0.3);
    EXPECT_NEAR(t.Data()[0], step, 1e-15);
    for (int i = 0; i < n; ++i) EXPECT_DOUBLE_EQ(t.Data()[i], t.Data()[n - 1 - i]);
  }
}

TEST(Window, ProcessMultipliesOrWarns) {
  const Window w(WindowType::Hann, 200);
  // Different real and imaginary parts show that both are multiplied by the same coefficient.
  std::vector<std::complex<double>> block(200, {2, -1});
  w.Process(block);
  for (size_t i = 0; i < block.size(); ++i) {
    ASSERT_EQ(block[i], std::complex<double>(2 * w.Data()[i], -w.Data()[i]));
  }
  std::vector<double> real(200, 3);
  w.ProcessF(real);
  for (size_t i = 0; i < real.size(); ++i) ASSERT_EQ(real[i], 3 * w.Data()[i]);

  // Created after the calls with matching lengths, so the counts below concern the mismatched
  // blocks.
  logs::Capture cap;
  std::vector<std::complex<double>> short_(199, {1, 1});
  w.Process(short_);
  EXPECT_EQ(short_, std::vector<std::complex<double>>(199, {1, 1}));
  EXPECT_EQ(cap.Count("[WARN]"), 1u);
  EXPECT_EQ(cap.Messages("not available process: bufer len: 199, window len: 200").size(), 1u);
  std::vector<double> shortReal(199, 1);
  w.ProcessF(shortReal);
  EXPECT_EQ(shortReal, std::vector<double>(199, 1));
  EXPECT_EQ(cap.Count("["), 1u);  // ProcessF does not log
}

// Two runs from elsewhere, windowed by their indexes into one block: what Process gives the
// whole block in place.
TEST(Window, ProcessIntoWindowsRunsByTheirPlace) {
  const Window w(WindowType::BlackmanNuttall, 200);
  std::vector<std::complex<double>> whole(200);
  for (size_t i = 0; i < whole.size(); ++i) whole[i] = {1.0 + static_cast<double>(i), -0.5};
  // Copies are taken because Process later overwrites whole. The cut at 73 gives two unequal runs,
  // the second starting at an odd index.
  const std::vector<std::complex<double>> older(whole.begin(), whole.begin() + 73);
  const std::vector<std::complex<double>> newer(whole.begin() + 73, whole.end());
  std::vector<std::complex<double>> out(200);
  w.ProcessInto(older, 0, out);
  w.ProcessInto(newer, older.size(), out);
  w.Process(whole);
  EXPECT_EQ(out, whole);
}

// Single-precision runs at odd places and lengths, in the vector form and the plain one: each
// part is the double product rounded to float, to the bit.
TEST(Window, ProcessIntoSinglePrecisionRoundsTheDoubleProduct) {
  const Window w(WindowType::BlackmanNuttall, 201);
  std::vector<std::complex<float>> whole(201);
  for (size_t i = 0; i < whole.size(); ++i) {
    whole[i] = {0.1f * static_cast<float>(i) - 3.3f, 1.7f / (1.0f + static_cast<float>(i))};
  }
  // Windowing a block of ones leaves the coefficients themselves in the real parts.
  std::vector<std::complex<double>> coefficients(201, {1.0, 0.0});
  w.Process(coefficients);
  for (bool vector : {true, false}) {
    detail::PreferVectorKernels(vector);
    SCOPED_TRACE(vector ? "vector" : "plain");
    std::vector<std::complex<float>> out(201);
    // The runs cover indexes 0 to 200 without gap or overlap, so every output is written. Lengths
    // 1 and 7 leave a sample over after the vector steps of two, while 2 and 190 leave none.
    for (auto [at, n] : {std::pair<size_t, size_t>{0, 1}, {1, 2}, {3, 7}, {10, 190}, {200, 1}}) {
      w.ProcessInto(std::span(whole).subspan(at, n), at, out);
    }
    for (size_t i = 0; i < whole.size(); ++i) {
      const double c = coefficients[i].real();
      ASSERT_EQ(out[i], std::complex<float>(static_cast<float>(whole[i].real() * c),
                                            static_cast<float>(whole[i].imag() * c)))
          << i;
    }
  }
  // The loop ends with the plain form chosen, so the vector preference is set again for whatever
  // runs next.
  detail::PreferVectorKernels(true);
}

TEST(WindowDeathTest, UnknownType) {
  // 14 and -1 are the nearest values on either side of the valid range 0 to 13.
  EXPECT_DEATH(Window(static_cast<WindowType>(14), 8), "unknown function: 14");
  EXPECT_DEATH(Window(static_cast<WindowType>(-1), 8), "unknown function: -1");
  const Window w(WindowType::Hann, 8);
  std::vector<std::complex<double>> run(3), out(8);
  // Indexes 6, 7 and 8 would be needed, one more than the window has.
  EXPECT_DEATH(w.ProcessInto(run, 6, out), "run past the window's length");
  std::vector<std::complex<float>> floatRun(3), floatOut(8);
  // The single-precision overload has its own check ahead of the vector loop, so it is tested
  // separately.
  EXPECT_DEATH(w.ProcessInto(floatRun, 6, floatOut), "run past the window's length");
}

}  // namespace
}  // namespace vesk::dsp::alghorithms
