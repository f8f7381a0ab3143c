#pragma once
// Control of the installed service through the system's service manager: query, start, stop and
// restart with bounded waits, uniform error texts, and the web port found in the arguments the
// manager starts the service with. The manager itself sits behind Platform, a small layer shaped
// after the calls a service manager offers (connect, open a service with rights, query its state
// and process id, start it, send it the stop control, read its parameters text), with the
// manager's own result codes and state numbers below; a backend speaks to the real manager.
// Thread-safe: Manager is immutable; each call opens and closes its own handles.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"

namespace kindrel::svcctl {

// Result codes of the service manager.
inline constexpr uint32_t kErrAccessDenied = 5;
inline constexpr uint32_t kErrServiceAlreadyRunning = 1056;
inline constexpr uint32_t kErrServiceDoesNotExist = 1060;
inline constexpr uint32_t kErrCannotAcceptControl = 1061;
inline constexpr uint32_t kErrServiceNotActive = 1062;

// Its service states.
inline constexpr uint32_t kStateStopped = 1;
inline constexpr uint32_t kStateStartPending = 2;
inline constexpr uint32_t kStateStopPending = 3;
inline constexpr uint32_t kStateRunning = 4;

// Access rights of an opened service.
inline constexpr uint32_t kRightQueryStatus = 0x4;
inline constexpr uint32_t kRightStart = 0x10;
inline constexpr uint32_t kRightStop = 0x20;

inline const common::Error ErrNotInstalled{"service is not installed"};
inline const common::Error ErrAccessDenied{"insufficient privileges"};
inline const common::Error ErrNoServiceName{"service name is not set in this build"};
inline const common::Error ErrPortNotFound{"web port not found in service parameters"};
// In the chain of a start whose service the manager reports stopped or failed since.
inline const common::Error ErrStoppedAfterStart{"stopped right after start"};

// The payload of the not-installed error when no service manager runs on this computer at all,
// and Query's detail text then.
struct NoManager {};
inline constexpr std::string_view kNoManagerDetail = "no service manager";

// The payload of a failure of the manager: its result code.
struct SystemError {
  uint32_t code;
};
// "message (code)" carrying SystemError{code}.
common::Error PlatformError(uint32_t code, std::string message);

struct ServiceStatus {
  uint32_t state = 0;
  uint32_t pid = 0;  // 0 while stopped
  // The manager still carries out a start or stop it was asked for: the state is not its
  // answer yet (a start job queued while the unit still reads inactive).
  bool settling = false;
  // The service's last run failed and the manager starts it again by itself.
  bool restarting = false;
  // The manager's own words for the state, as its status tool shows them ("failed (Result:
  // exit-code), main process code=exited, status=1"); empty from a manager without them.
  std::string words;
  // How long the manager lets a start or a stop of this service take before it fails it
  // itself; zero where it sets no limit of its own, Duration::max() for none at all.
  common::Duration startLimit{};
  common::Duration stopLimit{};
};

class ServiceHandle {
 public:
  virtual ~ServiceHandle() = default;
  virtual common::Result<ServiceStatus> QueryStatus() = 0;
  virtual common::Status Start() = 0;
  virtual common::Status ControlStop() = 0;
};

class ManagerHandle {
 public:
  virtual ~ManagerHandle() = default;
  virtual common::Result<std::unique_ptr<ServiceHandle>> OpenService(const std::string& name,
                                                                     uint32_t rights) = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;
  virtual common::Result<std::unique_ptr<ManagerHandle>> Connect() = 0;
  // The arguments the manager starts the service with.
  virtual common::Result<std::string> ReadParameters(const std::string& name) = 0;
};

struct QueryResult {
  int state = 0;  // 1 not installed, 2 stopped, 3 starting, 4 running, 5 stopping, 0 other
  uint32_t pid = 0;
  std::string detail;
};

// What a stop found: a service it stopped, or one that was not running.
enum class Stopped { Now, WasNotRunning };

// The waits of a start and a stop. The limits apply to a manager that sets none of its own;
// with its own, the wait lasts that long and settle more, so that a start or stop the manager
// fails at its limit is reported in its words rather than cut short before it.
struct Timing {
  common::Duration poll = std::chrono::milliseconds(100);
  common::Duration startLimit = std::chrono::seconds(15);
  common::Duration stopLimit = std::chrono::seconds(30);
  common::Duration settle = std::chrono::seconds(5);
  common::Clock* clock = &common::SystemClock();
};

class Manager {
 public:
  Manager(std::string name, Platform& platform, Timing timing = {});

  // A missing service is state 1 with no error (detail kNoManagerDetail without a manager).
  common::Result<QueryResult> Query(const common::Context& ctx) const;
  // Starts and waits until it runs, or until the manager reports that it stopped or failed
  // (ErrStoppedAfterStart, with the manager's words).
  common::Status Start(const common::Context& ctx) const;
  // After a start: ErrStoppedAfterStart, as Start would give it, once the manager reports the
  // service stopped or failed; Ok while it runs or starts.
  common::Status CheckStarted() const;
  // Stops and waits until it has stopped; a service that was not running is left alone.
  common::Result<Stopped> Stop(const common::Context& ctx) const;
  common::Status Restart(const common::Context& ctx) const;
  // The --http value of the parameters.
  common::Result<int> Port() const;
  const std::string& Name() const { return name_; }

 private:
  common::Result<std::unique_ptr<ServiceHandle>> openService(uint32_t rights) const;
  // The service's status, a failure wrapped as "query service NAME".
  common::Result<ServiceStatus> status(ServiceHandle& svc) const;
  common::Status wait(const common::Context& ctx, ServiceHandle& svc, uint32_t wanted) const;
  // ErrStoppedAfterStart for a status a start has ended in, nullopt for one it may go on from.
  std::optional<common::Error> stoppedAfterStart(const ServiceStatus& st) const;

  std::string name_;
  Platform& platform_;
  Timing timing_;
};

// Not installed for result 1060 anywhere in the chain, insufficient privileges for 5, else err.
common::Error mapErr(const common::Error& err);
// The first "--http", blanks or "=", an optional '"' and digits; nullopt when there is none or
// the number is outside 1..65535.
std::optional<int> FindPort(std::string_view parameters);

}  // namespace kindrel::svcctl
