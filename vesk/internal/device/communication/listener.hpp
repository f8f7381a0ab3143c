#pragma once
// What the streams, sensors and buttons subscribe to: a source of radio datagrams keyed by the
// command id of a stream command, delivering a copy of each matching datagram to the
// subscriber's own queue without waiting. The stream listener, the event listener and the FTDI
// stream listener implement it; the senders implement Sender.
// Thread-safety: every implementation's operations may be called from any task.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/chan.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "vesk/pkg/udpCommands/cmd.hpp"

namespace vesk::device::communication {

using Datagram = std::vector<uint8_t>;
// A subscriber's queue: the subscriber makes and owns it; a listener only offers to it.
using Queue = common::Chan<Datagram>;
using QueuePtr = std::shared_ptr<Queue>;
using udpCommands::CommandPtr;

// Given a received datagram (header included): the command to send back and whether to send it.
using AnswerCondition = std::function<std::pair<CommandPtr, bool>(std::span<const uint8_t>)>;

class Listener {
 public:
  virtual ~Listener() = default;
  virtual void Bind() = 0;
  virtual void Close() = 0;
  // Runs until ctx ends.
  virtual void Process(const common::Context& ctx) = 0;
  virtual void Receive(CommandPtr key, QueuePtr queue) = 0;
  virtual void ReceiveWithCondition(AnswerCondition condition, CommandPtr key, QueuePtr queue) = 0;
  // Removes every subscription of queue, whatever its key.
  virtual void StopReceiving(CommandPtr key, const QueuePtr& queue) = 0;
};

class Sender {
 public:
  virtual ~Sender() = default;
  virtual void Close() = 0;
  virtual common::Status Connect() = 0;
  virtual void Process(const common::Context& ctx) = 0;
  // Queues a whole device frame without waiting; a full queue drops it with a WARN line.
  virtual void SendCommand(Datagram frame) = 0;
  // Sends a frame and returns the radio's reply, or none on a time-out.
  virtual std::optional<Datagram> SendCommandWithAnswer(Datagram frame) = 0;
};

// One subscription.
struct Pair {
  CommandPtr answer;  // the key: its header's CmdId selects; its bytes are the default answer
  AnswerCondition condition;
  QueuePtr input;
  int channel = -1;  // -1 any channel, else the channel byte the datagram must carry
};

// A transport's receive loop on a task of its own, for the reader of the loop's queue. A loop that
// has seen its context end may still wait for room in a full queue (it never drops), so the reader
// makes room until the loop has left and only then joins it.
class ReceiveTask {
 public:
  explicit ReceiveTask(std::function<void()> receive);
  // Takes what the loop queues, until it has returned, and joins it.
  void DrainAndJoin(Queue& queue);

 private:
  common::Context left_;  // ends when the loop has returned
  std::jthread task_;
};

// "[1 2 3]": a datagram in log lines.
std::string ByteList(std::span<const uint8_t> bytes);

}  // namespace vesk::device::communication
