#pragma once
// The status screen of `kindrel status`: the title with the version, the service state, the
// cloud link, the page address, the updater and the devices with a bordered table, drawn from
// a Report that the status command gathers. Also the console lines that the service commands
// narrate their steps with.
// Thread-safe: pure functions of their arguments.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "kindrel/internal/cmd/ui/theme.hpp"
#include "kindrel/internal/models/lockable_device.hpp"
#include "kindrel/internal/service/handlers/handlers.hpp"

namespace kindrel::cmd::ui {

// The service manager's states as the status command numbers them.
enum ServiceState : int {
  kUnknown = 0,
  kNotInstalled = 1,
  kStopped = 2,
  kStarting = 3,
  kRunning = 4,
  kStopping = 5,
};

// "not-installed", "stopped", "starting", "running", "stopping" or "unknown".
std::string_view StateWord(int state);

// The two views of the service: what the manager says and what the service's API answers.
struct Report {
  std::string serviceName;
  int state = kUnknown;
  uint32_t pid = 0;
  std::string detail;
  std::optional<common::Error> queryError;
  int port = 0;
  std::optional<service::handlers::StatusBody> status;  // absent: the API did not answer
  std::string statusJson;                               // the document as received
  std::optional<common::Error> requestError;
  std::chrono::system_clock::time_point at;

  // The state both the screen and `status --json` show: a service whose manager could not say
  // but whose API answers is running.
  int ShownState() const { return state == kUnknown && status ? kRunning : state; }
  bool Running() const { return status || state == kRunning || state == kStarting; }
  bool Healthy() const { return status && status->cloud == "ok"; }
};

// Levels of paint and badge.
enum Level : int { kDim = 0, kOk = 1, kWarn = 2, kBad = 3, kInfo = 4 };

struct Bucket {
  std::string_view word;
  Level level;
};
Bucket DeviceStatus(const models::LockableDevice& d);

// "1d 1h", "2h 5m", "3m 4s", "59s"; a negative span is 0s.
std::string Duration(std::chrono::system_clock::duration span);
std::string AdminCommand(std::string_view command);
// How to get the service installed: with systemd, make install; without any service manager
// there is nothing to install under (noManager).
std::string InstallHint(bool noManager);

class Screen {
 public:
  explicit Screen(const Theme& theme) : t_(theme) {}

  // The whole screen, ending with a newline.
  std::string Status(const Report& r) const;

  std::string Paint(Level level, std::string_view text) const;
  std::string Badge(Level level, std::string_view text) const;
  std::string Hint(std::string_view text) const;
  std::string Row(std::string_view name, std::string_view value) const;

  // Console lines, each ending with a newline.
  std::string Step(std::string_view text) const;
  std::string Success(std::string_view text) const;
  std::string Failure(std::string_view text) const;
  std::string HintLine(std::string_view text) const;

 private:
  std::string serviceValue(const Report& r) const;
  std::string updateValue(const service::handlers::StatusUpdate& u) const;
  std::string devicesTable(const std::vector<models::LockableDevice>& devices) const;
  const Style& style(Level level) const;

  const Theme& t_;
};

}  // namespace kindrel::cmd::ui
