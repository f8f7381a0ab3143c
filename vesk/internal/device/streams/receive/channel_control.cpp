/*
 * Passes each call straight to one of a channel's two receivers, picked by on. The lambdas are
 * generic because Rx and SubRx are separate types, so both must offer the method called.
 */
#include "vesk/internal/device/streams/receive/channel_control.hpp"

namespace vesk::device::streams::receive {

dsp::modem::ModemControl& DefaultChannelControl::Modem(int ch) {
  // The return type is spelled out because plain auto would drop the reference.
  return on(ch, [](auto& r) -> dsp::modem::ModemControl& { return r.Modem(); });
}

dsp::GainControl& DefaultChannelControl::Gain(int ch) {
  return on(ch, [](auto& r) -> dsp::GainControl& { return r.AGC(); });
}

dsp::audioformat::Format DefaultChannelControl::AudioFormat(int ch) {
  return on(ch, [](auto& r) { return r.AudioFormat(); });
}

void DefaultChannelControl::SetAudioBitRate(int ch, int bitsPerSecond) {
  on(ch, [bitsPerSecond](auto& r) { r.SetAudioBitRate(bitsPerSecond); });
}

void DefaultChannelControl::SetAudioFormat(int ch, const dsp::audioformat::Format& format) {
  on(ch, [&format](auto& r) { r.SetAudioFormat(format); });
}

void DefaultChannelControl::SetHeterodyne(int ch, double hz) {
  on(ch, [hz](auto& r) { r.SetHeterodyne(hz); });
}

void DefaultChannelControl::ReportLevel(int ch) {
  on(ch, [](auto& r) { r.ReportLevel(); });
}

void DefaultChannelControl::SetSubEnabled(const common::Context& ctx, bool on) {
  // The parameter hides the member template on here, so sub_ is called directly.
  if (on) {
    sub_.Start(ctx);
  } else {
    sub_.Stop();
  }
}

}  // namespace vesk::device::streams::receive
