/*
 * Derives the channel count from the pilot setting, counting a null WideFm() as mono.
 */
#include "vesk/internal/device/streams/audio.hpp"

namespace vesk::device::streams {

int audioChannels(const dsp::modem::DemodulatorHalf& demodulator) {
  const auto* wfm = demodulator.WideFm();
  return wfm && wfm->Pilot().Enabled ? 2 : 1;
}

}  // namespace vesk::device::streams
