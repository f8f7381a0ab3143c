#pragma once
// WaitDialer: one WebRTC answer per Connect. The user's application always offers and opens the
// data channel; the dialer reads the offer and the user's ICE candidates from the relay, answers
// with a new peer connection over the start file's ICE servers, sends its own candidates back
// and returns the Conn once the channel is announced. The offer must come within 2 s of the start
// of Connect, the channel within 5 s of the answer, the 5 s starting again when ICE reports
// connected before a channel is open (both waits are configurable so tests run fast).
// Only the signalling is kept from the relay: the dialer's subscription sorts every relay
// message as it comes (on the relay reader's task, through the queue's send listener), keeps the
// offers and candidates (at most kSignalBytes of them, so a user
// who floods the relay costs no memory here) and drops the rest at once. An offer may come
// before the cloud's start_p2p, so what arrives between attempts waits for the next one; what
// is left when an attempt ends belongs to that attempt and is dropped, so a stale offer never
// reaches the next one.
// Threads: no task of its own: the sorting runs on the task that fills the subscription, one
// message after the other; Connect runs on the caller's task; the peer connection's callbacks run
// on its event task. One Connect at a time.

#include <chrono>
#include <memory>
#include <optional>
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
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::webRTC {

inline const common::Error ErrNoIceServers{"no ICE servers"};
inline const common::Error ErrSignalClosed{"signal channel closed"};

inline constexpr size_t kReceivedSize = 1024;
// The signalling kept for an attempt, counted in the bytes of the relay messages.
inline constexpr size_t kSignalBytes = 4 << 20;

// The relay as the dialer uses it: every relay message that may be an envelope is offered to every
// subscribed queue, and WriteMessage sends one message to the relay (serialised by the relay
// client).
class SignalChannel {
 public:
  using Queue = client::RelayQueue;
  virtual ~SignalChannel() = default;
  // Refuses only an absent queue.
  virtual common::Status Receive(std::shared_ptr<Queue> queue) = 0;
  virtual void StopReceiving(const std::shared_ptr<Queue>& queue) = 0;
  virtual common::Status WriteMessage(std::string_view bytes) = 0;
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
  // queue of relay messages, which stays subscribed for the dialer's life and sorts each message
  // as it comes.
  WaitDialer(SignalChannel& channel, const std::vector<IceServer>& servers, Config config);
  // The same over a channel it keeps alive (the relay client, for start-up).
  WaitDialer(std::shared_ptr<SignalChannel> channel, const std::vector<IceServer>& servers,
             Config config);
  ~WaitDialer() override;
  WaitDialer(const WaitDialer&) = delete;
  WaitDialer& operator=(const WaitDialer&) = delete;

  // One answering attempt. The caller owns the returned Conn and closes it.
  common::Result<std::shared_ptr<Conn>> ConnectPeer(const common::Context& ctx);
  // The same for the engine, which sees the Conn as a user Connection and its session meter.
  common::Result<client::connection::PeerLink> Connect(const common::Context& ctx) override;

  // A decoded signalling message.
  struct Record {
    std::string event;  // "sdp" or "ice-candidate"
    Sdp sdp;
    Ice ice;
    size_t bytes = 0;  // of the relay message, counted against kSignalBytes
  };
  // One relay message as the dialer sorts it: the offer or candidate it carries; none for a
  // message longer than any signalling, of another event, or whose record does not decode
  // (logged at DEBUG); an error for one that is no envelope.
  static common::Result<std::optional<Record>> DecodeSignal(std::string_view message);

 private:
  struct attempt;
  // The records waiting for an attempt and their bytes, counted under the queue's lock.
  class signalStore {
   public:
    explicit signalStore(size_t capacity) : records_(capacity) {}
    bool empty() const { return records_.empty(); }
    size_t size() const { return records_.size(); }
    size_t bytes() const { return bytes_; }
    void push(Record rec) {
      bytes_ += rec.bytes;
      records_.push(std::move(rec));
    }
    Record pop() {
      Record rec = records_.pop();
      bytes_ -= rec.bytes;
      return rec;
    }

   private:
    common::FifoStore<Record> records_;
    size_t bytes_ = 0;
  };
  class signalQueue final : public common::Chan<Record, signalStore> {
   public:
    using common::Chan<Record, signalStore>::Chan;
    // False when full or closed, or when the record would take the bytes waiting past
    // kSignalBytes; the record is then dropped.
    bool TrySendWithin(Record rec) {
      return tryPlace([&](signalStore& records, size_t capacity) {
        if (records.size() >= capacity || records.bytes() + rec.bytes > kSignalBytes) return false;
        records.push(std::move(rec));
        return true;
      });
    }
  };

  // Sorts what waits in received_: the signalling records out to signals_, the rest dropped.
  void handleMessages();
  void dropSignals();
  common::Result<Sdp> waitSdpCommand(const common::Context& ctx);
  common::Result<std::shared_ptr<Conn>> StartP2PConnection(const common::Context& ctx,
                                                           const Sdp& offer);

  std::shared_ptr<SignalChannel> owned_;  // set when the dialer keeps its channel alive
  SignalChannel& channel_;
  const Config config_;
  // The ICE servers, the loopback choice and the joiner.
  PeerConnection::Config pcConfig_;
  std::shared_ptr<SignalChannel::Queue> received_;
  signalQueue signals_{kReceivedSize};
  // The event threads of connections that ended on their own thread; joined with the dialer.
  std::shared_ptr<common::Joiner> joiner_ = std::make_shared<common::Joiner>();
  common::WakeListener::Listening sorting_;  // last: ends before the members it uses go
};

[[nodiscard]] std::shared_ptr<WaitDialer> NewWaitDialer(SignalChannel& channel,
                                                        const std::vector<IceServer>& servers,
                                                        WaitDialer::Config config = {});
// Over the relay client, as start-up builds it.
[[nodiscard]] std::shared_ptr<WaitDialer> NewWaitDialer(std::shared_ptr<client::CloudClient> cloud,
                                                        const std::vector<IceServer>& servers,
                                                        WaitDialer::Config config = {});

}  // namespace vesk::webRTC
