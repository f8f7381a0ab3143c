/*
 * Checks the demodulator from its derived constants up to decoded text, using synthetic multiplex
 * signals from testsignals. stationMultiplex builds a signal for one fixed station, and the tests
 * push it through Process in blocks of various sizes and compare Info with what was encoded. The
 * damaged-block test builds its own bit stream, so that it can flip chosen bits before modulation.
 */
#include "vesk/internal/dsp/rds/demodulator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "vesk/internal/dsp/testsignals/signals.hpp"

namespace vesk::dsp::rds {
namespace {

namespace ts = testsignals;

TEST(RdsDemodulator, DesignAtTheRadiosRates) {
  struct Case {
    double rate;
    int factor;
    size_t firstTaps, symbolTaps;
    double symbolRate;
  };
  const Case cases[] = {{192000, 4, 10, 27, 16000},
                        {250000, 5, 13, 28, 250000.0 / 15},
                        {125000, 2, 4, 35, 125000.0 / 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    Demodulator d(c.rate);
    EXPECT_EQ(d.FirstFactor(), c.factor);
    EXPECT_EQ(d.FirstTaps(), c.firstTaps);
    EXPECT_EQ(d.SymbolTaps(), c.symbolTaps);
    EXPECT_DOUBLE_EQ(d.Rate(), c.symbolRate);
  }
  Demodulator d(192000);
  // One bit clock step is 1187.5 / 16000 of a bit.
  EXPECT_DOUBLE_EQ(d.ClockStep(), 0.07421875);
  EXPECT_NEAR(d.FrequencyLimit(), 0.019635, 1e-6);
  double sum = 0;
  for (double t : d.SecondTapValues()) sum += t;
  EXPECT_NEAR(sum, 1.0, 1e-12);
}

// One second of zeros keeps the power below carrierStep's threshold, so no bit reaches the parser
// and the version stays 0.
TEST(RdsDemodulator, FreshAndSilentStateIsEmpty) {
  Demodulator d(192000);
  EXPECT_EQ(d.Info(), (std::pair<rds::Info, uint64_t>{{}, 0}));
  std::vector<double> zeros(192000, 0.0);
  d.Process(zeros);
  EXPECT_EQ(d.Info().second, 0u);
}

std::vector<double> stationMultiplex(double rate, double seconds, double noise = 0) {
  const auto groups = ts::StationGroups(0xD3C2, "VESKFM", "Testing the RDS chain");
  ts::Multiplex m;
  m.leftAmp = 0.3;
  m.rightAmp = 0.3;
  m.rdsBits = ts::EncodeGroups(groups);
  auto mpx = ts::MakeMultiplex(m, static_cast<size_t>(rate * seconds), rate);
  // Deterministic pseudo-noise, for a channel that flips some bits.
  uint32_t state = 12345;
  for (double& v : mpx) {
    state = state * 1664525u + 1013904223u;
    // The top 24 bits of state scale to 0..1, so the added value lies within half of noise on
    // either side of zero.
    v += noise * ((state >> 8) / 16777216.0 - 0.5);
  }
  return mpx;
}

TEST(RdsDemodulator, DecodesTheStationFromTheMultiplex) {
  for (double rate : {192000.0, 250000.0, 384000.0}) {
    SCOPED_TRACE(rate);
    // 2.5 s carry about 2968 bits, or 28 groups of 104: room for the loops to settle and for the
    // name and text to arrive in full.
    const auto mpx = stationMultiplex(rate, 2.5);
    Demodulator d(rate);
    const size_t block = static_cast<size_t>(rate / 100);
    for (size_t i = 0; i < mpx.size(); i += block) {
      d.Process(std::span<const double>(mpx).subspan(i, std::min(block, mpx.size() - i)));
    }
    const auto [info, version] = d.Info();
    EXPECT_EQ(info.PI, 0xD3C2);
    EXPECT_EQ(info.Station, "VESKFM");
    EXPECT_EQ(info.Text, "Testing the RDS chain");
    // Identification, name and text are published in separate steps, each raising the version at
    // least once.
    EXPECT_GE(version, 3u);
  }
}

TEST(RdsDemodulator, DamagedBlocksInTheMultiplexAreCaught) {
  // The second pass of the station carries damaged name and text blocks (one bit flipped in a
  // character word each); were they not caught, a wrong name or text would be published.
  const double rate = 192000;
  const auto groups = ts::StationGroups(0xD3C2, "VESKFM", "Testing the RDS chain");
  auto clean = ts::EncodeGroups(groups);
  auto damaged = clean;
  for (size_t g : {size_t{1}, size_t{5}, size_t{7}}) {
    const size_t bit = g * 104 + 3 * 26 + 3;  // block D, a character bit
    damaged[bit] = !damaged[bit];
  }
  std::vector<bool> bits = clean;
  // The order is clean, damaged, clean, clean, so the damage falls after a first intact pass and
  // further intact passes follow.
  bits.insert(bits.end(), damaged.begin(), damaged.end());
  for (int i = 0; i < 2; ++i) bits.insert(bits.end(), clean.begin(), clean.end());
  ts::Multiplex m;
  m.leftAmp = 0.3;
  m.rdsBits = bits;
  const double seconds = static_cast<double>(bits.size()) / 1187.5;
  const auto mpx = ts::MakeMultiplex(m, static_cast<size_t>(rate * seconds), rate);
  Demodulator d(rate);
  const size_t block = 1920;
  for (size_t i = 0; i < mpx.size(); i += block) {
    d.Process(std::span<const double>(mpx).subspan(i, std::min(block, mpx.size() - i)));
    // Looked at after each 10 ms block, because a wrong name could be replaced again before the
    // end of the stream.
    const auto info = d.Info().first;
    ASSERT_TRUE(info.Station.empty() || info.Station == "VESKFM") << info.Station;
    ASSERT_TRUE(info.Text.empty() || info.Text == "Testing the RDS chain") << info.Text;
  }
  EXPECT_EQ(d.Info().first.Station, "VESKFM");
  EXPECT_EQ(d.Info().first.Text, "Testing the RDS chain");
}

TEST(RdsDemodulator, SplitInvarianceAndReset) {
  const double rate = 192000;
  const auto mpx = stationMultiplex(rate, 1.2);
  Demodulator whole(rate), split(rate);
  whole.Process(mpx);
  // Uneven sizes make block edges fall at varying points of the decimation and bit clock; a
  // counter that restarted with each call would make the two results differ.
  const size_t steps[] = {1, 777, 4096, 31};
  for (size_t i = 0, k = 0; i < mpx.size(); ++k) {
    const size_t n = std::min(steps[k % 4], mpx.size() - i);
    split.Process(std::span<const double>(mpx).subspan(i, n));
    i += n;
  }
  EXPECT_EQ(whole.Info(), split.Info());
  EXPECT_EQ(whole.Info().first.PI, 0xD3C2);
  whole.Reset();
  // Compares the station alone, since the version isn't set back by Reset.
  EXPECT_EQ(whole.Info().first, rds::Info{});
}

}  // namespace
}  // namespace vesk::dsp::rds
