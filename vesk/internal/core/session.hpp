#pragma once
// What a session needs of the radio drivers and of the user session, in the order work uses
// them: the driver selection builds the device (the driver in its roles, its stream storage and
// the session runner around them); the user session makes the log streamer, the rotator client
// and the command receiver over it. Both are supplied by the layers that own them; Core only
// fixes the order and the lifetimes.

#include <functional>
#include <memory>

#include "common/chan.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "vesk/internal/client/types.hpp"
#include "vesk/internal/client/user/dataHandler/driver.hpp"
#include "vesk/internal/core/logs.hpp"
#include "vesk/internal/device/device.hpp"
#include "vesk/internal/device/drivers/fault.hpp"
#include "vesk/internal/device/outbox/outbox.hpp"
#include "vesk/internal/flag/args.hpp"
#include "vesk/pkg/cloudCommands/inter_command.hpp"
#include "vesk/pkg/logs/buffer.hpp"

namespace vesk::core {

class ConnectionEngine;

using FileArgs = flag::FileArgs;
using DeviceInfo = flag::DeviceInfo;
using Restrictions = flag::Restrictions;
using cloudCommands::kTaskQueueSize;
using cloudCommands::TaskQueue;

// The chosen driver in every role its model plays (the same object in each; an absent role
// stays empty), its stream storage, its close and the session runner over them.
struct deviceSet {
  std::shared_ptr<device::Device> device;
  std::shared_ptr<device::streams::Storage> streams;
  std::shared_ptr<client::user::dataHandler::Driver> driver;
  std::shared_ptr<client::user::dataHandler::TunerDriver> tunerDriver;
  std::shared_ptr<client::user::dataHandler::CWDriver> cw;
  std::shared_ptr<client::user::dataHandler::Thermostat> thermostat;
  std::shared_ptr<client::user::dataHandler::Tuner> tuner;
  std::function<void()> close;  // empty for the models without a close
  // Ends the run with the driver's fatal device error; none when the driver reports none.
  std::shared_ptr<device::drivers::DeviceFault> fault;

  void closeDevice() const;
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
  std::function<common::Result<deviceSet>(const common::Context&, client::Connection&,
                                          device::outbox::Outbox&, TaskQueue&, const DeviceInfo&)>
      buildDevice;
  std::function<std::unique_ptr<UserSession>(const deviceSet&, logs::Buffer&, LogLevels&,
                                             client::Connection&, device::outbox::Outbox&,
                                             ConnectionEngine&, const Restrictions&, TaskQueue&)>
      newUserSession;
};

}  // namespace vesk::core
