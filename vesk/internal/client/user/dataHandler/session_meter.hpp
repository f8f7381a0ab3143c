#pragma once
// The peer link's measurements as the command handlers reach them: the pong command hands its
// echoed timestamp on, and p2p_stats_subscribe turns the periodic statistics event on or off.
// Implemented by the connection engine (which passes both on to the peer link) and by the peer
// link itself. Implementations are thread-safe.

#include <cstdint>

namespace vesk::client::user::dataHandler {

class SessionMeter {
 public:
  virtual ~SessionMeter() = default;
  // unixMs: the peer ping's timestamp, milliseconds since 1970, echoed by the user.
  virtual void ObservePong(int64_t unixMs) = 0;
  virtual void SubscribeStats(bool on) = 0;
};

}  // namespace vesk::client::user::dataHandler
