#pragma once
// The stream listener: reads one UDP stream socket of a radio, hands a copy of every datagram
// to the subscribers of its stream command (and channel), and writes at most one answer or
// acknowledgement back per datagram.
// Threads: one Process task per listener, which runs the socket's receive loop as a second
// thread and reads its datagrams in place from a ring between the two; subscriptions change
// from any task and wait while a batch of datagrams is fanned out and answered (the lock is held
// for the whole handling, conditions and the answer's Bytes included, so those must not call
// back into the listener).

#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "vesk/internal/device/communication/listener.hpp"
#include "vesk/pkg/logs/logger.hpp"
#include "vesk/pkg/udpCommands/udpClient/udp_client.hpp"

namespace vesk::device::communication {

class DataListener final : public Listener {
 public:
  explicit DataListener(std::unique_ptr<udpCommands::udpClient::UdpClient> udp);
  ~DataListener() override;

  void Bind() override;
  void Close() override;
  void Process(const common::Context& ctx) override;
  void Receive(CommandPtr key, QueuePtr queue) override;
  void ReceiveChannel(CommandPtr key, uint8_t channel, QueuePtr queue);
  void ReceiveWithCondition(AnswerCondition condition, CommandPtr key, QueuePtr queue) override;
  void StopReceiving(CommandPtr key, const QueuePtr& queue) override;
  // Answers every datagram of key's command id through condition, replacing an earlier one.
  void Acknowledge(CommandPtr key, AnswerCondition condition);

  udpCommands::udpClient::UdpClient& Udp() { return *udp_; }
  // One datagram handled as Process handles each: fan-out and answer (tests and fuzzing).
  void Handle(std::span<const uint8_t> datagram);

 private:
  // Slots between the receive loop and Process: as many as a stream reader's queue holds
  // (1024), so that a full ring handed on after a stall fits a reader's queue that was empty.
  // What is more waits in the socket's buffer; a smaller ring also keeps fewer cache lines hot.
  static constexpr size_t kRingSlots = 1024;

  // An answer waiting for the end of its batch: its bytes in answerBytes_.
  struct Answer {
    size_t offset;
    size_t size;
    bool ack;  // an acknowledgement (logged apart when it cannot be sent)
  };

  void handleLocked(std::span<const uint8_t> datagram);
  // Whether a subscriber's queue is more than half full.
  bool readerBehindLocked() const;
  void queueAnswer(std::span<const uint8_t> bytes, bool ack);
  // Sends the queued answers in order with as few system calls as the socket allows.
  void flushAnswers();

  std::unique_ptr<udpCommands::udpClient::UdpClient> udp_;
  // guards: subs_, acks_, the answers; the Process task and the subscribers (receivers,
  // transmitter and bandscope, which subscribe at their start and leave at their stop) meet
  // here; held for the whole handling of a batch
  std::mutex mu_;
  std::vector<Pair> subs_;
  std::map<uint16_t, AnswerCondition> acks_;
  std::vector<Answer> answers_;
  std::vector<uint8_t> answerBytes_;
  std::vector<std::span<const uint8_t>> answerViews_;
};

}  // namespace vesk::device::communication
