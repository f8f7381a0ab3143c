#pragma once
// Fans the service's own events out to every listener of the local event stream. Each
// subscriber has a queue of 8 events; a subscriber that falls behind loses the event (a debug
// line says so) and never holds up the publisher.
// Thread-safe: all methods; the unsubscribe functions may be called from any task, also after
// the broadcaster is gone.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include "common/chan.hpp"
#include "common/json/json.hpp"

namespace kindrel::service::events {

inline constexpr size_t kSubscriberQueueSize = 8;
inline constexpr std::string_view kDeviceBlocked = "device-blocked";

struct Event {
  std::string event;
  common::json::Raw data;  // unset: the key is left out

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("event", &Event::event),
                      Field("data", &Event::data, common::json::OmitEmpty));
  }
};

struct DeviceData {
  std::string serial;

  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("serial", &DeviceData::serial));
  }
};

using Queue = common::Chan<Event>;
// Removes the subscription and closes its queue on the first call; later calls do nothing.
using Unsubscribe = std::function<void()>;

class Broadcaster {
 public:
  Broadcaster();

  std::pair<std::shared_ptr<Queue>, Unsubscribe> Subscribe();
  // Offers the event to every subscriber without waiting.
  void Publish(const Event& event);
  // Publishes "device-blocked" with {"serial": serial}.
  void NotifyBanned(const std::string& serial);
  size_t Subscribers() const;
  // Calls fn after every subscription and every end of one, on the thread that made it, while
  // the listening lives; one listener at a time. fn must not call the broadcaster or wait.
  [[nodiscard]] common::WakeListener::Listening OnSubscribersChange(std::function<void()> fn);

 private:
  struct Shared {
    std::mutex mu;  // guards: subs, next; held while offering, so no closed queue is offered to;
                    // the publishers, the subscribers and their unsubscribing meet there
    std::map<uint64_t, std::shared_ptr<Queue>> subs;
    uint64_t next = 0;
    common::WakeListener changed;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace kindrel::service::events
