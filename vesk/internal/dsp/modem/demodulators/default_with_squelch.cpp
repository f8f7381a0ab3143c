/*
 * Measures power once per block to get a gain target, then steps the gain toward it sample by
 * sample.
 */
#include "vesk/internal/dsp/modem/demodulators/default_with_squelch.hpp"

#include "vesk/pkg/logs/logger.hpp"

namespace vesk::dsp::modem::demodulators {

DefaultWithSquelch::DefaultWithSquelch(ModulationType n, const Params& params)
    : modulationNum_(n), squelch_("DefaultWithSquelch", 1) {
  squelch_.SetEnabled(params.SquelchEnabled);
  squelch_.SetThreshold(params.SquelchThreshold);
}

void DefaultWithSquelch::Demodulate(Signal* signal) {
  if (signal == nullptr) {
    logs::Errorf("DefaultWithSquelch:Demodulate:nil signal");
    return;
  }
  // Runs before the enabled check so the mute state tracks the level while off, and enabling acts
  // on an up-to-date state.
  const double target = squelch_.Target(rmsPower(*signal));
  if (!squelch_.Enabled()) return;
  for (auto& s : *signal) s *= squelch_.Step(target);
}

std::unique_ptr<Demodulator> NewDefaultWithSquelch(ModulationType n, const Params& params) {
  return std::make_unique<DefaultWithSquelch>(n, params);
}

}  // namespace vesk::dsp::modem::demodulators
