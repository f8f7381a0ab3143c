#pragma once
// The user Connection view of the relay: its own 1024-place subscription to the relay client,
// read as whole messages (always reported as text: the relay's frame type is not kept), and
// writes that leave through the relay link as binary frames. A flood that fills the subscription
// loses messages there, but never the newest of the user's commands on a state of the session
// (see BroadcastClient::ReceiveView). The engine makes one per switch to the relay and closes it
// when it switches away.
// Thread-safe: all methods.

#include <memory>

#include "common/error.hpp"
#include "common/setting_queue.hpp"
#include "vesk/internal/client/cloud_client.hpp"
#include "vesk/internal/client/interrupt.hpp"
#include "vesk/internal/client/types.hpp"

namespace vesk::bcClient {

class BroadcastClient;

inline constexpr size_t kViewQueueSize = 1024;
using ViewQueue = common::SettingQueue<client::RelayMessage>;
inline const common::Error ErrClosedPipe{"io: read/write on closed pipe"};

class WsConnection final : public client::Connection {
 public:
  explicit WsConnection(std::shared_ptr<BroadcastClient> client);

  // Unsubscribes and closes the queue; later reads fail with ErrClosedPipe once it is drained.
  common::Status Close() override;
  void Interrupt() override;
  common::Result<client::Message> NextReader() override;
  // The type is ignored: every message leaves as one binary frame.
  common::Status WriteMessage(client::MessageType type, std::string_view data) override;

 private:
  friend std::shared_ptr<WsConnection> NewWsConnection(std::shared_ptr<BroadcastClient>);

  std::shared_ptr<BroadcastClient> client_;
  std::shared_ptr<ViewQueue> receive_;
  client::Interrupter interrupt_;
};

// A fresh view, already subscribed.
std::shared_ptr<WsConnection> NewWsConnection(std::shared_ptr<BroadcastClient> client);

}  // namespace vesk::bcClient
