#pragma once
// The websocket as the programs' links use it: a Connection of whole messages and a Dialer that
// opens one, so that a link's loop runs the same over the real socket and a test's. The one
// adapter over Socket is WebsocketDialer: it dials with its options plus the caller's header
// fields, and its connections keep their read deadline inside the socket (no task waits for
// it). A refused upgrade fails with the typed error BadHandshake, which carries the HTTP status.
// Thread-safe: all methods.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/websocket/client.hpp"

namespace common::websocket {

// Extra header fields of the upgrade request.
using Header = std::vector<std::pair<std::string, std::string>>;

class Connection {
 public:
  virtual ~Connection() = default;
  // Wakes every pending call, which then fails; later calls fail with ErrSocketClosed.
  // Idempotent.
  virtual void Close() = 0;
  // The next whole message.
  virtual Result<Message> NextReader() = 0;
  // Reads fail, and drop the link, once deadline (steady clock) passes, the one in flight too.
  virtual void SetReadDeadline(TimePoint deadline) = 0;
  // Waits until the message is written.
  virtual Status WriteMessage(FrameType type, std::string_view data) = 0;
  // Queues the message behind the writes in flight without waiting, for a timer's keep-alive;
  // see Socket::Send.
  virtual Status SendMessage(FrameType type, std::string data) = 0;
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  // ctx bounds and aborts the whole dial.
  virtual Result<std::shared_ptr<Connection>> Dial(const Context& ctx, const std::string& url,
                                                   const Header& header) = 0;
};

class WebsocketDialer : public Dialer {
 public:
  explicit WebsocketDialer(Options options = {}) : options_(std::move(options)) {}

  Result<std::shared_ptr<Connection>> Dial(const Context& ctx, const std::string& url,
                                           const Header& header) override;

 private:
  Options options_;
};

}  // namespace common::websocket
