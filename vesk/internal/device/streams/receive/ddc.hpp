#pragma once
// One receiver channel of a radio: subscribes to the radio's receive stream for its channel
// number, passes every datagram (network radios) or chunk (USB receiver) through the channel's
// extractor and routes the IQ blocks to the main receiver and, while it runs, a copy of each
// audio batch to the sub-receiver. The same code serves both kinds; the USB receiver's channel
// also runs its listener's read loop (WithListenerLoop).
// The blocks are handed on in batches: the audio ones once they make a chunk of the audio task
// (which can do nothing with less); the spectrum ones when its next line is due, once they hold
// a millisecond while the IQ stream runs, and else once they hold 4 ms: the spectrum task is
// woken a few times per line rather than for every datagram, a line comes with the first buffer
// after its interval, and a batch is still small enough to be in the cache when the task reads
// it. At the high rates a datagram is a few microseconds of signal, and waking both tasks for
// each one cost more than their work; at 48 kHz every datagram is a batch of its own.
// Start starts the routing task (and the read loop); Stop unsubscribes, stops the main
// receiver, then ends and joins them, so a restarted channel never runs two routing tasks or
// two read loops on one device.
// The extractor appends each datagram's samples straight to the audio batch, and the spectrum
// batch copies them from there: one copy per task, and no block of its own per datagram.
// Control gives the user's commands the receivers' setters (channel_control.hpp); it is built
// with the channel and changes nothing of its own.
// Thread-safety: Start and Stop are serialised by the channel's lock; the routing task is the
// only reader of the input queue and the only user of the batches, and owns the filter bank's
// Input part (the blanker and the notches the extractor runs) and the receive gain's factor,
// whose inboxes it serves, and the main receiver's router state, whose inbox it applies before
// each buffer; every hand-off to the receivers is an offer that never waits.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "vesk/internal/device/communication/data_listener.hpp"
#include "vesk/internal/device/communication/data_listener_ftdi.hpp"
#include "vesk/internal/device/communication/listener.hpp"
#include "vesk/internal/device/extractors/extractor.hpp"
#include "vesk/internal/device/streams/manager.hpp"
#include "vesk/internal/device/streams/receive/channel_control.hpp"
#include "vesk/internal/device/streams/receive/rx.hpp"
#include "vesk/internal/device/streams/receive/subrx.hpp"
#include "vesk/pkg/logs/logger.hpp"
#include "vesk/pkg/udpCommands/stream_header.hpp"

namespace vesk::device::streams::receive {

inline constexpr size_t kDdcInputSize = 1024;  // datagrams or chunks
inline constexpr double kSpectrumBatchSeconds = 0.001;
inline constexpr double kSpectrumGatherSeconds = 0.004;  // while the spectrum task wants nothing

// The view of a stream listener that a channel needs.
class ChannelListener {
 public:
  virtual ~ChannelListener() = default;
  // Runs until ctx ends.
  virtual void Process(const common::Context& ctx) = 0;
  virtual void ReceiveChannel(udpCommands::CommandPtr key, uint8_t channel,
                              communication::QueuePtr queue) = 0;
  virtual void StopReceiving(udpCommands::CommandPtr key, const communication::QueuePtr& queue) = 0;
};

std::shared_ptr<ChannelListener> ChannelListenerOf(
    std::shared_ptr<communication::DataListener> listener);
std::shared_ptr<ChannelListener> ChannelListenerOf(
    std::shared_ptr<communication::DataListenerFtdi> listener);

struct ddcOptions {
  bool runsListener = false;
};
using DdcOption = std::function<void(ddcOptions&)>;
// Start also runs the listener's receive loop, under the channel's context.
DdcOption WithListenerLoop();

class DDC final : public ReceiverStreams {
 public:
  // header: the subscription key's stream header; channel: the channel and receiver number,
  // which the receivers report in their events.
  DDC(std::shared_ptr<ChannelListener> listener, udpCommands::StreamHeader header, uint8_t channel,
      std::shared_ptr<extractors::Extractor> extractor, std::shared_ptr<streams::receive::Rx> rx,
      std::shared_ptr<streams::receive::SubRx> subRx, ddcOptions options);
  ~DDC() override;
  DDC(const DDC&) = delete;
  DDC& operator=(const DDC&) = delete;

  // A second Start logs "Receiver:Start:channel %d already started" at ERROR.
  void Start(const common::Context& ctx) override;
  // When stopped, logs "Receiver:Stop:channel %d already stopped" at ERROR.
  void Stop() override;
  ChannelControl& Control() override { return control_; }
  std::shared_ptr<Receiver> Rx() override { return rx_; }
  std::shared_ptr<SubReceiver> SubRX() override { return subRx_; }

  std::shared_ptr<streams::receive::Rx> MainRx() { return rx_; }
  std::shared_ptr<streams::receive::SubRx> Sub() { return subRx_; }
  // One buffer as the routing task handles it: header, extractor, distribution (tests, fuzzing).
  void Handle(const communication::Datagram& buffer);

 private:
  // Blocks gathered for one hand-off; kept across a restart, as the audio task keeps what it
  // has buffered.
  struct batch {
    size_t target = 1;  // samples that make it due (the spectrum's while the IQ stream runs)
    size_t most = 1;    // the samples it may gather
    IqBlock samples;
    bool full() const { return samples.size() >= target; }
    // The batch when due (added: the samples just added), leaving an empty one.
    std::optional<IqBlock> take(size_t added, bool due);
  };

  void process(const common::Context& ctx);
  void sizeBatches();

  std::shared_ptr<ChannelListener> listener_;
  udpCommands::CommandPtr cmd_;
  const uint8_t channel_;
  communication::QueuePtr input_;
  std::shared_ptr<extractors::Extractor> extractor_;
  batch audioBatch_;     // used by the routing task only
  batch spectrumBatch_;  // used by the routing task only
  std::shared_ptr<streams::receive::Rx> rx_;
  std::shared_ptr<streams::receive::SubRx> subRx_;
  DefaultChannelControl control_{*rx_, *subRx_};
  const bool runsListener_;

  std::mutex mu_;  // guards: cancel_, the tasks; held while they are joined; Start meets Stop
  std::optional<common::CancelFunc> cancel_;
  std::jthread listenerTask_;
  std::jthread processTask_;
};

template <typename... Options>
std::shared_ptr<DDC> NewDDC(std::shared_ptr<ChannelListener> listener,
                            udpCommands::StreamHeader header, uint8_t channel,
                            std::shared_ptr<extractors::Extractor> extractor,
                            std::shared_ptr<Rx> rx, std::shared_ptr<SubRx> subRx,
                            Options... options) {
  ddcOptions o;
  (options(o), ...);
  return std::make_shared<DDC>(std::move(listener), header, channel, std::move(extractor),
                               std::move(rx), std::move(subRx), o);
}

// The channels of a network radio, one per receiver on one listener and header: each with its
// own filters, gain controls (main, sub) and extractor; only receiver 0's Rx holds the switcher.
// Returns the channels and receiver 0's Rx (whose modem the transmitter shares).
std::pair<std::vector<std::shared_ptr<ReceiverStreams>>, std::shared_ptr<Rx>> UdpDDCs(
    std::shared_ptr<ChannelListener> listener, udpCommands::StreamHeader header, int count,
    double rateHz, std::shared_ptr<Switcher> switcher);

}  // namespace vesk::device::streams::receive
