#pragma once
// The command line of kindrel: the hidden `work` (the service body), the hidden `boot-check`
// (the service unit's update step before each start) and the commands that query
// and control the installed service (version, status, start, stop, restart, update-config),
// parsed with CLI11. A command's result becomes the exit code: 0 success, 1 a failure printed
// after "Error:" or narrated by the command, 3 (status) the service is not running.
// The management commands combine two views: the service manager's (svcctl) and the running
// service's own answer on GET /api/status at its web port. Their steps are narrated on standard
// error with the marks "●" and "○"; results go to standard output.
// Threads: Execute runs on its caller's thread; every wait and poll is bounded and canceled by
// Ctrl+C.

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "kindrel/internal/cmd/ui/screen.hpp"
#include "kindrel/internal/httpclient/client.hpp"
#include "kindrel/internal/svcctl/svcctl.hpp"

namespace kindrel::cmd {

inline constexpr int kDefaultPort = 5531;

// A command's request for an exit code with nothing more to print: "exit status %d".
struct ExitCode {
  int code;
};
common::Error exitCodeError(int code);

struct BuildValues {
  std::string version;      // "2.0.0"
  std::string build;        // "202612041223"
  std::string serviceName;  // empty in a debug build
  std::string installDir;   // where update-config puts the credentials
};

struct WorkFlags {
  bool logs = false;
  int http = kDefaultPort;
  std::string logLevel = "INFO";
};

// The waits of the commands, shortened by tests. The service manager's own waits last as long
// as the unit lets a start or stop take (svcctl::Timing).
struct Timing {
  common::Duration watchEvery = std::chrono::seconds(2);
  common::Duration poll = std::chrono::milliseconds(250);
  common::Duration readyLimit = std::chrono::seconds(20);
  common::Duration grace = std::chrono::seconds(5);
  common::Duration downLimit = std::chrono::seconds(10);
  common::Duration queryLimit = std::chrono::seconds(5);
  common::Duration requestLimit = std::chrono::seconds(2);
};

struct Env {
  BuildValues build;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  svcctl::Platform* platform = nullptr;
  svcctl::Timing managerTiming;
  Timing timing;
  // The service body; returns the exit code of a body that ends normally.
  std::function<int(const WorkFlags&)> work;
  // The update boot check of the service unit's step before each start (boot-check DIR), run
  // from the previous version's kindrel; returns the exit code.
  std::function<int(const std::string& installDir)> unitStart;
  // The context that Ctrl+C ends; the system's signals when unset.
  std::optional<common::Context> interrupt;
};

int Execute(int argc, const char* const* argv, Env& env);

// The running service's status document at the port, and its text as received.
struct Fetched {
  service::handlers::StatusBody status;
  std::string json;
};
common::Result<Fetched> fetchStatus(const common::Context& ctx, int port, common::Duration limit);

// The exit code of a report: 0 healthy, 1 running, 3 not running.
int statusCode(const ui::Report& r);
// status --json: the document, indented by two spaces, with a line break.
std::string statusDoc(const ui::Report& r);

}  // namespace kindrel::cmd
