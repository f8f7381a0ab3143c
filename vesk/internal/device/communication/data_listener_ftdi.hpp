#pragma once
// The stream listener of the USB receiver: reads the FTDI device's byte stream in blocks of
// 8192 bytes (the USB transfer size), each expected to start at the sync bytes 55 55 55, and
// offers every block to the subscribers keyed on stream command 0 (the channel router and the
// transmitter); subscribers on any other command id get nothing, since the link carries only
// samples. A block that does not start at the sync is still delivered, logged, and followed by
// one read that skips to the device's next 512-byte boundary. An empty read (the read time-out
// passed with nothing) is no block: it is neither delivered nor taken for a lost sync. A
// subscriber whose queue is full loses the block, which is counted and logged (limited) with
// the count so far: the device does not wait for a slow reader either.
// Threads: one Process task reads the device at a time; subscriptions change from any task, and
// End from the driver's close. The lock guards the list and the count of running loops and is
// held while a block is offered, never while the device is read.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "vesk/internal/device/communication/listener.hpp"
#include "vesk/pkg/libftd/ftdi.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::communication {

inline constexpr int kFtdiBlockSize = 8192;    // bytes per read
inline constexpr int kFtdiResyncSpan = 512;    // bytes: the device's frame boundary
inline constexpr uint16_t kFtdiStreamCmd = 0;  // the only command id that receives blocks
// Pause after a failed read before the next one (see Process).
inline constexpr common::Duration kFtdiRetryPause = std::chrono::milliseconds(100);

class DataListenerFtdi final : public Listener {
 public:
  explicit DataListenerFtdi(std::shared_ptr<libftd::FtdiDevice> device,
                            common::Duration retryPause = kFtdiRetryPause);

  // The device is opened by the driver and stays open: nothing to bind or close.
  void Bind() override {}
  void Close() override {}
  // Reads and delivers blocks until ctx ends or End; a read in progress ends within the
  // device's read time-out. After End it returns at once.
  void Process(const common::Context& ctx) override;
  // Ends every Process and waits until none runs, so that the device can be closed with no
  // read in flight.
  void End();
  void Receive(CommandPtr key, QueuePtr queue) override;
  // The channel is not kept: the device has one stream.
  void ReceiveChannel(CommandPtr key, uint8_t channel, QueuePtr queue);
  // The condition is not kept: the link carries no answers.
  void ReceiveWithCondition(AnswerCondition condition, CommandPtr key, QueuePtr queue) override;
  // Removes every subscription of queue, whatever its key, so a restarted router that
  // subscribes again gets each block once.
  void StopReceiving(CommandPtr key, const QueuePtr& queue) override;
  // No effect: the link carries no acknowledgements.
  void Acknowledge(CommandPtr, AnswerCondition) {}

 private:
  void readUntil(const common::Context& ctx);
  void deliver(Datagram block);

  std::shared_ptr<libftd::FtdiDevice> device_;
  const common::Duration retryPause_;
  // guards: channels_, dropped_, running_; the Process task, the subscribers (the channel
  // router and the transmitter, at their start and stop) and End meet here
  std::mutex mu_;
  std::condition_variable stopped_;
  int running_ = 0;  // Process calls under way
  common::Context ending_;
  common::CancelFunc end_;
  std::vector<Pair> channels_;
  uint64_t dropped_ = 0;  // blocks a full subscriber queue lost
};

}  // namespace vesk::device::communication
