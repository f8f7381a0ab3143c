#include "vesk/internal/core/core.hpp"

#include <string_view>
#include <thread>
#include <variant>

#include "common/defer.hpp"
#include "common/format.hpp"
#include "common/json/json.hpp"
#include "vesk/internal/client/user/dataHandler/data_handler.hpp"
#include "vesk/internal/device/streams/receive/audio_encoder.hpp"
#include "vesk/internal/device/streams/switcher.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::core {
namespace {

// Everything the watchdog waits for arrives in one inbox. A timer's expiry carries the arming
// it belongs to, so an expiry that was already queued when its timer was stopped or re-armed
// is recognised as stale and ignored.
struct RelayExpired {
  uint64_t arming;
};
struct PeerExpired {
  uint64_t arming;
};
struct ShutdownOrdered {};
struct DeviceFailed {};
// The engine published a state; the watchdog takes the newest from the engine's feed.
struct StatePublished {};
using WatchEvent =
    std::variant<RelayExpired, PeerExpired, ShutdownOrdered, DeviceFailed, StatePublished>;

// Why the run ends, for the user: the radio's fault in its own words.
constexpr std::string_view kDeviceErrorEvent = "device_error";
struct deviceError {
  std::string error;
  static constexpr auto JsonFields() {
    return std::tuple(common::json::Field("error", &deviceError::error));
  }
};

// Room enough that a timer's expiry, which never waits, is not lost behind queued wake-ups.
constexpr size_t kInboxSize = 1024;

// A timer whose expiry posts into the inbox. Each arming is a fresh timer that carries its own
// number, so an expiry queued before a stop or a re-arm is recognised as stale. Used by the
// watchdog's task alone: the expiry only posts the number it was armed with.
template <typename Expired>
class InboxTimer {
 public:
  InboxTimer(common::Clock& clock, common::Chan<WatchEvent>& inbox)
      : clock_(clock), inbox_(inbox) {}

  void Arm(common::Duration d) {
    uint64_t arming = ++arming_;
    timer_ = clock_.AfterFunc(d, [this, arming] { inbox_.TrySend(Expired{arming}); });
  }
  void Stop() {
    ++arming_;
    if (timer_) timer_->Stop();
  }
  bool Current(uint64_t arming) const { return arming == arming_; }

 private:
  common::Clock& clock_;
  common::Chan<WatchEvent>& inbox_;
  uint64_t arming_ = 0;
  std::unique_ptr<common::Timer> timer_;
};

}  // namespace

Core::Core(ConnectionEngine& engine, logs::Buffer& buffer, LogLevels& levels,
           SessionBuilders builders, Timeouts timeouts, common::Clock& clock)
    : engine_(engine),
      buffer_(buffer),
      levels_(levels),
      builders_(std::move(builders)),
      timeouts_(timeouts),
      clock_(clock) {}

std::unique_ptr<Core> newCore(ConnectionEngine& engine, logs::Buffer& buffer, LogLevels& levels,
                              SessionBuilders builders, Timeouts timeouts, common::Clock& clock) {
  return std::make_unique<Core>(engine, buffer, levels, std::move(builders), timeouts, clock);
}

common::Status Core::Start(const common::Context& ctx, const FileArgs& args) {
  if (auto started = engine_.Start(ctx); !started) {
    return common::Fail(common::Errorf("start engine: %w", started.error()));
  }
  logs::Debugf("Core:Start:restrictions %v", args.restrictions);
  if (auto worked = work(ctx, args.restrictions, args.device); !worked) {
    return common::Fail(common::Errorf("work: %w", worked.error()));
  }
  return {};
}

common::Status Core::work(const common::Context& ctx, const Restrictions& restrictions,
                          const DeviceInfo& device) {
  TaskQueue tasks(kTaskQueueSize);
  client::Connection& conn = engine_.Connection();
  device::outbox::Outbox& outbox = engine_.Outbox();
  auto built = builders_.buildDevice(ctx, conn, outbox, tasks, device);
  if (!built) return common::Fail(common::Errorf("build device: %w", built.error()));
  deviceSet set = std::move(*built);
  common::Defer closeDevice([&set] { set.closeDevice(); });

  if (!builders_.newUserSession) common::Fatal("Core:work:no user session");
  std::unique_ptr<UserSession> session =
      builders_.newUserSession(set, buffer_, levels_, conn, outbox, engine_, restrictions, tasks);
  peerLeftHook = [&] {
    // A user who went away cannot unkey the radio any more.
    client::user::dataHandler::unkeyTransmitter(*set.streams);
    session->DisconnectLogs();
    device::streams::receive::ResetAudioFormats(*set.streams);
  };
  // The streams may have run steadily since an earlier user: the meters would tell this one
  // nothing until the signal moves.
  peerArrivedHook = [&] { client::user::dataHandler::reportLevels(*set.streams); };

  // The receiver's and the runner's tasks end with the session, however the watchdog returns.
  auto [sessionCtx, endSession] = common::WithCancel(ctx);
  std::jthread receiver([&, c = sessionCtx] { session->Receive(c); });
  set.device->Start(sessionCtx);
  common::Status result = watch(ctx, set.fault.get());
  // Before the tasks that write to the user link are joined: a write that a relay which stopped
  // reading holds up ends only when the link closes.
  engine_.Stop();
  // Before the driver closes, while its command link still runs. The audio that carries a
  // switch may have ended with ctx (a signal), so the radio is unkeyed at once.
  if (auto* sw = set.streams->RxTx()) sw->Unkey();
  endSession();
  // The receiver may wait in the user link's read, which only an interrupt wakes: a watchdog
  // that ended the run leaves the link open.
  conn.Interrupt();
  receiver.join();
  // The runner is joined while the session its commands use still stands, and before the driver
  // closes.
  set.device.reset();
  peerLeftHook = nullptr;
  peerArrivedHook = nullptr;
  if (auto fault = set.fault ? set.fault->Err() : std::nullopt; fault && result) {
    return common::Fail(common::Errorf("device: %w", *fault));
  }
  return result;
}

void Core::endWithDeviceError(const common::Error& err) {
  // A relay that stopped reading holds the session's writer; the engine's stop then frees it.
  struct boundedWrite {
    device::outbox::Outbox& outbox;
    common::Context limit;
    common::Status WriteMessage(client::MessageType type, std::string_view data) {
      return outbox.Write(limit, type, data);
    }
  };
  auto [limit, endLimit] =
      common::WithTimeout(common::Context::Background(), timeouts_.deviceErrorWrite, clock_);
  boundedWrite out{engine_.Outbox(), limit};
  if (auto st =
          client::user::dataHandler::sendEvent(out, kDeviceErrorEvent, deviceError{err.Message()});
      !st) {
    logs::Errorf("Core:endWithDeviceError:%v", st.error());
  }
  endLimit();
  engine_.Stop();
}

common::Status Core::watch(const common::Context& ctx, const device::drivers::DeviceFault* fault) {
  common::Chan<WatchEvent> inbox(kInboxSize);
  // Every source posts into the inbox while the watch runs; watchCtx ends them all on the way
  // out, before the timers and the inbox go away.
  auto [watchCtx, endWatch] = common::WithCancel(ctx);
  InboxTimer<RelayExpired> relayTimer(clock_, inbox);
  InboxTimer<PeerExpired> peerTimer(clock_, inbox);
  relayTimer.Arm(timeouts_.relay);
  common::Context shutdown = engine_.ShutdownChan();
  auto onShutdown = shutdown.OnDone([&inbox] { inbox.TrySend(ShutdownOrdered{}); });
  const common::Context failed = fault ? fault->Done() : common::Context();
  auto onFailed = failed.OnDone([&inbox] { inbox.TrySend(DeviceFailed{}); });
  common::Feed<client::State>& states = engine_.States();
  auto onState = states.OnPublish([&inbox] { inbox.TrySend(StatePublished{}); });
  common::Defer ending([&] {
    endWatch();
    onState.Release();
    relayTimer.Stop();
    peerTimer.Stop();
  });

  client::State last;
  bool peerSeen = false;
  common::Duration peerTimeout = timeouts_.firstPeer;
  for (;;) {
    // The shutdown signal is a flag as well as a wake-up, so a wake-up dropped by a full inbox
    // is still seen after the next event.
    if (shutdown.Done()) {
      logs::Infof("Core:watch:vesk down received");
      engine_.Stop();
      return {};
    }
    if (failed.Done()) {
      endWithDeviceError(*fault->Err());
      return {};
    }
    // The feed is read before the inbox, so a state whose wake-up a full inbox dropped is
    // still taken, and a state comes before a timer's expiry that it makes stale.
    std::optional<client::State> published = states.TryRecv();
    std::optional<WatchEvent> event;
    if (!published) {
      auto next = inbox.Recv(watchCtx);
      if (!next) {
        engine_.Stop();
        return {};
      }
      event = std::move(*next);
    }
    if (event && (std::holds_alternative<ShutdownOrdered>(*event) ||
                  std::holds_alternative<DeviceFailed>(*event) ||
                  std::holds_alternative<StatePublished>(*event))) {
      continue;
    }
    if (auto* expired = event ? std::get_if<PeerExpired>(&*event) : nullptr) {
      if (!peerTimer.Current(expired->arming)) continue;
      if (peerSeen) {
        return common::Fail(common::WrapWith(
            common::Sprintf("core: timed out waiting for peer connection: the client left and "
                            "did not return in %v",
                            peerTimeout),
            ErrClientLeft));
      }
      return common::Fail(
          common::Errorf("core: timed out waiting for peer connection: cloud is connected, but no "
                         "peer-connected, echo or pong came in %v",
                         peerTimeout));
    }
    if (auto* expired = event ? std::get_if<RelayExpired>(&*event) : nullptr) {
      if (!relayTimer.Current(expired->arming)) continue;
      return common::Fail(common::Errorf(
          "core: websocket connection timeout: no connection to cloud in %v", timeouts_.relay));
    }
    const client::State& state = *published;
    if (state == last) continue;
    if (last.Peer && !state.Peer && peerLeftHook) peerLeftHook();
    if (!last.Peer && state.Peer && peerArrivedHook) peerArrivedHook();
    if (!state.Websocket) {
      peerTimer.Stop();
      relayTimer.Arm(timeouts_.relay);
      peerSeen = false;
    } else if (state.Peer) {
      relayTimer.Stop();
      peerTimer.Stop();
      peerSeen = true;
    } else {
      relayTimer.Stop();
      peerTimeout = peerSeen ? timeouts_.peerReturn : timeouts_.firstPeer;
      peerTimer.Arm(peerTimeout);
    }
    // Once the timers are set, so that the line tells a reader the state is wholly taken.
    logs::Debugf("Core:watch:state websocket %v, peer %v", state.Websocket, state.Peer);
    last = state;
  }
}

}  // namespace vesk::core
