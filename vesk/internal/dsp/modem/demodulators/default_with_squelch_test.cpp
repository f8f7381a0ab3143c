/*
 * Joins the filter bank and the sideband demodulator, then sends through a tone on the wanted side
 * and, in a separate run, one on the opposite side. The first must keep its amplitude and the
 * second must nearly vanish. Fresh objects per run keep filter and squelch state from crossing
 * over.
 */
#include "vesk/internal/dsp/modem/demodulators/default_with_squelch.hpp"

#include <gtest/gtest.h>

#include "vesk/internal/dsp/filters/filters.hpp"
#include "vesk/internal/dsp/modem/demodulators/test_support.hpp"
#include "vesk/internal/dsp/testsignals/signals.hpp"

namespace vesk::dsp::modem::demodulators {
namespace {

namespace ts = testsignals;
using testing::kRate;

// The receive chain of a sideband: the filter bank set to the sideband's edges, then the
// sideband demodulator, which only squelches.
TEST(Sideband, FilterBankAndDemodulatorRejectTheOppositeSideband) {
  struct Case {
    const char* name;
    double low, high;  // Hz; the upper sideband above the centre, the lower below
    double wantedHz, oppositeHz;
    ModulationType mode;
  };
  const Case cases[] = {{"USB", 300, 2700, 1200, -1200, 4}, {"LSB", -2700, -300, -1200, 1200, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool opposite : {false, true}) {
      filters::DefaultFilters bank(kRate);
      bank.SetCurrentModulationType(c.mode);
      bank.SetLow(c.low, 0, kRate);
      bank.SetHigh(c.high, 0, kRate);
      Params p;
      p.LowestSampleRate = kRate;
      p.SquelchEnabled = true;
      // Amplitude 0.5 is about -6 dB and 60 dB down is -66 dB, so a leak near the limit stays
      // above this threshold and the squelch cannot hide it.
      p.SquelchThreshold = -100;
      DefaultWithSquelch d(c.mode, p);
      const auto in = ts::Ssb(24000, kRate, std::abs(opposite ? c.oppositeHz : c.wantedHz), 0.5,
                              (opposite ? c.oppositeHz : c.wantedHz) > 0);
      Signal out;
      for (size_t i = 0; i < in.size(); i += 200) {
        // 24000 samples make 120 whole blocks; a length that is no multiple of 200 would run past
        // the end.
        Signal block(in.begin() + i, in.begin() + i + 200);
        bank.MainFIR()->Process(block);
        d.Demodulate(&block);
        out.insert(out.end(), block.begin(), block.end());
      }
      const Signal tail(out.begin() + 12000, out.end());
      const double f = opposite ? c.oppositeHz : c.wantedHz;
      // The complex measurement tells +1200 from -1200 Hz; the real part below reads 1200 for
      // both.
      const double amp = ts::ComplexToneAmplitude(tail, kRate, f);
      if (opposite) {
        EXPECT_LT(amp, 0.5 * 1e-3);  // more than 60 dB down
      } else {
        EXPECT_NEAR(amp, 0.5, 0.01);
        EXPECT_NEAR(ts::MeasureTone(ts::Real(tail), kRate, 300, 3000).freqHz, 1200, 0.2);
      }
    }
  }
}

}  // namespace
}  // namespace vesk::dsp::modem::demodulators
