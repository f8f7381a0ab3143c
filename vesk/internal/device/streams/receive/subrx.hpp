#pragma once
// The sub-receiver of a receiver channel (the user's channel 1): a second demodulator on copies
// of the channel's IQ blocks, with its own heterodyne, band filter, modem, gain control and
// audio encoder, and an S-meter event at most every 50 ms. No spectrum, IQ or switcher. The
// user's channel-1 command starts and stops it; the router only feeds it while it runs.
// Start gives the modem and the gain control the lowest rate, as the main receiver does, so
// pitches, tones, loop bandwidths and AGC times hold on radios whose lowest rate is not 48 kHz.
// Thread-safety: all public methods thread-safe; the receiver's one lock (chainReceiver's)
// serialises the setters, Start, Stop and isRunning, and Stop joins the task it ends.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "vesk/internal/device/streams/manager.hpp"
#include "vesk/internal/device/streams/receive/chain.hpp"

namespace vesk::device::streams::receive {

inline constexpr auto kSubSmeterInterval = std::chrono::milliseconds(50);

class SubRx final : public chainReceiver<SubReceiver> {
 public:
  // Stopped, at rate as current and lowest rate, its modem in the pass-through mode until the
  // user picks one. clock paces the S-meter events.
  SubRx(std::shared_ptr<dsp::filters::FilterParts> filters, std::shared_ptr<ChainGain> agc,
        double rateHz, common::Clock& clock = common::SystemClock());
  ~SubRx() override;
  SubRx(const SubRx&) = delete;
  SubRx& operator=(const SubRx&) = delete;

  // A second Start logs "SubRx already started" at ERROR.
  void Start(const common::Context& ctx) override;
  // Ends and joins the task; when stopped, logs "SubRx already stopped" at ERROR.
  void Stop() override;
  // Records the rate; a running sub-receiver is stopped and started again with ctx.
  void SetSampleRate(const common::Context& ctx, double hz) override;

  // The router's side.
  bool isRunning();

  // For tests.
  double CurrentSampleRate();

 private:
  void sendSmeter();

  common::Clock& clock_;
  common::TimePoint smeterAt_{};  // used by the task only

  std::optional<common::CancelFunc> cancel_;
  std::jthread task_;
};

std::shared_ptr<SubRx> NewSubRx(std::shared_ptr<dsp::filters::FilterParts> filters,
                                std::shared_ptr<ChainGain> agc, double rateHz,
                                common::Clock& clock = common::SystemClock());

}  // namespace vesk::device::streams::receive
