/*
 * Hands a copy of each incoming frame to the queues subscribed to its command id, with one lock
 * over the list for subscribing, leaving and dispatching.
 */
#include "vesk/internal/device/communication/event_listener.hpp"

#include "common/little_endian.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::communication {

void EventListener::Receive(CommandPtr key, QueuePtr queue) {
  std::lock_guard lock(mu_);
  subs_.push_back(Pair{std::move(key), nullptr, std::move(queue), 0});
}

void EventListener::ReceiveWithCondition(AnswerCondition, CommandPtr key, QueuePtr queue) {
  Receive(std::move(key), std::move(queue));
}

void EventListener::StopReceiving(CommandPtr, const QueuePtr& queue) {
  std::lock_guard lock(mu_);
  std::erase_if(subs_, [&](const Pair& p) { return p.input == queue; });
}

void EventListener::Dispatch(std::span<const uint8_t> frame) {
  // The id is the little-endian pair at offsets 2 and 3: bytes 00 1F there give 0x1F00. A shorter
  // frame has none and is ignored.
  if (frame.size() < 4) return;
  const uint16_t cmdId = common::LoadLittleEndian<uint16_t>(frame, 2);
  std::lock_guard lock(mu_);
  for (const Pair& p : subs_) {
    if (p.answer->Header().CmdID() != cmdId) continue;
    // TrySend does not wait, so a full queue loses its copy without holding up the others or the
    // lock.
    if (!p.input->TrySend(Datagram(frame.begin(), frame.end()))) {
      logs::Warnf("EventListener:Dispatch:subscriber of cmd %d is full, frame dropped", cmdId);
    }
  }
}

}  // namespace vesk::device::communication
