#pragma once
// What the connection engine tells the watchdog about the session: whether the relay link is up
// and whether the remote user is present.

#include <string>

namespace vesk::client {

struct State {
  bool Websocket = false;
  bool Peer = false;

  friend bool operator==(const State&, const State&) = default;
};

std::string FormatValue(const State& state);

}  // namespace vesk::client
