#pragma once
// The vesk launcher: starts the vesk binary beside the running kindrel with exactly one argument,
// "-info=" and the start file's full path. The child gets kindrel's standard input, its standard
// output and error go to the log output whatever the logging state, it inherits no other
// descriptor, and it starts with an empty signal mask and every signal at its default.
// Ending a run whose context is canceled: SIGTERM first, on which vesk ends its session and
// closes its radio, then SIGKILL when it still runs killAfter (5 s) later. The process is held
// by a pidfd, so no signal can reach another process that got a reused pid.
// A vesk never outlives its kindrel: the child asks for SIGTERM at its parent's death before it
// runs vesk (kill -9 of kindrel included) and ends at once when its parent is already gone.
// Thread-safe: Start may be called from several tasks; a Waiter is owned by one task.

#include <memory>
#include <string>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"

namespace kindrel::kindrel::vesk {

inline constexpr auto kKillAfter = std::chrono::seconds(5);
inline constexpr std::string_view kVeskName = "vesk";

// The payload of "exit status %d": the code a process ended with.
struct ExitStatus {
  int code;
};
// vesk's exit code for an error of its start or of its session, the user who left included;
// vesk itself has said why on its output before it ends.
inline constexpr int kVeskSessionError = 1;

class Waiter {
 public:
  virtual ~Waiter() = default;
  // Blocks until the process ended: success for exit code 0, else "exit status %d" (carrying
  // ExitStatus) or "signal: %v".
  [[nodiscard]] virtual common::Status Wait() = 0;
};

class ProcessKindrel {
 public:
  virtual ~ProcessKindrel() = default;
  [[nodiscard]] virtual common::Result<std::unique_ptr<Waiter>> Start(const common::Context& ctx,
                                                                      const std::string& path) = 0;
};

class Vesk final : public ProcessKindrel {
 public:
  // binPath: the program to run; clock drives the SIGKILL after SIGTERM.
  explicit Vesk(std::string binPath, common::Clock& clock = common::SystemClock(),
                common::Duration killAfter = kKillAfter);

  common::Result<std::unique_ptr<Waiter>> Start(const common::Context& ctx,
                                                const std::string& path) override;
  const std::string& BinPath() const { return binPath_; }

 private:
  std::string binPath_;
  common::Clock& clock_;
  common::Duration killAfter_;
};

// The launcher of the vesk beside the running executable; logs when it is missing.
std::shared_ptr<Vesk> NewVesk();

}  // namespace kindrel::kindrel::vesk
