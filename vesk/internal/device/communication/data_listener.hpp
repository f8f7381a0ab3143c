#pragma once
// The stream listener: reads one UDP stream socket of a radio, hands a copy of every datagram
// to the subscribers of its stream command (and channel), and writes at most one answer or
// acknowledgement back per datagram.
// Threads: one Process task per listener; subscriptions change from any task and wait while a
// datagram is fanned out and answered (the lock is held for the whole handling, conditions and
// the answer's Bytes included, so those must not call back into the listener).

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "vesk/internal/device/communication/listener.hpp"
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
  void Handle(const Datagram& datagram);

 private:
  std::unique_ptr<udpCommands::udpClient::UdpClient> udp_;
  std::mutex mu_;  // guards: subs_, acks_; held for the whole handling of one datagram
  std::vector<Pair> subs_;
  std::map<uint16_t, AnswerCondition> acks_;
};

}  // namespace vesk::device::communication
