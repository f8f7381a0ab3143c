#pragma once
// The two parameter sets of one channel's modem, from which every mode switch rebuilds its
// demodulator and modulator.

#include "vesk/internal/dsp/modem/demodulators/params.hpp"
#include "vesk/internal/dsp/modem/modulators/params.hpp"

namespace vesk::dsp::modem {

struct Params {
  modulators::Params mod;
  demodulators::Params demod;
};

// The modulators' defaults normalised by the lowest rate, and the demodulators' record with the
// three rates and a CW pitch of 700 Hz.
Params NewParams(double sampleRateHz, double lowestSampleRateHz, double wfmSampleRateHz);

}  // namespace vesk::dsp::modem
