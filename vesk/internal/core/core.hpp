#pragma once
// One radio session: the engine's start, the device and the user session around it, and the
// watchdog that ends the run when the relay or the remote user stays away too long.
// Owned by start-up and run on its task; the watchdog runs on that same task.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/chan.hpp"
#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "vesk/internal/client/state.hpp"
#include "vesk/internal/client/types.hpp"
#include "vesk/internal/client/user/dataHandler/session_meter.hpp"
#include "vesk/internal/core/logs.hpp"
#include "vesk/internal/core/session.hpp"
#include "vesk/internal/device/outbox/outbox.hpp"
#include "vesk/pkg/logs/buffer.hpp"

namespace vesk::core {

using namespace std::chrono_literals;

// How Core sees the connection engine; the user session sees it as its session meter.
class ConnectionEngine : public client::user::dataHandler::SessionMeter {
 public:
  virtual client::Connection& Connection() = 0;
  // Where every message for the user but the stream frames waits for the session's writer.
  virtual device::outbox::Outbox& Outbox() = 0;
  // Ends once, when the cloud orders the shutdown ("vesk_down").
  virtual common::Context ShutdownChan() = 0;
  virtual common::Status Start(const common::Context& ctx) = 0;
  // One slot, the newest State wins.
  virtual common::Feed<client::State>& States() = 0;
  // Ends the user link and the transports under it, the relay link included, so that no write
  // to them is left waiting. Idempotent.
  virtual void Stop() = 0;
};

// The end of a session whose user left and did not come back in time: the usual end of a run,
// though it still ends the process with exit code 1.
inline const common::Error ErrClientLeft{"the client left"};

struct Timeouts {
  common::Duration relay = 8s;       // without the relay link
  common::Duration firstPeer = 20s;  // relay up, no user seen yet
  common::Duration peerReturn = 8s;  // relay up, the user came and left
  // The device error's write to the user, before the link closes under it.
  common::Duration deviceErrorWrite = 2s;
};

class Core {
 public:
  Core(ConnectionEngine& engine, logs::Buffer& buffer, LogLevels& levels, SessionBuilders builders,
       Timeouts timeouts = {}, common::Clock& clock = common::SystemClock());

  // Starts the engine, then runs the session until the watchdog returns.
  common::Status Start(const common::Context& ctx, const FileArgs& args);

  common::Status work(const common::Context& ctx, const Restrictions& restrictions,
                      const DeviceInfo& device);
  // Ends with the first of: ctx, the cloud's shutdown order, a watchdog time-out, the fault's
  // report. A fault is written to the user, for at most the deviceErrorWrite time-out, before the
  // engine stops.
  common::Status watch(const common::Context& ctx,
                       const device::drivers::DeviceFault* fault = nullptr);

  // Run when the remote user goes away and when one comes; set by work.
  std::function<void()> peerLeftHook;
  std::function<void()> peerArrivedHook;

 private:
  ConnectionEngine& engine_;
  logs::Buffer& buffer_;
  LogLevels& levels_;
  void endWithDeviceError(const common::Error& err);

  SessionBuilders builders_;
  Timeouts timeouts_;
  common::Clock& clock_;
};

std::unique_ptr<Core> newCore(ConnectionEngine& engine, logs::Buffer& buffer, LogLevels& levels,
                              SessionBuilders builders, Timeouts timeouts = {},
                              common::Clock& clock = common::SystemClock());

}  // namespace vesk::core
