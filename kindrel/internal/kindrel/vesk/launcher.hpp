#pragma once
// The vesk launcher: starts the vesk binary beside the running kindrel with exactly one argument,
// "-info=" and the start file's full path. The child gets kindrel's standard input, its standard
// output and error go to the log output whatever the logging state, it inherits no other
// descriptor, and it starts with an empty signal mask and every signal at its default.
// Ending a run whose context is canceled: SIGTERM first, on which vesk ends its session and
// closes its radio, then SIGKILL when it still runs killAfter (5 s) later. The process is held
// by a pidfd, so no signal can reach another process that got a reused pid.
// One task, the reaper, forks every vesk and waits for all of them at once in one poll over their
// pidfds, so the launcher's tasks do not grow with the number of vesk; each end goes to the
// process's own callbacks on that task.
// A vesk never outlives its kindrel: the child asks for SIGTERM at its parent's death before it
// runs vesk (kill -9 of kindrel included) and ends at once when its parent is already gone.
// Thread-safe: Start may be called from several tasks; a Waiter is owned by one task.

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/chan.hpp"
#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/inbox.hpp"

namespace kindrel::kindrel::vesk {

inline constexpr auto kKillAfter = std::chrono::seconds(5);
// Starts handed to the reaper and not yet taken; a Start past them waits for room.
inline constexpr size_t kMaxLaunchesWaiting = 64;
inline constexpr std::string_view kVeskName = "vesk";

// The payload of "exit status %d": the code a process ended with.
struct ExitStatus {
  int code;
};
// vesk's exit code for an error of its start or of its session, the user who left included;
// vesk itself has said why on its output before it ends.
inline constexpr int kVeskSessionError = 1;

// How a process ended: success for exit code 0, else "exit status %d" (carrying ExitStatus) or
// "signal: %v".
using EndFunc = std::function<void(common::Status end)>;

// What a started process tells, on the launcher's task: started once it runs (before any end),
// ended once with how it ended. Either may be empty. They must not wait for another process's
// end.
struct ProcessEvents {
  std::function<void()> started;
  EndFunc ended;
};

class Waiter {
 public:
  virtual ~Waiter() = default;
  // Blocks until the process ended; how it ended.
  virtual common::Status Wait() = 0;
};

class ProcessKindrel {
 public:
  virtual ~ProcessKindrel() = default;
  virtual common::Result<std::unique_ptr<Waiter>> Start(const common::Context& ctx,
                                                        const std::string& path,
                                                        ProcessEvents events) = 0;
};

// A process the reaper holds and a Start waiting for it to fork, as the launcher keeps them.
struct veskProcess;
struct launchRequest;

class Vesk final : public ProcessKindrel {
 public:
  // binPath: the program to run; clock drives the SIGKILL after SIGTERM.
  explicit Vesk(std::string binPath, common::Clock& clock = common::SystemClock(),
                common::Duration killAfter = kKillAfter);
  // Ends every process still running as the end of its context would, waits for each and joins
  // the reaper.
  ~Vesk() override;
  Vesk(const Vesk&) = delete;
  Vesk& operator=(const Vesk&) = delete;

  common::Result<std::unique_ptr<Waiter>> Start(const common::Context& ctx, const std::string& path,
                                                ProcessEvents events = {}) override;
  const std::string& BinPath() const { return binPath_; }

 private:
  // The reaper task.
  void reap();
  // On the reaper: forks and runs vesk with the start file's path.
  common::Result<std::shared_ptr<veskProcess>> spawn(const std::string& path, EndFunc ended);
  // From any task: has the reaper send sig (SIGTERM: cancel, SIGKILL) to the process id while
  // it still holds it.
  void toReaper(uint64_t id, int sig);
  // On the reaper: SIGTERM, then SIGKILL killAfter later; once.
  void cancel(veskProcess& c);

  std::string binPath_;
  common::Clock& clock_;
  common::Duration killAfter_;
  common::Fd wake_;  // posted to when a launch waits or the launcher ends
  // Start's callers hand their launches to the reaper here; closed when the launcher ends.
  common::Chan<std::shared_ptr<launchRequest>> launches_{kMaxLaunchesWaiting};
  // The contexts' ends and the kill timers reach the reaper here.
  common::Inbox commands_;
  std::vector<std::shared_ptr<veskProcess>> children_;  // the reaper's, and its commands'
  uint64_t nextId_ = 1;                                 // the reaper's
  std::jthread reaper_;                                 // last: it ends before anything it touches
};

// The launcher of the vesk beside the running executable; logs when it is missing.
std::shared_ptr<Vesk> NewVesk();

}  // namespace kindrel::kindrel::vesk
