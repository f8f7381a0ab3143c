#pragma once
// The connection engine's view of the relay client: control events and signalling arrive as
// relay messages, fanned out to every subscribed queue; the link state is a feed where the
// latest value wins. Relay messages are shared, read-only bytes: the fan-out hands the same
// buffer to every subscriber.

#include <memory>
#include <string>

#include "common/chan.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "vesk/internal/client/types.hpp"

namespace vesk::client {

using RelayMessage = std::shared_ptr<const std::string>;
// A subscriber's queue; the fan-out offers without waiting and a full queue loses the message.
using RelayQueue = common::Chan<RelayMessage>;

// Implementations say their thread-safety.
class CloudClient {
 public:
  virtual ~CloudClient() = default;

  // A new user Connection view of the relay (its own subscription).
  virtual std::shared_ptr<client::Connection> Connection() = 0;
  // Subscribes queue to the relay messages that may be envelopes; an error for no queue.
  virtual common::Status Receive(std::shared_ptr<RelayQueue> queue) = 0;
  // Starts the link, bound to ctx.
  virtual void StartConnect(const common::Context& ctx) = 0;
  // The link state: true after a dial, false after the link ended.
  virtual common::Feed<bool>& StateChannel() = 0;
  virtual void StopReceiving(const std::shared_ptr<RelayQueue>& queue) = 0;
  // Sends one message to the relay.
  virtual common::Status WriteMessage(std::string_view data) = 0;
};

}  // namespace vesk::client
