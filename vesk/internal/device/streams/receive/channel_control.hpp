#pragma once
// The control of one receiver channel over its main receiver and its sub-receiver: the main
// receiver's filter bank command side, each receiver's modem and gain setters and its audio
// setters, passed on to the receiver that owns them.
// Thread-safety: as ChannelControl (streams/manager.hpp); it holds nothing that changes.

#include "vesk/internal/device/streams/manager.hpp"
#include "vesk/internal/device/streams/receive/rx.hpp"
#include "vesk/internal/device/streams/receive/subrx.hpp"

namespace vesk::device::streams::receive {

class DefaultChannelControl final : public ChannelControl {
 public:
  // Both receivers outlive the control (the channel owns all three).
  DefaultChannelControl(Rx& rx, SubRx& sub) : rx_(rx), sub_(sub) {}

  dsp::filters::FilterControl& Filters() override { return rx_.FilterControl(); }
  dsp::modem::ModemControl& Modem(int ch) override;
  dsp::GainControl& Gain(int ch) override;
  dsp::audioformat::Format AudioFormat(int ch) override;
  void SetAudioBitRate(int ch, int bitsPerSecond) override;
  void SetAudioFormat(int ch, const dsp::audioformat::Format& format) override;
  void SetHeterodyne(int ch, double hz) override;
  void SetPreampCoeff(double db) override { rx_.SetPreampCoeff(db); }
  void SetSpectrumFps(uint32_t fps) override { rx_.SetSpectrumFps(fps); }
  void SetSpectrumWidth(uint32_t bins) override { rx_.SetSpectrumWidth(bins); }
  void SetIq(const common::Context& ctx, bool on) override { rx_.SetIq(ctx, on); }
  void SetSubEnabled(const common::Context& ctx, bool on) override;
  void ReportLevel(int ch) override;

 private:
  // fn on channel ch's receiver: 0 the main one, any other the sub-receiver.
  template <typename Fn>
  decltype(auto) on(int ch, Fn&& fn) {
    if (ch == 0) return fn(rx_);
    return fn(sub_);
  }

  Rx& rx_;
  SubRx& sub_;
};

}  // namespace vesk::device::streams::receive
