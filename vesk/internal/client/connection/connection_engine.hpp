#pragma once
// The user link of one session. The engine listens to the relay for the cloud's control events,
// keeps the session's State (relay up, remote user present) on a feed for the watchdog, sets up
// and tears down the peer connection on the cloud's orders, switches the one user Connection
// between the relay view ("ws") and the peer ("p2p"), and passes the cloud's shutdown order on.
// Tasks: the listener, which waits on one inbox where the relay's queue and link state post
// their wake-ups and the end of a peer attempt arrives, and handles them one at a time (the
// relay's messages in their order); and the one peer attempt at a time. Stop cancels and joins
// them all.
// Thread-safe: all public methods. The mutex is never held while a transport or the relay
// client is called.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "common/chan.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "vesk/internal/client/cloud_client.hpp"
#include "vesk/internal/client/connection/current_connection.hpp"
#include "vesk/internal/client/connection/p2p_connector.hpp"
#include "vesk/internal/client/state.hpp"
#include "vesk/internal/client/user/dataHandler/session_meter.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::client::connection {

inline constexpr size_t kReceivedQueueSize = 64;
// Only the first events of a run are logged: user commands over the relay count too.
inline constexpr int kEventsLogged = 64;
// The events of the relay and of the link's signalling, which the engine acts on; any other
// event is a user command.
inline constexpr std::array<std::string_view, 9> kLinkEvents{
    "echo",      "pong",     "peer-connected",   "peer-waiting", "peer-disconnected",
    "start_p2p", "stop_p2p", "switch_transport", "vesk_down"};

inline const common::Error ErrAlreadyStarted{"already started"};

class Engine final : public client::user::dataHandler::SessionMeter {
 public:
  // Use NewEngine.
  Engine(std::shared_ptr<CloudClient> remoteClient, std::shared_ptr<P2PConnector> connector);
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts the relay link (its first dial one dial interval later), selects the relay as the
  // user link and starts the listener. ErrAlreadyStarted while running.
  common::Status Start(const common::Context& ctx);
  // Ends the listener and the attempts, selects no transport and closes both. Idempotent.
  void Stop();

  // The one user Connection of the run, the same object every time.
  std::shared_ptr<client::Connection> Connection() { return connection_; }
  common::Feed<State>& States() { return states_; }
  // Ends once, on the cloud's "vesk_down".
  const common::Context& ShutdownChan() const { return shutdownChan_; }

  // Passed on to the peer connection when it offers them.
  void ObservePong(int64_t unixMs) override;
  void SubscribeStats(bool on) override;

 private:
  friend common::Result<std::unique_ptr<Engine>> NewEngine(std::shared_ptr<CloudClient>,
                                                           std::shared_ptr<P2PConnector>);

  // The end of a peer attempt, with what the connector handed back.
  struct AttemptDone {
    common::Result<PeerLink> peer;
  };
  // A relay message or link state came; the listener takes it from its queue or feed.
  struct RelayWoke {};
  using Event = std::variant<RelayWoke, AttemptDone>;

  void listenWebsocket(const common::Context& ctx);
  void handleCommand(const common::Context& ctx, const std::string& message);
  void setWebsocketState(bool up);
  void setPeerState(bool present);
  void publish(State state);
  void startAttempt(const common::Context& ctx);
  void endAttempt(AttemptDone done);
  void setP2PConn(PeerLink peer);
  void stopP2P();
  void switchTransport(const std::string& name);
  void selectWs();
  void selectP2P(std::shared_ptr<client::Connection> peer);
  static void closeConn(const std::shared_ptr<client::Connection>& conn, const char* caller);
  std::shared_ptr<client::user::dataHandler::SessionMeter> peerMeter();

  std::shared_ptr<CloudClient> remoteClient_;
  std::shared_ptr<P2PConnector> connector_;
  std::shared_ptr<RelayQueue> received_;
  common::Chan<Event> inbox_{kReceivedQueueSize};
  std::shared_ptr<currentConnection> connection_;
  common::Feed<State> states_;
  common::Context shutdownChan_;
  common::CancelFunc shutdown_;
  std::once_flag shutdownOnce_;

  // Touched by the listener only (and by Stop once the listener has ended).
  int eventsLogged_ = 0;
  State state_;
  bool connecting_ = false;
  std::jthread attempt_;

  std::mutex mu_;  // guards: cancelWs_, wsConn_, p2pConn_, current_, listener_; the listener,
  // the command runner's meter calls and the owner's Start and Stop meet here
  common::CancelFunc cancelWs_;
  std::shared_ptr<client::Connection> wsConn_;
  PeerLink p2pConn_;
  std::string current_;

  std::jthread listener_;  // joined outside mu_, which it takes
};

// Subscribes the engine's 64-place queue to the relay client.
common::Result<std::unique_ptr<Engine>> NewEngine(std::shared_ptr<CloudClient> remoteClient,
                                                  std::shared_ptr<P2PConnector> connector);

}  // namespace vesk::client::connection
