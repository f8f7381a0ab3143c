#pragma once
// Hands the frames a radio sends on its command socket of its own accord (sensor reports,
// button changes) to the tasks subscribed to their command id. The session sender feeds it
// every received frame that is neither a ping nor an awaited answer. It has no socket and no
// loop of its own.
// Thread-safety: all operations; Dispatch runs on the feeding task and never waits.

#include <mutex>
#include <vector>

#include "vesk/internal/device/communication/listener.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::communication {

class EventListener final : public Listener {
 public:
  void Bind() override {}
  void Close() override {}
  void Process(const common::Context&) override {}
  void Receive(CommandPtr key, QueuePtr queue) override;
  // The condition is not used: events are never answered here.
  void ReceiveWithCondition(AnswerCondition condition, CommandPtr key, QueuePtr queue) override;
  void StopReceiving(CommandPtr key, const QueuePtr& queue) override;
  // Offers a copy of frame to every subscriber of the command id at bytes 2-3.
  void Dispatch(std::span<const uint8_t> frame);

 private:
  // guards: subs_; the session's receive task (Dispatch) and the subscribers, which subscribe
  // once the session link runs, meet here
  std::mutex mu_;
  std::vector<Pair> subs_;
};

}  // namespace vesk::device::communication
