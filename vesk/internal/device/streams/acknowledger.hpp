#pragma once
// Acknowledgement of a UDP radio's receive-stream packets: one answer per group of packets,
// the group growing with the sample rate (2^rate code) and with the number of receive channels.
// The acknowledger only decides; the stream listener calls its condition for every packet of the
// receive command and writes the answer (the received header, CountPackage divided by the group
// size, and 1200 zero bytes) back on the same socket.
// Threads: the setters from any task; decide (and the condition) from one task at a time, the
// listener's, which owns the counters and takes the setters' values from their inbox before each
// datagram. ListenReceivers starts the listener's receive loop as a task that the
// returned acknowledger owns; destroying the acknowledger ends and joins it.

#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <utility>

#include "common/context.hpp"
#include "vesk/internal/device/communication/data_listener.hpp"
#include "vesk/internal/device/communication/listener.hpp"
#include "vesk/pkg/udpCommands/stream_header.hpp"

namespace vesk::device::streams {

using communication::AnswerCondition;
using udpCommands::CommandPtr;

// The narrow view of a stream listener that acknowledging needs.
class ackListener {
 public:
  virtual ~ackListener() = default;
  virtual void Acknowledge(CommandPtr key, AnswerCondition condition) = 0;
  // Runs until ctx ends.
  virtual void Process(const common::Context& ctx) = 0;
};

// The ackListener of a UDP stream listener.
std::shared_ptr<ackListener> AckListenerOf(std::shared_ptr<communication::DataListener> listener);

class RxAcknowledger {
 public:
  // A group of 2^code x channels packets is acknowledged once; the code of a rate in neither
  // rate table is taken as 0 (see SetSampleRate).
  RxAcknowledger(udpCommands::StreamHeader header, double sampleRateHz);
  ~RxAcknowledger();
  RxAcknowledger(const RxAcknowledger&) = delete;
  RxAcknowledger& operator=(const RxAcknowledger&) = delete;

  // decide as an answer condition. It shares the counters, not the acknowledger, so a listener
  // that keeps it after the acknowledger is gone keeps no task alive.
  AnswerCondition Condition() const;
  // The answer for one received datagram (at least 10 bytes; a shorter one gets none) and
  // whether to send it: true each time the packet's group number changes.
  std::pair<CommandPtr, bool> decide(std::span<const uint8_t> datagram);

  // Stored unchanged; a rate in neither rate table is logged once here and then acknowledged
  // every `channels` packets, so the listener keeps running.
  void SetSampleRate(double hz);
  // Stores max(n, 1).
  void SetChannels(int n);

 private:
  struct counts;
  friend std::shared_ptr<RxAcknowledger> ListenReceivers(const common::Context&,
                                                         std::shared_ptr<ackListener>, double,
                                                         udpCommands::StreamHeader);

  std::shared_ptr<counts> counts_;
  // Owned by ListenReceivers' task: the listener it runs, the cancel of its context, the task.
  std::shared_ptr<ackListener> listener_;
  common::CancelFunc cancel_;
  std::jthread task_;
};

// header is the template of the answers; channels 1, every counter 0.
std::shared_ptr<RxAcknowledger> NewRxAcknowledger(udpCommands::StreamHeader header,
                                                  double sampleRateHz);

// Makes the acknowledger, registers its condition on the listener for the header's CmdId and
// starts the listener's Process as a task under a child of ctx. For the UDP radios this is the
// call that starts the receive listener's loop.
std::shared_ptr<RxAcknowledger> ListenReceivers(const common::Context& ctx,
                                                std::shared_ptr<ackListener> listener,
                                                double sampleRateHz,
                                                udpCommands::StreamHeader header);
std::shared_ptr<RxAcknowledger> ListenReceivers(
    const common::Context& ctx, std::shared_ptr<communication::DataListener> listener,
    double sampleRateHz, udpCommands::StreamHeader header);

// The answer condition that never answers (the bandscope's).
std::pair<CommandPtr, bool> neverAck(std::span<const uint8_t> datagram);

}  // namespace vesk::device::streams
