/*
 * Guards one oscillator that does all the work in place: unusable rates, pitches and null blocks
 * are logged and go no further.
 */
#include "vesk/internal/dsp/modem/demodulators/cw.hpp"

#include <cmath>

#include "vesk/pkg/logs/logger.hpp"

namespace vesk::dsp::modem::demodulators {

// 48000 Hz stays in force if the rate in params is refused.
CW::CW(const Params& params) : cwPitchHeterodyne_(48000) {
  SetMinSampleRate(params.LowestSampleRate);
  SetCwPitch(params.CwPitch);
}

void CW::Demodulate(Signal* signal) {
  if (signal == nullptr) {
    logs::Errorf("CW:Demodulate:nil signal");
    return;
  }
  cwPitchHeterodyne_.Process(*signal);
}

void CW::SetCwPitch(double hz) {
  // Zero and negative pitches pass; a refused one leaves the last pitch set.
  if (!std::isfinite(hz)) {
    logs::Errorf("CW:SetCwPitch:pitch %v is not finite", hz);
    return;
  }
  cwPitchHeterodyne_.SetFrequency(hz);
}

void CW::SetMinSampleRate(double hz) {
  if (!std::isfinite(hz) || hz <= 0) {
    logs::Errorf("CW:SetMinSampleRate:sample rate %v is not usable", hz);
    return;
  }
  cwPitchHeterodyne_.SetSampleRate(hz);
}

std::unique_ptr<Demodulator> NewCW(const Params& params) { return std::make_unique<CW>(params); }

}  // namespace vesk::dsp::modem::demodulators
