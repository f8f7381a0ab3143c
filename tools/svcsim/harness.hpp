#pragma once
// For tests: the simulated service manager (the svcsim program) as a child process in a state
// folder of its own. The test gives the svcsim flags and the service's command line, passes
// Address() to the programs under test as DBUS_SYSTEM_BUS_ADDRESS and reads the unit's state
// from the folder. Stop (or destruction) stops the service and the manager; the manager also
// ends when the test process does.
// Thread-safe: no; one test task drives it.

#include <chrono>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tools::svcsim {

class SvcSim {
 public:
  SvcSim() = default;
  ~SvcSim();
  SvcSim(const SvcSim&) = delete;
  SvcSim& operator=(const SvcSim&) = delete;

  // stateDir is made when missing. flags: svcsim's own ("--deny", "--start", ...); command: the
  // service's program and arguments. Waits until the manager answers on its bus.
  common::Status Start(const std::string& stateDir, const std::vector<std::string>& flags,
                       const std::vector<std::string>& command,
                       std::chrono::milliseconds limit = std::chrono::seconds(10));
  void Stop();

  // The value for DBUS_SYSTEM_BUS_ADDRESS.
  const std::string& Address() const { return address_; }
  const std::string& Dir() const { return dir_; }
  // The unit's active state ("inactive", "active", "failed", ...), main process id and the
  // number of processes started, as the manager last wrote them.
  std::string State() const;
  int Pid() const;
  int Starts() const;
  // svcsim's own lines and the service's output so far.
  std::string Log() const;
  std::string ServiceLog() const;

 private:
  std::string read(const std::string& name) const;

  int pid_ = -1;
  std::string dir_;
  std::string address_;
};

}  // namespace tools::svcsim
