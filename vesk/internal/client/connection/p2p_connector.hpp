#pragma once
// The peer dialer as the connection engine calls it: one answering attempt per call. The
// WebRTC answerer implements it; the engine owns and closes the connection it returns, and passes
// the pongs and the statistics subscription on to that connection's session meter.

#include <memory>

#include "common/context.hpp"
#include "common/error.hpp"
#include "vesk/internal/client/types.hpp"
#include "vesk/internal/client/user/dataHandler/session_meter.hpp"

namespace vesk::client::connection {

// One peer link: the user Connection and its measurements, usually one object seen twice.
struct PeerLink {
  std::shared_ptr<Connection> conn;
  std::shared_ptr<client::user::dataHandler::SessionMeter> meter;
};

class P2PConnector {
 public:
  virtual ~P2PConnector() = default;
  // Waits for the remote offer, answers it and waits for the data channel. ctx is canceled as
  // soon as Connect returns. Thread-safe for one call at a time.
  virtual common::Result<PeerLink> Connect(const common::Context& ctx) = 0;
};

}  // namespace vesk::client::connection
