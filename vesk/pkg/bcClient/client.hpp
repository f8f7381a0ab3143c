#pragma once
// The relay client that the rest of vesk holds: one relay link (ClientImpl) whose incoming
// messages are fanned out to every subscribed queue. The same bytes go to every subscriber and
// none may change them; a subscriber whose queue is full loses that message (a rate-limited
// line tells of it), so a slow subscriber never holds up the others or the link.
// Tasks: the connection loop, started by StartConnect and joined by Close. The fan-out needs no
// task: the link's read queue calls it on the loop's thread as each message comes, and every
// offer to a subscriber is a TrySend, so it never waits. After Close nothing is fanned out.
// Thread-safe: all public methods.

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "vesk/internal/client/cloud_client.hpp"
#include "vesk/pkg/bcClient/client_impl.hpp"
#include "vesk/pkg/bcClient/ws_connection.hpp"
#include "vesk/pkg/bcClient/ws_dialer.hpp"

namespace vesk::bcClient {

inline const common::Error ErrChannelIsNil{"channel is nil"};

class BroadcastClient final : public client::CloudClient,
                              public std::enable_shared_from_this<BroadcastClient> {
 public:
  BroadcastClient(std::shared_ptr<Dialer> dialer, std::string url, Timings timings);
  ~BroadcastClient() override;
  BroadcastClient(const BroadcastClient&) = delete;
  BroadcastClient& operator=(const BroadcastClient&) = delete;

  // Starts the connection loop and the fan-out, both bound to ctx; the first dial comes one
  // dial interval later. Call again only after the previous ctx has ended.
  void StartConnect(const common::Context& ctx) override;
  // A control subscription: offered only the messages that may be envelopes
  // (cloudCommands::MayBeEnvelope); a user's binary frames reach the views alone.
  common::Status Receive(std::shared_ptr<client::RelayQueue> queue) override;
  void StopReceiving(const std::shared_ptr<client::RelayQueue>& queue) override;
  // A user Connection view's subscription. Offered every message, before the control
  // subscribers are; once it is three quarters full each message's setting is read
  // (cloudCommands::StateSetting), so that a full view keeps the newest command of each setting in
  // place of an older one.
  void ReceiveView(std::shared_ptr<ViewQueue> queue);
  void StopReceivingView(const std::shared_ptr<ViewQueue>& queue);
  common::Status WriteMessage(std::string_view data) override;
  common::Feed<bool>& StateChannel() override;
  // Ends every loop; no dial follows. Always succeeds.
  common::Status Close();
  // A new WsConnection view with its own 1024-place subscription.
  std::shared_ptr<client::Connection> Connection() override;

 private:
  // Offers every message waiting in the link's read queue to each subscriber.
  void fanOut();

  std::shared_ptr<ClientImpl> currentState_;
  std::vector<std::shared_ptr<client::RelayQueue>> receivingChannels_;
  std::vector<std::shared_ptr<ViewQueue>> views_;
  common::Context stopChan_;
  common::CancelFunc stop_;
  std::mutex mu_;  // guards: receivingChannels_, views_, loopTask_; held while a message is
  // offered to all, never while the loop is joined. The fan-out on the loop's thread, the
  // subscribers and the owner's StartConnect and Close meet here.

  std::jthread loopTask_;
  // Ends before the members fanOut uses go; the read queue outlives it in currentState_.
  common::WakeListener::Listening fanOut_;
};

std::shared_ptr<BroadcastClient> NewBroadCastClient(std::shared_ptr<Dialer> dialer, std::string url,
                                                    Timings timings = {});

}  // namespace vesk::bcClient
