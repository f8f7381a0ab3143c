#include "vesk/internal/dsp/filters/fast_fir_with_window.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "vesk/internal/dsp/golden.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::dsp::filters {
namespace {

using C = std::complex<double>;
using alghorithms::WindowType;

const golden::Data& data() {
  static const golden::Data d(std::string(VESK_TEST_DIR) + "/testdata/golden.txt");
  return d;
}

double worstDiff(const std::vector<C>& a, const std::vector<C>& b) {
  double w = 0;
  for (size_t i = 0; i < a.size(); ++i) w = std::max(w, std::abs(a[i] - b[i]));
  return w;
}

std::vector<C> runBlocks(FastFIR& f, std::vector<C> x) {
  const size_t l = static_cast<size_t>(f.SignalLength());
  for (size_t pos = 0; pos + l <= x.size(); pos += l) f.Process(std::span<C>(x).subspan(pos, l));
  return x;
}

TEST(FastFIR, FftSizes) {
  const std::pair<int64_t, int64_t> cases[] = {{750, 1024}, {4095, 8192}, {255, 512}, {800, 1024}};
  for (auto [taps, n] : cases) {
    SCOPED_TRACE(taps);
    EXPECT_EQ(FastFIR(200, taps, WindowType::BlackmanNuttall, 0, 0).FftSize(), n);
  }
}

// Overlap-add over successive blocks equals direct convolution with the designed taps.
TEST(FastFIR, MatchesDirectConvolutionOverManyBlocks) {
  const auto x = data().Complex("input");
  for (const char* name : {"wide", "usb", "narrow", "decim"}) {
    SCOPED_TRACE(name);
    const auto& cfg = data().Real(std::string("config_") + name);
    FastFIR f(static_cast<int64_t>(cfg[0]), static_cast<int64_t>(cfg[1]),
              WindowType::BlackmanNuttall, cfg[2], cfg[3]);
    const auto got = runBlocks(f, x);
    EXPECT_LT(worstDiff(got, data().Complex(std::string("output_") + name)), 1e-12);
  }
}

TEST(FastFIR, NewBandTakesEffectWithoutAGap) {
  const auto x = data().Complex("input");
  FastFIR f(200, 750, WindowType::BlackmanNuttall, -3000.0 / 48000, 3000.0 / 48000);
  std::vector<C> y = x;
  for (size_t pos = 0; pos < y.size(); pos += 200) {
    if (pos == 1200) f.SetBandwidth(200.0 / 48000, 2700.0 / 48000);
    f.Process(std::span<C>(y).subspan(pos, 200));
  }
  EXPECT_LT(worstDiff(y, data().Complex("output_retune")), 1e-12);
}

double toneGain(FastFIR& f, double hz, double rate) {
  std::vector<C> x(200 * 20);
  for (size_t k = 0; k < x.size(); ++k)
    x[k] = std::polar(1.0, 2 * std::numbers::pi * hz * k / rate);
  const auto y = runBlocks(f, x);
  double peak = 0;
  for (size_t k = 200 * 10; k < y.size(); ++k) peak = std::max(peak, std::abs(y[k]));
  return peak;
}

TEST(FastFIR, PassesAndRejects) {
  struct Case {
    const char* name;
    double low, high, toneHz, minGain, maxGain;
  };
  const Case cases[] = {
      {"1 kHz in +-3 kHz", -3000, 3000, 1000, 0.99, 1.01},
      {"10 kHz outside +-3 kHz", -3000, 3000, 10000, 0, 1e-4},
      {"USB passes +1.5 kHz", 200, 3000, 1500, 0.99, 1.01},
      {"USB rejects the mirror -1.5 kHz", 200, 3000, -1500, 0, 1e-4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FastFIR f(200, 750, WindowType::BlackmanNuttall, c.low / 48000, c.high / 48000);
    const double g = toneGain(f, c.toneHz, 48000);
    EXPECT_GE(g, c.minGain);
    EXPECT_LE(g, c.maxGain);
  }
  // The response peaks at exactly 1 whatever the width.
  FastFIR narrow(200, 4095, WindowType::BlackmanNuttall, 500.0 / 48000, 520.0 / 48000);
  double peak = 0;
  for (const C& v : narrow.Response()) peak = std::max(peak, std::abs(v));
  EXPECT_DOUBLE_EQ(peak, 1);
}

TEST(FastFIR, RefusalsAndClear) {
  FastFIR f(200, 750, WindowType::BlackmanNuttall, -0.0625, 0.0625);
  const auto before = f.Response();
  {
    logs::Capture cap;
    f.SetBandwidth(std::numeric_limits<double>::quiet_NaN(), 0.1);
    EXPECT_EQ(f.Response(), before);
    EXPECT_EQ(cap.Count("[ERROR]"), 1u);
    EXPECT_EQ(cap.Messages("FastFIR:SetBandwidth:cutoffs NaN and 0.1 must be finite, keeping the "
                           "current response")
                  .size(),
              1u);
  }
  {
    logs::Capture cap;
    std::vector<C> shortBlock(199, {1, 2});
    f.Process(shortBlock);
    EXPECT_EQ(shortBlock, std::vector<C>(199, {1, 2}));
    EXPECT_EQ(cap.Count("[ERROR]"), 1u);
    EXPECT_EQ(cap.Messages("error filter length -> expected: 200, receive: 199").size(), 1u);
  }
  std::vector<C> loud(200, {1, 1});
  f.Process(loud);
  f.Clear();
  std::vector<C> zeros(200);
  f.Process(zeros);
  EXPECT_EQ(zeros, std::vector<C>(200));

  // An empty band (low = high) has an all-zero response: silence.
  FastFIR empty(200, 255, WindowType::BlackmanNuttall, 0, 0);
  std::vector<C> x(200, {1, -1});
  empty.Process(x);
  EXPECT_EQ(x, std::vector<C>(200));
}

}  // namespace
}  // namespace vesk::dsp::filters
