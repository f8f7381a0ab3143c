#include "tools/radiosim/carrier_source.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace tools::radiosim {
namespace {

Frame FrequencyCommand(uint16_t cmd, uint32_t receiver, uint64_t tenthsOfHz) {
  Frame f;
  f.cmd = cmd;
  f.address = receiver;
  Put32(f.payload, static_cast<uint32_t>(tenthsOfHz));
  Put32(f.payload, static_cast<uint32_t>(tenthsOfHz >> 32));
  return f;
}

// The instantaneous frequency between samples k and k+1, in Hz.
double FrequencyAt(const CarrierSource& s, uint8_t receiver, uint64_t k) {
  const auto turn = s.Sample(receiver, k + 1) / s.Sample(receiver, k);
  return std::arg(turn) * s.Config().rateHz / (2 * std::numbers::pi);
}

TEST(CarrierSource, EachReceiverHearsTheCarrierAtItsOwnTuning) {
  CarrierSource s(CarrierConfig{.carrierHz = 7'100'000, .startHz = 7'099'000});
  EXPECT_NEAR(FrequencyAt(s, 0, 1000), 1000, 1e-6);
  s.Observe(FrequencyCommand(5, 1, 71'002'000));  // 7.1002 MHz: carrier 200 Hz below
  s.Observe(FrequencyCommand(7, 0, 70'000'000));  // another model's command: ignored
  s.Observe(FrequencyCommand(5, 9, 70'000'000));  // no such receiver
  s.Observe(FrequencyCommand(5, 2, 1));           // 0.1 Hz
  Frame shortCommand = FrequencyCommand(5, 3, 70'000'000);
  shortCommand.payload.resize(4);
  s.Observe(shortCommand);
  EXPECT_DOUBLE_EQ(s.TunedHz(0), 7'099'000);
  EXPECT_DOUBLE_EQ(s.TunedHz(1), 7'100'200);
  EXPECT_DOUBLE_EQ(s.TunedHz(2), 0.1);
  EXPECT_DOUBLE_EQ(s.TunedHz(3), 7'099'000);
  EXPECT_DOUBLE_EQ(s.OffsetHz(1), -200);
  // Far into a long run the phase is still exact.
  for (uint64_t k : {uint64_t{0}, uint64_t{48000} * 3600 * 5}) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(FrequencyAt(s, 0, k), 1000, 1e-3);
    EXPECT_NEAR(FrequencyAt(s, 1, k), -200, 1e-3);
  }
}

TEST(CarrierSource, TheModulationFollowsTheTone) {
  struct Case {
    const char* name;
    CarrierModulation modulation;
    double minAmp, maxAmp;  // of the envelope
    double minHz, maxHz;    // of the instantaneous frequency
  };
  // Carrier 1 kHz above the tuning, tone 1 kHz, AM depth 0.5, FM deviation 2.5 kHz.
  const Case cases[] = {
      {"plain", CarrierModulation::None, 0.1, 0.1, 1000, 1000},
      {"AM", CarrierModulation::Am, 0.05, 0.15, 1000, 1000},
      {"FM", CarrierModulation::Fm, 0.1, 0.1, -1500, 3500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CarrierSource s;
    s.SetCarrier(1'901'000, c.modulation);
    double lowAmp = 1, highAmp = 0, lowHz = 1e9, highHz = -1e9;
    for (uint64_t k = 0; k < 480; ++k) {
      lowAmp = std::min(lowAmp, std::abs(s.Sample(0, k)));
      highAmp = std::max(highAmp, std::abs(s.Sample(0, k)));
      lowHz = std::min(lowHz, FrequencyAt(s, 0, k));
      highHz = std::max(highHz, FrequencyAt(s, 0, k));
    }
    EXPECT_NEAR(lowAmp, c.minAmp, 1e-3);
    EXPECT_NEAR(highAmp, c.maxAmp, 1e-3);
    // One sample of the tone's swing is 1/48 of its period: the extremes are met within 1 %.
    EXPECT_NEAR(lowHz, c.minHz, 30);
    EXPECT_NEAR(highHz, c.maxHz, 30);
  }
}

}  // namespace
}  // namespace tools::radiosim
