#pragma once
// The cloud link as the coordinator sees it: outgoing messages wrapped in the envelope, incoming
// ones decoded into their records on the link's read loop and queued (64 places; a full queue
// holds the reading of the link until there is room, so a burst is slowed down and nothing is
// lost). The raw text of a received message is never logged: a start command carries a sharing
// token and ICE server passwords.
// Threads: none of its own; the Websocket's tasks. All public methods are thread-safe.

#include <cstddef>
#include <memory>
#include <string>

#include "common/chan.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "kindrel/internal/client/cloud/commands/commands.hpp"
#include "kindrel/internal/client/cloud/websocket.hpp"

namespace kindrel::client::cloud {

inline constexpr size_t kReceivedQueueSize = 64;
inline const common::Error ErrClientClosed{"client has been closed"};

class Communicator {
 public:
  virtual ~Communicator() = default;
  // Starts the reconnect loop.
  virtual void StartConnect(const common::Context& ctx) = 0;
  // Writes one message; a failure (no connection included) loses it with a debug line.
  virtual void WriteMessage(const commands::Transmitted& message) = 0;
  virtual common::Chan<commands::Incoming>& Received() = 0;
  virtual common::Feed<LinkState>& StateChannel() = 0;
};

class Client final : public Communicator {
 public:
  explicit Client(std::unique_ptr<Websocket> websocket);
  // Closes the Websocket, which joins its tasks.
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void StartConnect(const common::Context& ctx) override;
  void WriteMessage(const commands::Transmitted& message) override;
  common::Chan<commands::Incoming>& Received() override { return received_; }
  common::Feed<LinkState>& StateChannel() override { return websocket_->StateChan(); }
  // ErrClientClosed when already closed.
  common::Status Close();

  // Decodes one raw message and queues what the coordinator acts on (exposed for the fuzz entry);
  // waits for room until the client closes.
  void Handle(std::string_view text);

 private:
  void handle(std::string_view text, const common::Context& ctx);

  std::unique_ptr<Websocket> websocket_;
  common::Chan<commands::Incoming> received_{kReceivedQueueSize};
  common::Context stop_;
  common::CancelFunc stopCancel_;
};

}  // namespace kindrel::client::cloud
