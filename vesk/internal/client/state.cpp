/*
 * Renders the session state as its two flags in braces, Websocket before Peer.
 */
#include "vesk/internal/client/state.hpp"

#include "common/format.hpp"

namespace vesk::client {

std::string FormatValue(const State& state) {
  return common::Sprintf("{%v %v}", state.Websocket, state.Peer);
}

}  // namespace vesk::client
