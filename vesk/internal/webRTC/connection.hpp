#pragma once
// Conn: the peer-to-peer transport of the user link, one answering peer connection and the data
// channel the user's application opened, seen as a user Connection so the engine can switch the
// link between the relay and the peer. While a channel is open it pings the user once a second,
// samples the link statistics once a second and, when the user subscribed, sends them as
// p2p_stats through the session's outbox (the newest record takes the place of an older one
// still waiting); pongs give the application round-trip time.
// Threads: channel events arrive on the peer connection's event task and cross to the one reader
// through the 64-place msgChan. The ping and the statistics of the latest open channel are two
// tickers on the clock that post their work to the peer connection's event task, where the
// channel's callbacks run: no task of their own, and none of it runs after Close. The session
// meter's pongs and subscription are posted there too, so the statistics own what they read.
// All public methods are thread-safe.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/chan.hpp"
#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "vesk/internal/client/interrupt.hpp"
#include "vesk/internal/client/types.hpp"
#include "vesk/internal/client/user/dataHandler/session_meter.hpp"
#include "vesk/internal/device/outbox/outbox.hpp"
#include "vesk/internal/webRTC/peer_connection.hpp"
#include "vesk/internal/webRTC/stats.hpp"

namespace vesk::webRTC {

// The end of input that NextReader returns once the Conn is closed.
inline const common::Error ErrEOF{"EOF"};

inline constexpr size_t kMsgChanSize = 64;
inline constexpr int64_t kMaxPongAgeMs = 60000;

class Conn final : public client::Connection, public client::user::dataHandler::SessionMeter {
 public:
  struct Config {
    common::Duration pingInterval = std::chrono::seconds(1);
    common::Duration statsInterval = std::chrono::seconds(1);
    common::Clock* clock = &common::SystemClock();
    // Where the statistics go, as the session's other messages for the user do; none: they
    // are written on this channel (a Conn of its own, in tests).
    device::outbox::Outbox* outbox = nullptr;
    // Unix time in milliseconds, for pings and pongs.
    std::function<int64_t()> nowUnixMs = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  };

  // pc may be null (a Conn over nothing, for tests of the queue and the meter); it is set later
  // with SetPeerConnection when the signalling creates the Conn before the connection exists.
  explicit Conn(std::unique_ptr<PeerConnection> pc, Config config);
  Conn();
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // client::Connection. Close runs once and never fails. NextReader gives type 0 messages: the
  // channel's text or binary flag is not kept.
  common::Status Close() override;
  void Interrupt() override;
  common::Result<client::Message> NextReader() override;
  // Before the channel is open: ErrChannelNotOpen. A type other than 1 or 2: "invalid message
  // type %d".
  common::Status WriteMessage(client::MessageType type, std::string_view data) override;

  // Session meter: a pong with the ping's Unix-ms timestamp; statistics to the user on or off.
  void ObservePong(int64_t timestampMs) override;
  void SubscribeStats(bool on) override;

  // Called by the signalling when a channel opens: messages go to msgChan, the ping and the
  // statistics start on it once the peer connection is set. A later channel replaces the
  // earlier one, its ping and its statistics.
  // alsoOnError runs first on a channel error (the signalling's own log line).
  void SetDataChannel(std::shared_ptr<DataChannel> channel,
                      std::function<void(const common::Error&)> alsoOnError = {});
  // ICE connection states from the signalling's callback: logged when unknown, otherwise kept.
  void OnIceConnectionState(IceConnectionState state);
  void SetPeerConnection(std::unique_ptr<PeerConnection> pc);
  PeerConnection* Peer() const;

  bool HasDataChannel() const;
  // Waits until a channel has opened, at most limit; true when one has.
  [[nodiscard]] bool AwaitDataChannel(common::Duration limit) const;
  // For tests: the message a data channel delivered, through the same path.
  void deliver(std::string bytes);
  // For tests: one statistics record as the statistics task makes it.
  SessionStats reportOnce(statsSampler& sampler, common::TimePoint t);

 private:
  struct pongSample {
    int64_t rttMs = 0;
    int64_t atMs = 0;
  };
  class channelSource;
  struct channelStats;

  // On the peer connection's event task: one ping to the user.
  void ping();
  // Runs fn on the peer connection's event task; nothing without a peer connection.
  void post(std::function<void()> fn);
  // Runs fn on the peer connection's event task, or at once under mu_ while there is none.
  void onEventTask(std::function<void()> fn);
  std::shared_ptr<DataChannel> channel() const;

  const Config config_;
  std::unique_ptr<PeerConnection> pc_;  // set once, before any channel; closed by Close
  common::Chan<std::string> msgChan_{kMsgChanSize};
  common::Context closeCtx_;  // ends when Close runs: the tasks and any waiting reader stop
  common::CancelFunc closeCancel_;
  std::once_flag closeOnce_;
  client::Interrupter interrupt_;
  // The meter's state, owned by the event task (see onEventTask).
  std::optional<pongSample> lastPong_;
  bool statsSubscribed_ = false;
  mutable std::mutex mu_;  // guards: pc_ after construction, dc_, pingTicker_, statsTicker_; the
  // signalling sets them, the engine's calls, the tickers and the writer's sends read them
  mutable std::condition_variable channelSet_;
  std::shared_ptr<DataChannel> dc_;
  // Destroyed outside mu_: destroying one waits for its running tick, which takes mu_.
  std::unique_ptr<common::Ticker> pingTicker_;
  std::unique_ptr<common::Ticker> statsTicker_;
};

}  // namespace vesk::webRTC
