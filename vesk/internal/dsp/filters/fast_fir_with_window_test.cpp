#include "vesk/internal/dsp/filters/fast_fir_with_window.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "common/inbox.hpp"
#include "vesk/internal/dsp/alghorithms/decimator.hpp"
#include "vesk/internal/dsp/golden.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::dsp::filters {
namespace {

using C = std::complex<double>;
using alghorithms::WindowType;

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
  const auto x = golden::TestDirData().Complex("input");
  for (const char* name : {"wide", "usb", "narrow", "decim"}) {
    SCOPED_TRACE(name);
    const auto& cfg = golden::TestDirData().Real(std::string("config_") + name);
    FastFIR f(static_cast<int64_t>(cfg[0]), static_cast<int64_t>(cfg[1]),
              WindowType::BlackmanNuttall, cfg[2], cfg[3]);
    const auto got = runBlocks(f, x);
    EXPECT_LT(worstDiff(got, golden::TestDirData().Complex(std::string("output_") + name)), 1e-12);
  }
}

TEST(FastFIR, NewBandTakesEffectWithoutAGap) {
  const auto x = golden::TestDirData().Complex("input");
  FastFIR f(200, 750, WindowType::BlackmanNuttall, -3000.0 / 48000, 3000.0 / 48000);
  std::vector<C> y = x;
  for (size_t pos = 0; pos < y.size(); pos += 200) {
    if (pos == 1200) f.SetBandwidth(200.0 / 48000, 2700.0 / 48000);
    f.Process(std::span<C>(y).subspan(pos, 200));
  }
  EXPECT_LT(worstDiff(y, golden::TestDirData().Complex("output_retune")), 1e-12);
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

std::vector<C> uniformNoise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<C> v(n);
  for (auto& x : v) x = {u(rng), u(rng)};
  return v;
}

// The decimated form against the full one followed by Decimate, block by block, on full-scale
// noise: power-of-two and odd factors (one that does not divide the power-of-two size), blocks
// that are not multiples of the factor (every e-th output computed), tails longer than a block,
// and a band change part-way.
// The command task posts bands into the owner's inbox while the owner filters: the blocks
// after the last change filter with the last band, in both forms, as a filter built for it
// would.
TEST(FastFIR, BandsSetFromAnotherTaskWhileBlocksRunEndOnTheLast) {
  constexpr int64_t kL = 400, kTaps = 101, kD = 4;
  FastFIR f(kL, kTaps, WindowType::BlackmanHarris, -0.1, 0.1, kD);
  common::Inbox inbox;
  inbox.Serve();
  std::thread setter([&f, &inbox] {
    for (int i = 0; i < 300; ++i)
      inbox.Post(1, [&f, i] { f.SetBandwidth(-0.01 * (i % 10 + 1), 0.02); });
    inbox.Post(1, [&f] { f.SetBandwidth(-0.05, 0.15); });
  });
  std::vector<C> block(kL, C{1, 0});
  for (int i = 0; i < 200; ++i) {
    inbox.Apply();
    block.assign(kL, C{1, 0});
    if (i % 2)
      f.Process(block);
    else
      (void)f.ProcessDecimated(block);
  }
  setter.join();
  inbox.Leave();
  FastFIR fresh(kL, kTaps, WindowType::BlackmanHarris, -0.05, 0.15, kD);
  EXPECT_EQ(f.Response(), fresh.Response());
  // Both start from silence, then carry the same blocks.
  f.Clear();
  std::vector<C> x(8 * kL);
  for (size_t i = 0; i < x.size(); ++i) x[i] = {std::cos(0.3 * i), std::sin(0.17 * i)};
  EXPECT_LT(worstDiff(runBlocks(f, x), runBlocks(fresh, x)), 1e-12);
}

// A band designed on another task by a designer of the filter's shape and swapped in with Use
// filters as SetBandwidth's, in every form the shape has; a refused band is no band.
TEST(FastFIR, BandDesignedOnAnotherTaskFiltersAsSetBandwidth) {
  struct shape {
    const char* name;
    int64_t length, taps, decimation;
    Precision precision;
    double tolerance;  // of full scale
  };
  const shape shapes[] = {
      {"full form only", 200, 750, 1, Precision::Double, 1e-12},
      {"double decimated", 800, 129, 4, Precision::Double, 1e-12},
      {"single decimated", 800, 129, 4, Precision::Single, 1e-5},
  };
  for (const auto& c : shapes) {
    SCOPED_TRACE(c.name);
    FastFIR used(c.length, c.taps, WindowType::BlackmanNuttall, -0.2, 0.2, c.decimation,
                 c.precision);
    FastFIR set(c.length, c.taps, WindowType::BlackmanNuttall, -0.2, 0.2, c.decimation,
                c.precision);
    std::optional<FirBand> band;
    std::thread designer([&band, d = used.Designer()] { band = d.Design(-0.03, 0.11); });
    designer.join();
    ASSERT_TRUE(band);
    used.Use(std::move(*band));
    set.SetBandwidth(-0.03, 0.11);
    std::vector<C> x(static_cast<size_t>(6 * c.length));
    for (size_t i = 0; i < x.size(); ++i) x[i] = {std::cos(0.3 * i), std::sin(0.17 * i)};
    EXPECT_LT(worstDiff(runBlocks(used, x), runBlocks(set, x)), c.tolerance);
    if (c.decimation > 1 && c.precision == Precision::Double) {
      std::vector<C> a(x.begin(), x.begin() + c.length), b = a;
      ASSERT_EQ(used.ProcessDecimated(a), set.ProcessDecimated(b));
      EXPECT_LT(worstDiff(a, b), c.tolerance);
    }
  }
  logs::Capture cap;
  FastFIR f(200, 101, WindowType::BlackmanNuttall, -0.1, 0.1);
  EXPECT_FALSE(f.Designer().Design(std::numeric_limits<double>::quiet_NaN(), 0.1));
  EXPECT_EQ(cap.Count("FastFIR:SetBandwidth:cutoffs NaN and 0.1 must be finite, keeping the "
                      "current response"),
            1u);
}

TEST(FastFIR, DecimatedFormEqualsFullFormThenDecimate) {
  struct Case {
    const char* name;
    int64_t block, taps, factor;
    double low, high;  // cycles per sample
  };
  const Case cases[] = {
      {"d 64, receive front end", 12800, 2049, 64, -0.5 / 64, 0.5 / 64},
      {"d 32", 6400, 1025, 32, -0.5 / 32, 0.5 / 32},
      {"d 16", 3200, 513, 16, -0.5 / 16, 0.5 / 16},
      {"d 4", 800, 255, 4, -0.125, 0.125},
      {"d 2, off-centre band", 400, 255, 2, 0.05, 0.2},
      {"d 5, odd", 1000, 255, 5, -0.1, 0.1},
      {"d 40, odd part", 8000, 1281, 40, -0.5 / 40, 0.5 / 40},
      {"d 3, tail longer than the block", 99, 751, 3, -0.15, 0.1},
      {"d 8, block of 12 (every 4th computed)", 300, 255, 8, -0.06, 0.06},
      {"d 6, odd block of 75 (every 3rd)", 75, 127, 6, -0.08, 0.08},
      {"d 2, odd block of 201 (gcd 1)", 201, 255, 2, -0.2, 0.2},
      {"d 1", 200, 750, 1, -0.0625, 0.0625},
  };
  // Both forms of the fold in both precisions, each with the block loaded as it is and through
  // a mixer (against the same mixer run on the block first). The input is noise of full scale
  // 1; single precision rounds the input, transforms and sums to float and stays within 3e-7
  // (130 dB down) on these cases, so 1e-6 holds it with room.
  for (bool vector : {true, false}) {
    detail::PreferVectorKernels(vector);
    for (Precision precision : {Precision::Double, Precision::Single}) {
      const bool single = precision == Precision::Single;
      const double tolerance = single ? 1e-6 : 1e-12;
      for (bool mixed : {false, true}) {
        for (const Case& c : cases) {
          SCOPED_TRACE(std::string(c.name) + (vector ? ", vector" : ", plain") +
                       (single ? ", single" : ", double") + (mixed ? ", mixed" : ""));
          FastFIR full(c.block, c.taps, WindowType::BlackmanNuttall, c.low, c.high);
          FastFIR decimated(c.block, c.taps, WindowType::BlackmanNuttall, c.low, c.high, c.factor,
                            precision);
          Heterodyne before(1), within(1);
          before.SetFrequency(0.137);
          within.SetFrequency(0.137);
          const size_t l = static_cast<size_t>(c.block);
          const size_t blocks = std::max<size_t>(8, 3 * static_cast<size_t>(c.taps) / l + 2);
          const auto x = uniformNoise(l * blocks, static_cast<unsigned>(c.block));
          double worst = 0;
          for (size_t b = 0; b < blocks; ++b) {
            if (b == blocks / 2) {
              full.SetBandwidth(c.low / 2, c.high);
              decimated.SetBandwidth(c.low / 2, c.high);
            }
            std::vector<C> want(x.begin() + b * l, x.begin() + (b + 1) * l);
            std::vector<C> got = want;
            if (mixed) before.Process(want);
            full.Process(want);
            const auto kept = alghorithms::Decimate(want, c.factor);
            ASSERT_TRUE(kept.has_value());
            ASSERT_EQ(
                mixed ? decimated.ProcessDecimated(got, within) : decimated.ProcessDecimated(got),
                *kept);
            for (size_t k = 0; k < *kept; ++k) {
              worst = std::max(worst, std::abs(got[k] - want[k]));
            }
          }
          EXPECT_LT(worst, tolerance);
        }
      }
    }
  }
  detail::PreferVectorKernels(true);
}

// A single-precision block through the single-precision fold gives exactly what the same
// samples in double give: the mixer forms each product in double from either, and rounds it
// once.
TEST(FastFIR, FloatBlockFoldsAsItsDoubleSamples) {
  struct Case {
    int64_t block, taps, factor;
  };
  for (bool vector : {true, false}) {
    detail::PreferVectorKernels(vector);
    for (const Case& c : {Case{800, 255, 4}, Case{8000, 1281, 40}, Case{300, 255, 8}}) {
      SCOPED_TRACE(std::to_string(c.factor) + (vector ? ", vector" : ", plain"));
      const double half = 0.5 / static_cast<double>(c.factor);
      FastFIR fromDouble(c.block, c.taps, WindowType::BlackmanNuttall, -half, half, c.factor,
                         Precision::Single);
      FastFIR fromFloat(c.block, c.taps, WindowType::BlackmanNuttall, -half, half, c.factor,
                        Precision::Single);
      Heterodyne mixDouble(1), mixFloat(1);
      mixDouble.SetFrequency(0.137);
      mixFloat.SetFrequency(0.137);
      const size_t l = static_cast<size_t>(c.block);
      const auto x = uniformNoise(4 * l, static_cast<unsigned>(c.block));
      for (size_t b = 0; b < 4; ++b) {
        const std::vector<std::complex<float>> block(x.begin() + b * l, x.begin() + (b + 1) * l);
        std::vector<C> widened(block.begin(), block.end());
        std::vector<C> out(l / static_cast<size_t>(c.factor));
        const size_t kept = fromDouble.ProcessDecimated(widened, mixDouble);
        ASSERT_EQ(fromFloat.ProcessDecimated(block, mixFloat, out), kept);
        for (size_t k = 0; k < kept; ++k) ASSERT_EQ(out[k], widened[k]) << b << " " << k;
      }
    }
  }
  detail::PreferVectorKernels(true);
}

// Each form keeps its own tail: a switch starts the entered form from silence, and a wrong
// length is refused as in the full form.
TEST(FastFIR, DecimatedFormSwitchAndRefusal) {
  FastFIR f(800, 255, WindowType::BlackmanNuttall, -0.125, 0.125, 4);
  EXPECT_EQ(f.Decimation(), 4);
  std::vector<C> loud(800, {1, 1});
  f.Process(loud);
  EXPECT_EQ(f.ProcessDecimated(loud), 200u);
  std::vector<C> zeros(800);
  f.Process(zeros);
  EXPECT_EQ(zeros, std::vector<C>(800));
  EXPECT_EQ(f.ProcessDecimated(zeros), 200u);
  EXPECT_EQ(zeros, std::vector<C>(800));

  logs::Capture cap;
  std::vector<C> shortBlock(799, {1, 2});
  EXPECT_EQ(f.ProcessDecimated(shortBlock), 0u);
  EXPECT_EQ(shortBlock, std::vector<C>(799, {1, 2}));
  EXPECT_EQ(cap.Messages("error filter length -> expected: 800, receive: 799").size(), 1u);
}

}  // namespace
}  // namespace vesk::dsp::filters
