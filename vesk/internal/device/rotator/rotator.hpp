#pragma once
// Bridges the user and an antenna rotator's own websocket server: on the user's request it opens
// a link to the URL the user gives, forwards each message of the server to the user as
// "new_rotator_message", sends the user's messages to the server as text, keeps the link alive
// with pings, and tells the user "rotator_closed" when a dial fails or a link ends. The events go
// through the session's outbox. A server's message never holds the read task: a full outbox
// drops it (counted there, and logged). "rotator_closed" is the rotator's state: the ending
// link's read task waits for its write.
// A link is given up when no pong arrived for pongWait (data messages do not count); after that,
// a server close or a drop, the rotator is idle again.
// Threads: owned by one task, the session's command runner, which runs the user's commands one
// at a time and is joined before the session (and so the rotator) goes: the public methods and
// the destructor are that task's, so a Connect (which dials for at most the handshake time-out)
// ends before the next write starts, and no lock is needed between them. Each link has a read
// task; the pings run on the websocket client's I/O thread; what they share with the owner is
// the link's own. After Disconnect or the destructor returns, no event of the closed link
// reaches the user.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/websocket/client.hpp"
#include "vesk/internal/device/outbox/outbox.hpp"

namespace vesk::device::rotator {

inline const common::Error ErrNotConnected{"rotator not connected"};

struct Config {
  common::Duration handshakeTimeout = std::chrono::seconds(10);
  // Each message to the server must be written within this time, or the link fails.
  common::Duration writeWait = std::chrono::seconds(10);
  // The link ends when no pong came for this long (from the first read, then from each pong).
  common::Duration pongWait = std::chrono::seconds(5);
  // Below pongWait, so a pong can arrive before the deadline.
  common::Duration pingPeriod = std::chrono::milliseconds(4500);
  // Bytes of one message from the server; a larger one ends the link.
  size_t readLimit = common::websocket::kDefaultReadLimit;
};

class Rotator {
 public:
  // outbox: where the events for the user go; it must outlive the rotator.
  explicit Rotator(device::outbox::Outbox* outbox, Config config = {});
  // Closes any link and waits for its task.
  ~Rotator();
  Rotator(const Rotator&) = delete;
  Rotator& operator=(const Rotator&) = delete;

  // Ends any open link (the user hears its "rotator_closed"), then dials url. A dial that fails
  // sends "rotator_closed" with the error's text and returns "connection error <url>: <error>".
  // The dial does not watch ctx; the link lives until ctx ends (its pings are then no longer
  // answered, and it ends within pongWait), Disconnect, a new Connect or its own failure.
  common::Status Connect(const common::Context& ctx, std::string_view url);
  // Closes the link, if any, and waits for its read task (which tells the user
  // "rotator_closed"). No link: no error.
  common::Status Disconnect();
  // Sends bytes to the server as one text message; ErrNotConnected without a link.
  common::Status WriteMessage(std::string_view bytes);
  bool IsConnected() const;
  // Messages read from the server so far over the link; 0 without one.
  uint64_t Received() const;

 private:
  class Link;

  device::outbox::Outbox* outbox_;
  Config config_;
  std::unique_ptr<Link> ws_;  // the owner's: written and read by the command runner only
};

}  // namespace vesk::device::rotator
