#pragma once
// The channel count a receiver's modem delivers to its audio encoder.
// Thread-safety: as the modem's getters (streams/modem.hpp).

#include "vesk/internal/dsp/modem/modems.hpp"

namespace vesk::device::streams {

// 2 for wide FM with stereo on, else 1.
int audioChannels(const dsp::modem::Modem& modem);

}  // namespace vesk::device::streams
