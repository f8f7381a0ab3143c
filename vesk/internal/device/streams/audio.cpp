#include "vesk/internal/device/streams/audio.hpp"

namespace vesk::device::streams {

int audioChannels(const dsp::modem::Modem& modem) {
  return modem.Modulation() == dsp::modem::kWfm && modem.Stereo() ? 2 : 1;
}

}  // namespace vesk::device::streams
