/*
 * Builds a modem's starting parameters, with the modulators' bands taken from the same lowest rate
 * that NewModulator later passes them.
 */
#include "vesk/internal/dsp/modem/modems_params.hpp"

namespace vesk::dsp::modem {

Params NewParams(double sampleRateHz, double lowestSampleRateHz, double wfmSampleRateHz) {
  Params p;
  p.mod = modulators::NewParams(lowestSampleRateHz);
  p.demod.SampleRate = sampleRateHz;
  p.demod.LowestSampleRate = lowestSampleRateHz;
  p.demod.LowestWfmSample = wfmSampleRateHz;
  p.demod.CwPitch = 700;
  return p;
}

}  // namespace vesk::dsp::modem
