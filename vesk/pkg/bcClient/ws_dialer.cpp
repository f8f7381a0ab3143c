/*
 * Overrides three timing fields of the common websocket options; the others keep their defaults.
 */
#include "vesk/pkg/bcClient/ws_dialer.hpp"

namespace vesk::bcClient {

common::websocket::Options RelayDialOptions() {
  common::websocket::Options o;
  o.writeTimeout = kWriteTimeout;
  o.pingInterval = kPingInterval;
  o.pongTimeout = kPongTimeout;
  return o;
}

}  // namespace vesk::bcClient
