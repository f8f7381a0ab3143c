#include "vesk/internal/dsp/filters/stop_band_gate.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <vector>

namespace vesk::dsp::filters {
namespace {

using C = std::complex<double>;

// Blocks of 4 samples whose largest part is peak.
std::vector<C> blockOf(double peak) { return {{0, peak / 2}, {-peak, 0}, {0, 0}, {peak / 4, 0}}; }

// A 100 dB stop band over a span of three blocks: what the filter gives of each input block is
// kept or silenced.
TEST(StopBandGate, SilencesLeakageAloneOverTheFiltersSpan) {
  struct Step {
    double in, out;  // peaks of the filter's input and of its output
    bool kept;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"leakage of a full-scale carrier", {{1, 1e-6, false}, {1, 1e-5, false}}},
      {"a signal above the leakage", {{1, 2e-5, true}}},
      {"a weak signal alone", {{1e-9, 1e-9, true}}},
      {"silence", {{0, 0, false}}},
      // The filter still rings with the carrier for its span after the input stopped.
      {"after the carrier",
       {{1, 1e-6, false}, {0, 1e-6, false}, {0, 1e-6, false}, {0, 1e-6, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StopBandGate gate(100, 3);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      gate.Input(blockOf(s.in));
      auto out = blockOf(s.out);
      gate.Process(out);
      EXPECT_EQ(out, s.kept ? blockOf(s.out) : std::vector<C>(4));
    }
  }
}

TEST(StopBandGate, ResetForgetsTheInputs) {
  StopBandGate gate(100, 3);
  gate.Input(blockOf(1));
  gate.Reset();
  gate.Input(blockOf(0));
  auto out = blockOf(1e-6);
  gate.Process(out);
  EXPECT_EQ(out, blockOf(1e-6));
}

}  // namespace
}  // namespace vesk::dsp::filters
