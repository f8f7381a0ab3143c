/*
 * Sets one oscillator from the offset that belongs to the mode, then runs each block through it in
 * place. An offset that is not finite is logged and the previous one stays.
 */
#include "vesk/internal/dsp/modem/demodulators/default_with_heterodyne.hpp"

#include <cmath>

#include "vesk/pkg/logs/logger.hpp"

namespace vesk::dsp::modem::demodulators {

DefaultWithHeterodyne::DefaultWithHeterodyne(ModulationType n, const Params& params)
    : modulationNum_(n), heterodyne_(48000) {
  // Takes SampleRate where AM and CW take LowestSampleRate; blocks must arrive at this rate or the
  // shift comes out wrong.
  heterodyne_.SetSampleRate(params.SampleRate);
  if (n == 8) {
    SetOffset(params.DiglOffset);
  } else if (n == 9) {
    SetOffset(params.DiguOffset);
  } else {
    // The object is still built and Demodulate still runs.
    logs::Errorf(
        "DefaultWithHeterodyne:NewDefaultWithHeterodyne:unknown modulation %d, no offset applied",
        n);
  }
}

void DefaultWithHeterodyne::Demodulate(Signal* signal) {
  if (signal == nullptr) {
    logs::Errorf("Have nil signal in Default With Heterodyne");
    return;
  }
  heterodyne_.Process(*signal);
}

void DefaultWithHeterodyne::SetOffset(double hz) {
  if (!std::isfinite(hz)) {
    logs::Errorf("DefaultWithHeterodyne:SetOffset:offset %v is not finite", hz);
    return;
  }
  heterodyne_.SetFrequency(hz);
}

std::unique_ptr<Demodulator> NewDefaultWithHeterodyne(ModulationType n, const Params& params) {
  return std::make_unique<DefaultWithHeterodyne>(n, params);
}

}  // namespace vesk::dsp::modem::demodulators
