#pragma once
// The channel count a receiver's demodulator delivers to its audio encoder.
// Thread-safety: the demodulator's owner's (dsp/modem/modems.hpp).

#include "vesk/internal/dsp/modem/modems.hpp"

namespace vesk::device::streams {

// 2 for wide FM with stereo on, else 1.
int audioChannels(const dsp::modem::DemodulatorHalf& demodulator);

}  // namespace vesk::device::streams
