#include "vesk/internal/device/streams/receive/channel_control.hpp"

namespace vesk::device::streams::receive {

dsp::modem::Modem& DefaultChannelControl::Modem(int ch) {
  return ch == 0 ? rx_.Modem() : sub_.Modem();
}

dsp::GainControl& DefaultChannelControl::Gain(int ch) { return ch == 0 ? rx_.AGC() : sub_.AGC(); }

dsp::audioformat::Format DefaultChannelControl::AudioFormat(int ch) {
  return ch == 0 ? rx_.AudioFormat() : sub_.AudioFormat();
}

void DefaultChannelControl::SetAudioBitRate(int ch, int bitsPerSecond) {
  if (ch == 0) {
    rx_.SetAudioBitRate(bitsPerSecond);
  } else {
    sub_.SetAudioBitRate(bitsPerSecond);
  }
}

void DefaultChannelControl::SetAudioFormat(int ch, const dsp::audioformat::Format& format) {
  if (ch == 0) {
    rx_.SetAudioFormat(format);
  } else {
    sub_.SetAudioFormat(format);
  }
}

void DefaultChannelControl::SetHeterodyne(int ch, double hz) {
  if (ch == 0) {
    rx_.SetHeterodyne(hz);
  } else {
    sub_.SetHeterodyne(hz);
  }
}

}  // namespace vesk::device::streams::receive
