#pragma once
// The simulated service manager: one service unit run the way systemd runs the kindrel unit
// (Type=simple, Restart=on-failure, RestartForceExitStatus=75, a start limit of 5 starts in
// 10 s, an ExecStartPre= step, output appended to service.log), offered on a private D-Bus under
// systemd's own names (org.freedesktop.systemd1: LoadUnit, GetUnit, StartUnit, StopUnit; the unit's
// Id, LoadState, ActiveState, SubState, Job, MainPID, ExecStart, Result, ExecMainCode,
// ExecMainStatus, TimeoutStartUSec and TimeoutStopUSec). The service commands reach it
// through their real systemd backend when DBUS_SYSTEM_BUS_ADDRESS names its bus; the real systemd
// is never asked. The state folder holds "parameters" (the command line), "state" (the active
// state), "pid" (the main process id, 0 when none), "starts" (processes started so far) and
// "service.log".
// Threads: one; Run owns its sd-event loop and everything happens on it.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tools::svcsim {

struct Options {
  std::string stateDir;
  std::string unit = "quelda-kindrel.service";
  std::vector<std::string> command;  // ExecStart: the program and its arguments
  // ExecStartPre: run to its end before each start of the command, in the same folder and with
  // the same output. A program prefixed with "-" may fail or be missing; any other failure
  // leaves the unit failed.
  std::vector<std::string> preCommand;
  std::string workDir;    // empty: the program's folder
  bool startNow = false;  // as an enabled unit at boot
  // StartUnit and StopUnit are refused as for a user without the right (queries still answer).
  bool deny = false;
  // Each started process is killed before it counts as running, so the unit goes through its
  // restarts to "failed".
  bool dieAfterStart = false;
  std::chrono::milliseconds restartSec{100};
  // A stop sends SIGTERM to the service's process group, and SIGKILL after this long.
  std::chrono::milliseconds stopTimeout{10000};
  int startLimitBurst = 5;
  std::chrono::milliseconds startLimitInterval{10000};
};

// In a child between fork and exec (async-signal-safe only): the signals svcsim blocks are
// unblocked, the child ends with svcsim, and in, out and err (each -1 to keep) become 0, 1, 2.
void PrepareChild(int in, int out, int err);

// Serves the unit on the bus at busAddress until SIGTERM or SIGINT, which stop the service
// first; ready runs once the manager's name is owned. SIGCHLD, SIGTERM and SIGINT must be
// blocked in the calling thread. Returns the exit code.
int Run(const Options& options, const std::string& busAddress, const std::function<void()>& ready);

}  // namespace tools::svcsim
