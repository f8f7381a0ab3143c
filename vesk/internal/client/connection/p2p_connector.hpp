#pragma once
// The peer dialer as the connection engine calls it: one answering attempt per call. The
// WebRTC answerer implements it; the engine owns and closes the connection it returns.

#include <memory>

#include "common/context.hpp"
#include "common/error.hpp"
#include "vesk/internal/client/types.hpp"

namespace vesk::client::connection {

class P2PConnector {
 public:
  virtual ~P2PConnector() = default;
  // Waits for the remote offer, answers it and waits for the data channel. ctx is canceled as
  // soon as Connect returns. Thread-safe for one call at a time.
  [[nodiscard]] virtual common::Result<std::shared_ptr<Connection>> Connect(
      const common::Context& ctx) = 0;
};

}  // namespace vesk::client::connection
