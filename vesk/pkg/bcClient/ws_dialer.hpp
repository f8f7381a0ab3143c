#pragma once
// The relay's raw websocket and the dialer that opens it. WebsocketDialerAdapter dials with the
// platform defaults: a 45 s handshake limit, the proxy of the environment, no subprotocol and no
// compression, TLS verified against the system's CA store, a 16 MiB limit on one message (a
// longer one is dropped on its own). A relay that stops reading must not hold the link "up"
// for ever: a write that takes longer than kWriteTimeout, or a websocket ping that no pong
// answers within kPongTimeout, drops the link, whose reader then ends, so the link counts as
// down and is dialled again.
// Thread-safe: all methods.

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/websocket/client.hpp"

namespace vesk::bcClient {

using FrameType = common::websocket::FrameType;

inline constexpr auto kWriteTimeout = std::chrono::seconds(10);  // one message on the wire
inline constexpr auto kPingInterval = std::chrono::seconds(2);   // websocket pings while up
inline constexpr auto kPongTimeout = std::chrono::seconds(4);    // from a ping to its pong

// The platform defaults with the deadlines above.
common::websocket::Options RelayDialOptions();
using Header = std::vector<std::pair<std::string, std::string>>;

// The raw websocket (not the user Connection): whole messages with their frame type.
class Connection {
 public:
  virtual ~Connection() = default;
  // Wakes a pending NextReader, which then fails.
  [[nodiscard]] virtual common::Status Close() = 0;
  [[nodiscard]] virtual common::Result<common::websocket::Message> NextReader() = 0;
  [[nodiscard]] virtual common::Status WriteMessage(FrameType type, std::string_view data) = 0;
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  // ctx aborts a dial in flight.
  [[nodiscard]] virtual common::Result<std::shared_ptr<Connection>> Dial(const common::Context& ctx,
                                                                         const std::string& url,
                                                                         const Header& header) = 0;
};

class WebsocketDialerAdapter final : public Dialer {
 public:
  // RelayDialOptions; options replace them (tests shorten the handshake limit or the
  // deadlines, or trust a test CA).
  WebsocketDialerAdapter() : options_(RelayDialOptions()) {}
  explicit WebsocketDialerAdapter(common::websocket::Options options)
      : options_(std::move(options)) {}

  [[nodiscard]] common::Result<std::shared_ptr<Connection>> Dial(const common::Context& ctx,
                                                                 const std::string& url,
                                                                 const Header& header) override;

 private:
  common::websocket::Options options_;
};

}  // namespace vesk::bcClient
