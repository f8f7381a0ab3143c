#pragma once
// The runner: one vesk per device serial for the life of its process. Run seals the start
// arguments into a new temporary file (0600, the system's temporary directory, named
// "kindrel-<pid>-<random>.qkf" after the kindrel that wrote it), starts vesk with it, marks the
// device busy in the registry while it runs and removes the file when it ended. A kindrel killed
// with -9 leaves its files behind: the next runner removes those of every kindrel that no longer
// runs, and leaves alone those of another kindrel still running on the machine. The serial is
// reserved under the lock before anything is made, so of two overlapping runs for one serial only
// the first starts a process; the reservation goes on every path out. Stop cancels one run and
// waits for its clean-up (10 s at most); StopAll does so for each in turn and joins the failures.
// A launched run holds no task of its own: its end and clean-up come on the launcher's reaper.
// Thread-safe: all public methods; Run blocks its caller for the life of the process, Launch
// only until it runs.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "kindrel/internal/kindrel/vesk/launcher.hpp"
#include "kindrel/internal/kindrel/vesk/start_args.hpp"
#include "kindrel/internal/models/devices.hpp"

namespace kindrel::kindrel::vesk {

inline constexpr auto kStopTimeout = std::chrono::seconds(10);
inline constexpr std::string_view kStartFilePrefix = "kindrel-";

// The start files in dir of kindrel processes that no longer run (this one's pid counts as
// such: it is new), removed; failures are ignored.
void RemoveStaleStartFiles(const std::string& dir);

class VeskRunner {
 public:
  virtual ~VeskRunner() = default;
  // Starts one vesk for args. A refusal or a failure before the process runs is returned, and
  // ended is then never called; else ended is called once with the end of the run, after its
  // clean-up, on a task that must not be held (the launcher's).
  virtual common::Status Launch(const common::Context& ctx, const StartArgs& args,
                                EndFunc ended) = 0;
  // Launch, then waits for the end of the run: what Launch returned, or the run's end.
  common::Status Run(const common::Context& ctx, const StartArgs& args);
};

class VeskStopper {
 public:
  virtual ~VeskStopper() = default;
  virtual common::Status Stop(const std::string& serial) = 0;
};

// The running vesk processes as the service's shutdown and the updater see them.
class Sessions {
 public:
  virtual ~Sessions() = default;
  virtual int Running() = 0;
  // Stops every vesk and waits for each; the joined errors of those that failed.
  virtual common::Status StopAll() = 0;
};

class Runner final : public VeskRunner, public VeskStopper, public Sessions {
 public:
  // key: the start-file key, or the error that refused it (every Run then fails with it).
  // clock: the one the wait of Stop is measured on.
  Runner(std::shared_ptr<models::AvailableDevices> scan, std::shared_ptr<ProcessKindrel> proc,
         common::Result<std::vector<uint8_t>> key, common::Duration stopTimeout = kStopTimeout,
         common::Clock& clock = common::SystemClock());
  // Cancels every run and waits for each to end.
  ~Runner() override;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  common::Status Launch(const common::Context& ctx, const StartArgs& args, EndFunc ended) override;
  common::Status Stop(const std::string& serial) override;
  int Running() override;
  common::Status StopAll() override;

 private:
  struct runningVesk {
    common::CancelFunc stop;
    common::Context done;  // ends once the run's entry is gone
  };
  // Seals the arguments into the start file and starts vesk with it; ended as for Launch.
  common::Status start(const common::Context& ctx, const StartArgs& args, EndFunc ended);

  std::shared_ptr<models::AvailableDevices> scan_;
  std::shared_ptr<ProcessKindrel> proc_;
  common::Result<std::vector<uint8_t>> encryptKey_;
  common::Duration stopTimeout_;
  common::Clock& clock_;
  std::mutex mu_;  // guards: running_; the callers and the reaper's clean-ups meet there
  std::map<std::string, std::shared_ptr<runningVesk>> running_;
};

}  // namespace kindrel::kindrel::vesk
