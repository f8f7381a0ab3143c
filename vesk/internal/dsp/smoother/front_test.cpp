/*
 * Checks the fade-in on constant input, where the real part of the output is the volume itself,
 * and the silence length derived from the sample rate.
 */
#include "vesk/internal/dsp/smoother/front.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace vesk::dsp::smoother {
namespace {

using Complex = std::complex<double>;

TEST(SmoothFront, SilenceThenExponentialRiseThenTransparent) {
  SmoothFront f(48000);
  f.SetHangTime(5);
  f.SetTau(10);
  EXPECT_EQ(f.CntMax(), 240);
  std::vector<Complex> block(200, Complex(1, 1));
  std::vector<Complex> out;
  // The silence ends at sample 240, inside the second block of 200, so the count must carry over
  // between calls; the cap of 100 blocks stops the loop if the ramp never finishes.
  for (int i = 0; i < 100 && f.InProcess(); ++i) {
    std::fill(block.begin(), block.end(), Complex(1, 1));
    f.Process(block);
    out.insert(out.end(), block.begin(), block.end());
  }
  for (size_t k = 0; k < 240; ++k) ASSERT_EQ(out[k], Complex(0, 0));
  EXPECT_GT(out[240].real(), 0);
  // 10 ms (480 samples) after the silence: 1 - e^-1.
  EXPECT_NEAR(out[240 + 479].real(), 1 - std::exp(-1.0), 1e-3);
  EXPECT_FALSE(f.InProcess());
  // About 0.28 s to full volume, as a 10 ms exponential reaching twelve digits takes.
  EXPECT_NEAR(static_cast<double>(out.size()) / 48000, 0.28, 0.02);
  std::fill(block.begin(), block.end(), Complex(0.5, -0.5));
  f.Process(block);
  EXPECT_EQ(block[0], Complex(0.5, -0.5));
  f.Reset();
  EXPECT_TRUE(f.InProcess());
  f.Process(block);
  EXPECT_EQ(block[0], Complex(0, 0));
}

TEST(SmoothFront, SampleRateRederivesBothTimes) {
  SmoothFront f(48000);
  // The default 50 ms gives 0.05 * 48000 = 2400 samples, and 0.05 * 8000 = 400 after the change.
  EXPECT_EQ(f.CntMax(), 2400);
  f.SetSampleRate(8000);
  EXPECT_EQ(f.CntMax(), 400);
}

}  // namespace
}  // namespace vesk::dsp::smoother
