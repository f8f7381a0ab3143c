#pragma once
// The payload of the cloud's switch_transport order: the transport to select, "ws" (the relay)
// or "p2p" (the peer data channel). Decoded by the connection engine.

#include <string>
#include <tuple>

#include "common/json/json.hpp"

namespace vesk::client::user::dataHandler {

struct SwitchTransport {
  std::string transport;

  static constexpr auto JsonFields() {
    return std::tuple(common::json::Field("transport", &SwitchTransport::transport));
  }
};

}  // namespace vesk::client::user::dataHandler
