#pragma once
// The self-updater's long-running part. After an update it confirms the new version by asking
// the service's own web port for /api/version, and commits it or, past the deadline, rolls it
// back and asks for a restart; then it checks the cloud for releases on a timer, installs one
// by itself when the user allows it, and carries out the installs the local API asks for:
// download with size and digest checks, unpacking into staging, a run of the new kindrel that
// must report the release's version, and only then the swap and the restart.
// Times: the loop's waits run on an injected clock; the record's times and the last check are
// wall-clock times.
// Threads: all public methods are thread-safe. Run is the loop's task; an install runs on a task
// the updater owns (at most one at a time, joined by the destructor, which also cancels it).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/chan.hpp"
#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "kindrel/internal/kindrel/vesk/runner.hpp"
#include "kindrel/internal/kindrel/work.hpp"
#include "kindrel/internal/models/settings_file.hpp"
#include "kindrel/internal/service/handlers/interfaces.hpp"
#include "kindrel/internal/updater/check.hpp"
#include "kindrel/internal/updater/release.hpp"
#include "kindrel/internal/updater/state.hpp"

namespace kindrel::updater {

using kindrel::vesk::Sessions;
using models::AutoStore;
using service::handlers::UpdateStatus;

using service::handlers::ErrDevicesBusy;
using service::handlers::ErrManualInstall;
using service::handlers::ErrNoUpdate;
using service::handlers::ErrUpdateInProgress;
using service::handlers::ErrUpdatesDisabled;
inline const common::Error ErrNoVersion{"build has no version"};

using State = std::string;
inline const State kIdle = "idle";
inline const State kChecking = "checking";
inline const State kDownloading = "downloading";
inline const State kInstalling = "installing";
inline const State kRestarting = "restarting";
inline const State kConfirming = "confirming";

// A rollback this recent (by its finishedAt) shows as a failed update after the restart.
inline constexpr auto kRecentRollback = std::chrono::minutes(15);

struct Config {
  std::string InstallDir;  // folder of the running executable
  std::string Version;     // the build's version text
  std::string CloudURL;    // empty when the credentials could not be read
  std::string HealthURL;   // http://127.0.0.1:<web port>/api/version
};

struct Timing {
  common::Duration firstCheck = std::chrono::seconds(60);  // after Run (and its confirmation)
  common::Duration checkEvery = std::chrono::hours(6);
  common::Duration retryBusy = std::chrono::minutes(10);  // auto install refused: vesk running
  common::Duration confirmAfter = std::chrono::minutes(2);
  common::Duration confirmDeadline = std::chrono::minutes(5);  // from the confirmation's start
  common::Duration confirmPoll = std::chrono::seconds(10);
  common::Duration checkLimit = std::chrono::seconds(30);     // one release check
  common::Duration downloadLimit = std::chrono::minutes(30);  // one whole download
  common::Duration verifyLimit = std::chrono::seconds(15);    // the new binary's version run
  common::Duration healthLimit = std::chrono::seconds(3);     // one health request
};

// Staged executable name -> its path in the staging folder.
using StagedFiles = std::map<std::string, std::string>;

// The steps of a check and an install. New fills the empty ones with the real steps; tests put
// doubles in their place.
struct Steps {
  std::function<common::Result<Release>(const common::Context&, const Platform&,
                                        const std::string& version)>
      check;
  std::function<common::Status(const common::Context&, const std::string& target,
                               Progress& downloaded, const Release&)>
      download;
  std::function<common::Result<StagedFiles>(const common::Context&, const std::string& archive,
                                            ArchiveKind, const std::string& staging)>
      extract;
  std::function<common::Status(const common::Context&, const std::string& exe,
                               const std::string& version)>
      verify;
  // True when the service answers on its health URL.
  std::function<bool(const common::Context&)> healthy;
};

struct Options {
  Timing timing;
  common::Clock* clock = &common::SystemClock();
  store::NowFunc now;  // wall clock; empty: the system's
  Steps steps;
  std::string extraRoots;  // PEM trusted besides the system's store for the cloud
};

class Updater final : public kindrel::Updater, public service::handlers::Updater {
 public:
  Updater(Config cfg, std::function<void()> restart, AutoStore& autoStore, Sessions& sessions,
          Options options = {});
  ~Updater() override;
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Confirms a pending update first, then checks on the timer and on wake-ups until ctx ends.
  void Run(const common::Context& ctx) override;

  UpdateStatus Status() override;
  common::Result<UpdateStatus> Check(const common::Context& ctx) override;
  // Refuses with the fixed errors, else starts the install task and returns at once.
  common::Status Install(bool force) override;
  UpdateStatus SetAutoUpdate(bool on) override;

 private:
  struct loopMsg {
    bool wake = false;
    uint64_t generation = 0;  // of the timer that fired
  };

  void configure(const std::string& cloudUrl);
  UpdateStatus statusLocked();
  bool busyLocked() const { return state_ != kIdle; }
  common::Status installLocked(bool force);
  void installTask(Release release, bool force, common::Context ctx);
  common::Status apply(const Release& release, bool force, const common::Context& ctx);
  common::Duration tick(const common::Context& ctx);
  void confirm(const common::Context& ctx);
  bool finishConfirm(const std::function<common::Result<record>(const record&)>& step);
  void setState(const State& s);
  std::string nowText() const;

  // configuration
  Config cfg_;
  std::function<void()> restart_;
  AutoStore& auto_;
  Sessions& sessions_;
  Timing timing_;
  common::Clock& clock_;
  store::NowFunc now_;
  Steps steps_;
  std::string extraRoots_;
  Platform platform_;
  std::function<std::string(const std::string& artifactId)> downloadUrl_;  // set when enabled
  store store_;

  // loop and install
  common::Chan<loopMsg> inbox_{4};
  Progress downloaded_;

  std::mutex mu_;  // guards: every member below; the loop, the install task and the API's callers
                   // meet there
  bool wakeQueued_ = false;  // a wake-up waits in inbox_
  common::Context ctx_;
  bool enabled_ = false;
  State state_ = kIdle;
  bool failed_ = false;
  std::string lastErr_;
  std::string checkedAt_;  // RFC 3339; empty before the first check
  std::optional<Release> release_;
  record record_;
  common::CancelFunc cancelInstall_;  // of the running install's context, a child of ctx_
  std::jthread installTask_;
};

// The folder of the running executable, links resolved.
common::Result<std::string> InstallDir();

std::shared_ptr<Updater> New(const std::string& installDir, const std::string& version,
                             const std::string& cloudUrl, const std::string& healthUrl,
                             std::function<void()> restart, AutoStore& autoStore,
                             Sessions& sessions, Options options = {});

}  // namespace kindrel::updater
