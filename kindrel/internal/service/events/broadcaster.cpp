/*
 * Keeps a map of subscriber queues and offers each published event to all of them under one lock.
 * The state sits in a shared block that every unsubscribe function also holds, so it outlives the
 * broadcaster if need be. Change notices go out after the lock is released, so the listener does
 * not run under it.
 */
#include "kindrel/internal/service/events/broadcaster.hpp"

#include "kindrel/logs/logger.hpp"

namespace kindrel::service::events {

Broadcaster::Broadcaster() : shared_(std::make_shared<Shared>()) {}

std::pair<std::shared_ptr<Queue>, Unsubscribe> Broadcaster::Subscribe() {
  auto queue = std::make_shared<Queue>(kSubscriberQueueSize);
  uint64_t id;
  {
    std::lock_guard lock(shared_->mu);
    id = shared_->next++;
    shared_->subs.emplace(id, queue);
  }
  shared_->changed.Notify();
  // Ids are never reused, so a later call finds its subscription gone and does nothing.
  Unsubscribe unsubscribe = [shared = shared_, id] {
    {
      // Finding, closing and erasing share one lock, so of two simultaneous calls one ends the
      // subscription and the other returns without a notice.
      std::lock_guard lock(shared->mu);
      auto it = shared->subs.find(id);
      if (it == shared->subs.end()) return;
      it->second->Close();
      shared->subs.erase(it);
    }
    shared->changed.Notify();
  };
  return {std::move(queue), std::move(unsubscribe)};
}

void Broadcaster::Publish(const Event& event) {
  std::lock_guard lock(shared_->mu);
  for (const auto& [id, queue] : shared_->subs) {
    if (!queue->TrySend(event)) {
      logs::Debugf("Broadcaster: subscriber(%v) is too slow, event(%v) dropped", id, event.event);
    }
  }
}

void Broadcaster::NotifyBanned(const std::string& serial) {
  // If encoding fails, the event still goes out, without its data key.
  auto data = common::json::Encode(DeviceData{serial});
  Publish(
      Event{std::string(kDeviceBlocked), data ? common::json::Raw(*data) : common::json::Raw()});
}

size_t Broadcaster::Subscribers() const {
  std::lock_guard lock(shared_->mu);
  return shared_->subs.size();
}

common::WakeListener::Listening Broadcaster::OnSubscribersChange(std::function<void()> fn) {
  return shared_->changed.Listen(std::move(fn));
}

}  // namespace kindrel::service::events
