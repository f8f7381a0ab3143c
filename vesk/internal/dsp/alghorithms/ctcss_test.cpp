#include "vesk/internal/dsp/alghorithms/ctcss.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <span>
#include <vector>

#include "vesk/internal/dsp/alghorithms/deemphasis.hpp"
#include "vesk/internal/dsp/alghorithms/goertzel.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::dsp::alghorithms {
namespace {

using Complex = std::complex<double>;
constexpr double kRate = 48000;

std::vector<Complex> tone(size_t n, double hz, double amp) {
  std::vector<Complex> out(n);
  for (size_t k = 0; k < n; ++k) {
    const double v = amp * std::cos(2 * std::numbers::pi * hz * k / kRate);
    out[k] = {v, v};
  }
  return out;
}

TEST(Herzl, MagnitudeMatchesAPlainDft) {
  for (double hz : {67.0, 100.0, 254.1, 1000.0}) {
    SCOPED_TRACE(hz);
    const auto x = tone(4800, hz, 0.3);
    Herzl h;
    h.Design(4800, kRate, hz);
    std::complex<double> dft = 0;
    for (size_t k = 0; k < x.size(); ++k) {
      h.Step(x[k].real());
      dft += x[k].real() * std::polar(1.0, -2 * std::numbers::pi * hz * k / kRate);
    }
    EXPECT_NEAR(h.Magnitude(), std::abs(dft) / 4800, 1e-9);
    EXPECT_EQ(h.Processed(), 0);
    EXPECT_EQ(h.Magnitude(), 0);
  }
}

TEST(DetectorCTCSS, DesignNeighboursAndRefusals) {
  logs::Capture cap;
  DetectorCTCSS d;
  d.Design(41, kRate, 0.02, 0);
  EXPECT_FLOAT_EQ(d.UpperNeighbour(), 259.182f);
  EXPECT_FLOAT_EQ(d.LowerNeighbour(), 250.3f);
  EXPECT_EQ(d.BlockSize(), 2400);
  d.Design(0, kRate, 0.02, 0);
  EXPECT_FLOAT_EQ(d.LowerNeighbour(), 65.66f);
  for (int bad : {42, -1}) {
    d.Design(bad, kRate, 0.02, 0);
    EXPECT_FLOAT_EQ(d.Frequency(), 67.0f);
  }
  EXPECT_EQ(cap.Count("error design detector ctcss, tone index: 42"), 1u);
  EXPECT_EQ(cap.Count("error design detector ctcss, tone index: -1"), 1u);
}

// A tone of hz at amp whose frequency glides by glideHzPerS, centred on hz at the middle of n.
std::vector<Complex> glide(size_t n, double hz, double amp, double glideHzPerS) {
  std::vector<Complex> out(n);
  double phase = 0;
  for (size_t k = 0; k < n; ++k) {
    const double t = (static_cast<double>(k) - static_cast<double>(n) / 2) / kRate;
    const double v = amp * std::cos(phase);
    out[k] = {v, v};
    phase += 2 * std::numbers::pi * (hz + glideHzPerS * t) / kRate;
  }
  return out;
}

// The band is kept at every 48th input sample, the first 20 of it left out while it settles;
// decisions fall every 0.05 s from when it holds 0.2 s (input sample 10512), and two in a row
// with the tone open, so the tone opens at input sample 12912.
constexpr size_t kOpening = 12912;
TEST(DetectorCTCSS, OpensOnlyForTheSelectedTone) {
  struct Part {
    double hz, amp;
  };
  struct Case {
    const char* name;
    int index;
    std::vector<Part> parts;
    bool opens;
  };
  const Case cases[] = {
      {"the tone", 8, {{88.5, 0.1}}, true},
      {"the tone 0.5 % high", 8, {{88.5 * 1.005, 0.1}}, true},
      {"lower neighbour", 8, {{85.4, 0.1}}, false},
      {"upper neighbour", 8, {{91.5, 0.1}}, false},
      {"weak tone under loud voice", 8, {{88.5, 0.01}, {1000, 0.5}, {400, 0.3}}, true},
      {"voice alone", 8, {{1000, 0.5}, {400, 0.3}}, false},
      {"tone short of the band's power", 8, {{88.5, 0.03}, {150, 0.1}}, false},
      {"first tone", 0, {{67.0, 0.1}}, true},
      {"first tone's upper neighbour", 1, {{67.0, 0.1}}, false},
      {"last tone", 41, {{254.1, 0.1}}, true},
      {"last tone's lower neighbour", 41, {{250.3, 0.1}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DetectorCTCSS d;
    d.Design(c.index, kRate, 0.3, 0);
    std::vector<Complex> x(19200);
    for (const Part& p : c.parts) {
      const auto t = tone(x.size(), p.hz, p.amp);
      for (size_t k = 0; k < x.size(); ++k) x[k] += t[k];
    }
    std::vector<Complex> first(x.begin(), x.begin() + kOpening);
    d.Process(first);
    EXPECT_TRUE(d.Mute());  // no opening before the second decision
    std::vector<Complex> rest(x.begin() + kOpening, x.end());
    d.Process(rest);
    EXPECT_EQ(!d.Mute(), c.opens) << "share " << d.Share();
    if (c.opens) {
      EXPECT_NEAR(d.CurrentVolume(), 1.0, 0.01);
    } else {
      EXPECT_LT(d.CurrentVolume(), 1e-6);
    }
  }
}

// A line that glides through the tone sits nearest to it for a while, long enough for two
// decisions, but its phase does not advance by one step from part to part; a steady line
// does, also one off the tone's own frequency.
TEST(DetectorCTCSS, ALineGlidingThroughTheToneIsNotSteady) {
  struct Case {
    const char* name;
    double glideHzPerS;
    bool opens;
  };
  for (const Case c : {Case{"steady", 0, true}, Case{"gliding 30 Hz a second", 30, false},
                       Case{"gliding 40 Hz a second", -40, false}}) {
    SCOPED_TRACE(c.name);
    DetectorCTCSS d;
    d.Design(20, kRate, 0.3, 0);  // 131.8 Hz between 127.3 and 136.5
    auto x = glide(19200, 131.8, 0.1, c.glideHzPerS);
    bool opened = false;
    double least = 1;
    for (size_t at = 0; at < x.size(); at += 4800) {
      d.Process(std::span(x).subspan(at, 4800));
      if (at + 4800 < kOpening - 2400) continue;  // no decision yet
      opened = opened || !d.Mute();
      least = std::min(least, d.Steadiness());
    }
    EXPECT_EQ(opened, c.opens) << "least steadiness " << least;
    if (c.opens) {
      EXPECT_GT(least, 0.99);
    }
  }
}

// A clean tone carries all of the band's power, but below the floor it stays shut.
TEST(DetectorCTCSS, AToneBelowTheFloorStaysShut) {
  for (const double amp : {0.0095, 0.0105}) {
    SCOPED_TRACE(amp);
    DetectorCTCSS d;
    d.Design(20, kRate, 0.3, 0.01);
    auto x = tone(14400, 131.8, amp);
    d.Process(x);
    EXPECT_GT(d.Share(), 0.9);
    EXPECT_NEAR(d.ToneLevel(), amp, amp * 0.02);
    EXPECT_EQ(d.Mute(), amp < 0.01);
  }
}

TEST(DetectorCTCSS, VolumeRisesWithTwentyMillisecondsAfterTheOpeningDecision) {
  DetectorCTCSS d;
  d.Design(8, kRate, 0.3, 0);
  auto x = tone(kOpening + 1 + 960, 88.5, 0.1);
  d.Process(x);
  // 20 ms after the decision: 1 - e^-1 of full volume, on a sample scaled by it.
  EXPECT_NEAR(d.CurrentVolume(), 1 - std::exp(-1.0), 0.01);
}

TEST(DeEmphasis, TauCountsSamplesAndRateChangesNothing) {
  DeEmphasis e;
  e.SetTau(2000);
  const double a1 = e.A1(), b0 = e.B0();
  EXPECT_DOUBLE_EQ(a1, -std::exp(-1.0 / 2000));
  e.SetSampleRate(8000);
  EXPECT_EQ(e.A1(), a1);
  EXPECT_EQ(e.B0(), b0);
  // A step settles with a time constant of tau samples on each part.
  std::vector<Complex> step(2000, Complex(1, -2));
  e.Process(step);
  EXPECT_NEAR(step.back().real(), 1 - std::exp(-1.0), 1e-3);
  EXPECT_NEAR(step.back().imag(), -2 * (1 - std::exp(-1.0)), 2e-3);
}

}  // namespace
}  // namespace vesk::dsp::alghorithms
