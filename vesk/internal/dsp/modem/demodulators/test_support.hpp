#pragma once
// For the demodulators' tests: the audio rate, parameters of a 192 kHz chain and a run in blocks.

#include <algorithm>
#include <cstddef>

#include "vesk/internal/dsp/modem/demodulators/demodulator.hpp"
#include "vesk/internal/dsp/modem/demodulators/params.hpp"

namespace vesk::dsp::modem::demodulators::testing {

inline constexpr double kRate = 48000;

inline Params Params48k() {
  Params p;
  p.SampleRate = 192000;
  p.LowestSampleRate = kRate;
  p.LowestWfmSample = 192000;
  return p;
}

// Runs the demodulator block by block (200 samples, as the receive chain does, unless told).
inline Signal Demodulate(Demodulator& d, const Signal& in, size_t block = 200) {
  Signal out;
  for (size_t i = 0; i < in.size(); i += block) {
    Signal b(in.begin() + i, in.begin() + std::min(in.size(), i + block));
    d.Demodulate(&b);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

}  // namespace vesk::dsp::modem::demodulators::testing
