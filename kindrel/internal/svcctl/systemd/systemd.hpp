#pragma once
// The service-manager layer over systemd, the form a Linux user expects: the unit
// "<name>.service" driven over D-Bus (sd-bus). A unit systemd cannot find is the manager's
// "does not exist" (1060); access denied or interactive authorisation required is "access
// denied" (5); the unit's active state gives the state number, MainPID the process id, and the
// ExecStart arguments the parameters text that the port is found in. A queued job leaves the
// state unsettled, a unit waiting to be restarted after a failure counts as one whose start
// failed, the unit's TimeoutStartSec= and TimeoutStopSec= bound the waits, and its active and
// sub state, result and main process's end are the words a failure is reported in.
// The bus itself sits behind Bus, so the mapping is tested without a running systemd.
// Thread-safe: a Platform may be used from one task at a time; each call opens its own bus.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "kindrel/internal/svcctl/svcctl.hpp"

namespace kindrel::svcctl::systemd {

// The payload of a failed bus call: the D-Bus error name.
struct BusError {
  std::string name;  // "org.freedesktop.DBus.Error.AccessDenied"
};

struct Unit {
  std::string loadState;    // "loaded", "not-found", ...
  std::string activeState;  // "active", "activating", "deactivating", "inactive", "failed", ...
  std::string subState;     // "running", "start-pre", "auto-restart", "dead", "failed", ...
  uint32_t job = 0;         // the id of the start or stop job that runs or waits, 0 for none
  uint32_t mainPid = 0;
  std::vector<std::string> execStart;  // argv of the first ExecStart line
  std::string result;                  // "success", "exit-code", "signal", "timeout", ...
  int32_t execMainCode = 0;            // how the last main process ended: CLD_EXITED, ...
  int32_t execMainStatus = 0;          // its exit status or signal
  uint64_t timeoutStartUsec = 0;       // TimeoutStartSec= and TimeoutStopSec=, UINT64_MAX: none
  uint64_t timeoutStopUsec = 0;
};

class Bus {
 public:
  virtual ~Bus() = default;
  // Whether the bus can be reached at all.
  virtual common::Status Reach() = 0;
  virtual common::Result<Unit> LoadUnit(const std::string& unit) = 0;
  virtual common::Status StartUnit(const std::string& unit) = 0;
  virtual common::Status StopUnit(const std::string& unit) = 0;
};

// The system bus through sd-bus.
std::unique_ptr<Bus> SystemBus();

class Platform final : public svcctl::Platform {
 public:
  // bus: nullptr for the system bus.
  explicit Platform(std::shared_ptr<Bus> bus = nullptr);
  common::Result<std::unique_ptr<ManagerHandle>> Connect() override;
  common::Result<std::string> ReadParameters(const std::string& name) override;

 private:
  std::shared_ptr<Bus> bus_;
};

// The manager's error for a failed bus call: 5 for a denial, 1060 for a missing unit, the
// error as it is otherwise.
common::Error MapBusError(const common::Error& err);
// The manager's state number of a unit's active state.
uint32_t StateOf(const std::string& activeState);
// The unit's state as systemctl status shows it: "active (running)", "failed (Result:
// exit-code), main process code=exited, status=1", "activating (auto-restart) (Result: signal),
// main process code=killed, status=9/KILL".
std::string Words(const Unit& u);

}  // namespace kindrel::svcctl::systemd
