#pragma once
// What a session needs of the radio drivers and of the user session, in the order work uses
// them: the driver selection builds the device; the user session makes the log streamer, the
// rotator client and the command receiver around it. Both are supplied by the layers that own
// them; Core only fixes the order and the lifetimes.

#include <functional>
#include <memory>

#include "common/chan.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "vesk/internal/client/types.hpp"
#include "vesk/internal/core/logs.hpp"
#include "vesk/internal/device/drivers/fault.hpp"
#include "vesk/internal/flag/args.hpp"
#include "vesk/pkg/cloudCommands/inter_command.hpp"
#include "vesk/pkg/logs/buffer.hpp"

namespace vesk::core {

class ConnectionEngine;

using FileArgs = flag::FileArgs;
using DeviceInfo = flag::DeviceInfo;
using Restrictions = flag::Restrictions;

// The queue of user commands: the command receiver fills it, the session runner empties it.
constexpr size_t kTaskQueueSize = 128;
using TaskQueue = common::Chan<std::shared_ptr<cloudCommands::Task>>;

// The chosen driver with its stream storage and session runner.
struct DeviceSet {
  std::function<void(const common::Context&)> startDevice;  // the session runner's Start
  std::function<void()> resetAudioFormats;  // every receiver's and the transmitter's defaults
  std::function<void()> close;              // the driver's close; empty when it has none
  // Ends the run with the driver's fatal device error; none when the driver reports none.
  std::shared_ptr<device::drivers::DeviceFault> fault;
  std::shared_ptr<void> roles;  // the driver in its roles and the storage, for the user session
};

// The log streamer, rotator client and command receiver of one run.
class UserSession {
 public:
  virtual ~UserSession() = default;
  // Stops log streaming, drops unsent lines and puts the level back to INFO.
  virtual void DisconnectLogs() = 0;
  // The command receiver's loop; returns when ctx ends.
  virtual void Receive(const common::Context& ctx) = 0;
};

struct SessionBuilders {
  std::function<common::Result<DeviceSet>(const common::Context&, client::Connection&, TaskQueue&,
                                          const DeviceInfo&)>
      buildDevice;
  std::function<std::unique_ptr<UserSession>(const DeviceSet&, logs::Buffer&, LogLevels&,
                                             client::Connection&, ConnectionEngine&,
                                             const Restrictions&, TaskQueue&)>
      newUserSession;
};

}  // namespace vesk::core
