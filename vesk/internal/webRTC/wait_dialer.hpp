#pragma once
// WaitDialer: one WebRTC answer per Connect. The user's application always offers and opens the
// data channel; the dialer reads the offer and the user's ICE candidates from the relay, answers
// with a new peer connection over the start file's ICE servers, sends its own candidates back
// and returns the Conn once the channel is announced. The offer must come within 2 s of the start
// of Connect, the channel within 5 s of the answer, the 5 s starting again when ICE reports
// connected before a channel is open (both waits are configurable so tests run fast).
// Threads: Connect runs on the caller's task with one helper task that decodes relay messages
// (joined before Connect returns); the peer connection's callbacks run on its event task. One
// Connect at a time.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/chan.hpp"
#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "vesk/internal/client/cloud_client.hpp"
#include "vesk/internal/client/connection/p2p_connector.hpp"
#include "vesk/internal/webRTC/connection.hpp"
#include "vesk/internal/webRTC/ice.hpp"
#include "vesk/internal/webRTC/peer_connection.hpp"
#include "vesk/internal/webRTC/sdp.hpp"

namespace vesk::webRTC {

inline const common::Error ErrNoIceServers{"no ICE servers"};
inline const common::Error ErrSignalClosed{"signal channel closed"};

inline constexpr size_t kReceivedSize = 1024;
inline constexpr size_t kDecodedSize = 10;

// The relay as the dialer uses it: every relay message is offered to every subscribed queue, and
// WriteMessage sends one message to the relay (serialised by the relay client).
class SignalChannel {
 public:
  using Queue = client::RelayQueue;
  virtual ~SignalChannel() = default;
  // Refuses only an absent queue.
  [[nodiscard]] virtual common::Status Receive(std::shared_ptr<Queue> queue) = 0;
  virtual void StopReceiving(const std::shared_ptr<Queue>& queue) = 0;
  [[nodiscard]] virtual common::Status WriteMessage(std::string_view bytes) = 0;
};

// The relay client seen as the dialer's signal channel.
class CloudSignalChannel final : public SignalChannel {
 public:
  explicit CloudSignalChannel(std::shared_ptr<client::CloudClient> cloud)
      : cloud_(std::move(cloud)) {}
  common::Status Receive(std::shared_ptr<Queue> queue) override {
    return cloud_->Receive(std::move(queue));
  }
  void StopReceiving(const std::shared_ptr<Queue>& queue) override { cloud_->StopReceiving(queue); }
  common::Status WriteMessage(std::string_view bytes) override {
    return cloud_->WriteMessage(bytes);
  }

 private:
  std::shared_ptr<client::CloudClient> cloud_;
};

// One ICE server of the start arguments.
struct IceServer {
  std::string host;
  int32_t port = 0;
  std::string username;
  std::string password;
  std::string type;  // "STUN", "TURN", ...
};

// The URL "<type in lower case>:<host>:<port>" with the credentials of a password kind.
IceServerConfig IceServerEntry(const IceServer& server);

class WaitDialer final : public client::connection::P2PConnector {
 public:
  struct Config {
    common::Duration offerWait = std::chrono::seconds(2);
    common::Duration channelWait = std::chrono::seconds(5);
    common::Clock* clock = &common::SystemClock();
    // For tests, which run over loopback only (see PeerConnection::Config).
    bool allowLoopback = false;
    bool loopbackOnly = false;
    Conn::Config conn;
  };

  // Builds the ICE server entries (each logged, credentials never) and subscribes the 1024-place
  // queue of relay messages, which stays subscribed for the dialer's life.
  WaitDialer(SignalChannel& channel, const std::vector<IceServer>& servers, Config config);
  // The same over a channel it keeps alive (the relay client, for start-up).
  WaitDialer(std::shared_ptr<SignalChannel> channel, const std::vector<IceServer>& servers,
             Config config);
  ~WaitDialer() override;
  WaitDialer(const WaitDialer&) = delete;
  WaitDialer& operator=(const WaitDialer&) = delete;

  // One answering attempt. The caller owns the returned Conn and closes it.
  [[nodiscard]] common::Result<std::shared_ptr<Conn>> ConnectPeer(const common::Context& ctx);
  // The same for the engine, which sees the Conn as a user Connection.
  [[nodiscard]] common::Result<std::shared_ptr<client::Connection>> Connect(
      const common::Context& ctx) override;

  // A decoded signalling message.
  struct Record {
    std::string event;  // "sdp" or "ice-candidate"
    Sdp sdp;
    Ice ice;
  };

 private:
  struct attempt;

  void handleMessages(const common::Context& ctx, common::Chan<Record>& out);
  [[nodiscard]] common::Result<Sdp> waitSdpCommand(const common::Context& ctx,
                                                   common::Chan<Record>& out);
  [[nodiscard]] common::Result<std::shared_ptr<Conn>> StartP2PConnection(const common::Context& ctx,
                                                                         const Sdp& offer,
                                                                         common::Chan<Record>& out);

  std::shared_ptr<SignalChannel> owned_;  // set when the dialer keeps its channel alive
  SignalChannel& channel_;
  const Config config_;
  PeerConnection::Config pcConfig_;  // only the ICE servers and the loopback choice
  std::shared_ptr<SignalChannel::Queue> received_;
};

[[nodiscard]] std::shared_ptr<WaitDialer> NewWaitDialer(SignalChannel& channel,
                                                        const std::vector<IceServer>& servers,
                                                        WaitDialer::Config config = {});
// Over the relay client, as start-up builds it.
[[nodiscard]] std::shared_ptr<WaitDialer> NewWaitDialer(std::shared_ptr<client::CloudClient> cloud,
                                                        const std::vector<IceServer>& servers,
                                                        WaitDialer::Config config = {});

}  // namespace vesk::webRTC
