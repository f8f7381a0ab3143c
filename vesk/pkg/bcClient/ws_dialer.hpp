#pragma once
// The relay's dialer: the common websocket dialer with the platform defaults (a 45 s handshake
// limit, the proxy of the environment, no subprotocol and no compression, TLS verified against
// the system's CA store, a 16 MiB limit on one message: a longer one is dropped on its own). A
// relay that stops reading must not hold the link "up" for ever: a write that takes longer than
// kWriteTimeout, or a websocket ping that no pong answers within kPongTimeout, drops the link,
// whose reader then ends, so the link counts as down and is dialled again.
// Thread-safe: all methods.

#include <chrono>

#include "common/websocket/client.hpp"
#include "common/websocket/dialer.hpp"

namespace vesk::bcClient {

using FrameType = common::websocket::FrameType;
// The raw websocket (not the user Connection): whole messages with their frame type.
using Connection = common::websocket::Connection;
using Dialer = common::websocket::Dialer;
using Header = common::websocket::Header;

inline constexpr auto kWriteTimeout = std::chrono::seconds(10);  // one message on the wire
inline constexpr auto kPingInterval = std::chrono::seconds(2);   // websocket pings while up
inline constexpr auto kPongTimeout = std::chrono::seconds(4);    // from a ping to its pong

// The platform defaults with the deadlines above.
common::websocket::Options RelayDialOptions();

class WebsocketDialerAdapter final : public common::websocket::WebsocketDialer {
 public:
  // RelayDialOptions; options replace them (tests shorten the handshake limit or the
  // deadlines, or trust a test CA).
  WebsocketDialerAdapter() : WebsocketDialer(RelayDialOptions()) {}
  explicit WebsocketDialerAdapter(common::websocket::Options options)
      : WebsocketDialer(std::move(options)) {}
};

}  // namespace vesk::bcClient
