/*
 * Looks for a newer release, installs it and decides after the restart whether it stays. Check
 * stores the answer in release_; Install starts a thread that downloads, unpacks and verifies that
 * release, swaps it in through store_ and calls restart_. The next process finds the record in
 * phase pending, and Run confirms it by health requests, committing or rolling back, before it
 * enters the loop of timed checks. The caller's threads, that loop and the install thread share
 * state_, release_, record_ and lastErr_ under mu_, which is released for network and archive
 * work.
 */
#include "kindrel/internal/updater/updater.hpp"

#include <filesystem>
#include <utility>

#include "common/format.hpp"
#include "common/planner_lock.hpp"
#include "kindrel/internal/httpclient/client.hpp"
#include "kindrel/internal/updater/archive.hpp"
#include "kindrel/internal/updater/check.hpp"
#include "kindrel/internal/updater/verify.hpp"
#include "kindrel/logs/logger.hpp"

namespace kindrel::updater {
namespace fs = std::filesystem;
namespace {

utils::SysTime systemNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// The health request: any answer but 200, and any failure, is unhealthy.
std::function<bool(const common::Context&)> healthRequest(std::string url, common::Duration limit) {
  httpclient::Options options;
  options.timeout = limit;
  options.proxyFromEnvironment = false;  // the service's own loopback port
  options.bodyLimit = 64 * 1024;
  // std::function needs a copyable target, so the client sits behind a shared_ptr, and one client
  // serves every poll.
  return [client = std::make_shared<httpclient::Client>(options),
          url = std::move(url)](const common::Context& ctx) {
    auto answer = client->Do(ctx, httpclient::Request{"GET", url, {}, {}});
    return answer && answer->status == 200;
  };
}

}  // namespace

// When canonical fails, the raw link target is used. On Linux a replaced executable reads as
// "/opt/app/prog (deleted)", which does not resolve, yet its parent is still /opt/app.
common::Result<std::string> InstallDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return common::Fail(common::Wrap("locate executable", common::Error(ec.message())));
  fs::path resolved = fs::canonical(exe, ec);
  return (ec ? exe : resolved).parent_path().string();
}

// Members initialise in the order the class declares them, and store_ reads cfg_ and now_, so both
// must be declared before it. options.clock must not be null. Steps that the caller left empty get
// their real versions here or in configure.
Updater::Updater(Config cfg, std::function<void()> restart, AutoStore& autoStore,
                 Sessions& sessions, Options options)
    : cfg_(std::move(cfg)),
      restart_(std::move(restart)),
      auto_(autoStore),
      sessions_(sessions),
      timing_(options.timing),
      clock_(*options.clock),
      now_(options.now ? std::move(options.now) : systemNow),
      steps_(std::move(options.steps)),
      extraRoots_(std::move(options.extraRoots)),
      store_(cfg_.InstallDir, now_) {
  if (!steps_.extract) {
    steps_.extract = [](const common::Context& ctx, const std::string& archive, ArchiveKind kind,
                        const std::string& staging) {
      return extract(ctx, archive, kind, staging);
    };
  }
  if (!steps_.verify) {
    steps_.verify = [limit = timing_.verifyLimit](const common::Context& ctx,
                                                  const std::string& exe,
                                                  const std::string& version) {
      return verifyBinary(ctx, exe, version, limit);
    };
  }
  if (!steps_.healthy) steps_.healthy = healthRequest(cfg_.HealthURL, timing_.healthLimit);
  // What an install that a kill ended left behind: up to a whole release in download/.
  store_.cleanup({kDownloadDir, kStagingDir});
  // An unreadable record is logged and record_ stays as it was built, so the updater still starts,
  // with nothing to confirm.
  if (auto loaded = store_.load(); !loaded) {
    logs::Errorf("Updater: %v", loaded.error());
  } else {
    record_ = std::move(*loaded);
  }
  // A rollback ends in a restart, so the process that saw the failure is gone; the new one takes
  // the error from the record and shows it while it is recent.
  if (record_.phase == kPhaseRolledBack && !record_.finishedAt.empty()) {
    auto finished = utils::ParseRFC3339(record_.finishedAt);
    // Compared with now less the span: the gap to a finish centuries away would overflow.
    if (finished && finished->instant > now_() - kRecentRollback) {
      failed_ = true;
      lastErr_ = record_.error;
    }
  }
  // Comes after the rollback check, so a reason for disabled updates replaces the error set there.
  configure(cfg_.CloudURL);
}

// The thread is moved out under the lock but joined when task goes out of scope, after the lock is
// released. Joining while holding mu_ would deadlock, because the install thread takes mu_ to set
// its final state.
Updater::~Updater() {
  std::jthread task;
  {
    std::lock_guard lock(mu_);
    if (cancelInstall_) cancelInstall_();
    task = std::move(installTask_);
  }
}

// Runs from the constructor, before other threads can reach the object, so it takes no lock. Each
// failure returns before enabled_ is set. The closures share one api through the shared_ptr, which
// keeps it alive after this returns.
void Updater::configure(const std::string& cloudUrl) {
  auto fail = [this](const common::Error& err) {
    logs::Warnf("Updater: updates disabled: %v", err);
    lastErr_ = err.Message();
  };
  if (CleanVersion(cfg_.Version).empty()) return fail(ErrNoVersion);
  auto platform = currentPlatform();
  if (!platform) return fail(platform.error());
  auto base = APIBase(cloudUrl);
  if (!base) return fail(base.error());
  platform_ = std::move(*platform);
  auto cloud = std::make_shared<api>(newAPI(*base, extraRoots_));
  downloadUrl_ = [cloud](const std::string& id) { return cloud->downloadURL(id); };
  if (!steps_.check) {
    steps_.check = [cloud](const common::Context& ctx, const Platform& p,
                           const std::string& version) {
      return cloud->checkUpdate(ctx, p, version);
    };
  }
  if (!steps_.download) {
    steps_.download = [cloud](const common::Context& ctx, const std::string& target,
                              Progress& downloaded, const Release& release) {
      return cloud->download(ctx, target, downloaded, release);
    };
  }
  enabled_ = true;
}

std::string Updater::nowText() const { return utils::FormatRFC3339Nano(now_()); }

void Updater::setState(const State& s) {
  std::lock_guard lock(mu_);
  state_ = s;
}

UpdateStatus Updater::Status() {
  std::lock_guard lock(mu_);
  return statusLocked();
}

// The caller holds mu_. Two states are translated: kConfirming is reported as idle, and kIdle
// after a failed install or a recent rollback as "error".
UpdateStatus Updater::statusLocked() {
  UpdateStatus s;
  s.current = CleanVersion(cfg_.Version);
  s.latest = s.current;
  s.autoUpdate = auto_.AutoUpdate();
  s.devicesBusy = sessions_.Running();
  s.enabled = enabled_;
  s.error = lastErr_;
  s.lastCheckAt = checkedAt_;
  if (state_ == kConfirming) {
    s.state = kIdle;
  } else if (state_ == kIdle && failed_) {
    s.state = "error";
  } else {
    s.state = state_;
  }
  // The size test guards the division. With a size of 200, 50 bytes give 25 and 199 give 99; 300
  // would give 150 and is capped at 100.
  if (state_ == kDownloading && release_ && release_->size > 0) {
    s.progress =
        static_cast<int32_t>(std::min<int64_t>(downloaded_.Bytes() * 100 / release_->size, 100));
  }
  if (release_ && release_->hasUpdate && !release_->version.empty()) {
    s.latest = release_->version;
    s.available = true;
    s.mandatory = release_->isMandatory;
    s.installable =
        archiveKind(release_->fileName) != ArchiveKind::None && verifiable(*release_).has_value();
    // A rollback adds its version to badVersions, while a swap cut short by a crash does not, so
    // that version may be installed automatically again.
    s.knownBad = std::find(record_.badVersions.begin(), record_.badVersions.end(),
                           release_->version) != record_.badVersions.end();
    // release_ is filled by Check, which refuses to run unless enabled_, and configure sets
    // downloadUrl_ before that flag, so the function is not empty here.
    s.downloadUrl = downloadUrl_(release_->artifactId);
    s.notes = release_->notes;
  }
  if (!record_.phase.empty()) {
    s.lastResult = service::handlers::LastResult{record_.phase, record_.from, record_.to,
                                                 record_.error, record_.finishedAt};
  }
  return s;
}

UpdateStatus Updater::SetAutoUpdate(bool on) {
  auto_.SetAutoUpdate(on);
  logs::Infof("Updater: auto update set to %v", on);
  // Wakes the loop so that a check follows now rather than at the next timer. wakeQueued_ holds
  // repeated calls to one queued wake-up until Run takes it. Switching off needs no message, as
  // tick reads the setting from the status.
  if (on) {
    std::lock_guard lock(mu_);
    if (!std::exchange(wakeQueued_, true)) inbox_.TrySend(loopMsg{true, 0});
  }
  return Status();
}

// The busy test and the move to kChecking share one lock, so no other call slips between them; the
// request then runs unlocked and Status can still answer. A failed check keeps the release found
// earlier and changes lastErr_; a successful one also clears the failed mark.
common::Result<UpdateStatus> Updater::Check(const common::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!enabled_) return common::Fail(ErrUpdatesDisabled);
    if (busyLocked()) return common::Fail(ErrUpdateInProgress);
    state_ = kChecking;
  }
  auto [limited, cancel] = common::WithTimeout(ctx, timing_.checkLimit, clock_);
  auto answer = steps_.check(limited, platform_, CleanVersion(cfg_.Version));
  cancel();
  UpdateStatus s;
  {
    std::lock_guard lock(mu_);
    state_ = kIdle;
    checkedAt_ = nowText();
    if (!answer) {
      lastErr_ = answer.error().Message();
    } else {
      release_ = *answer;
      failed_ = false;
      lastErr_.clear();
    }
    s = statusLocked();
  }
  if (!answer) {
    logs::Warnf("Updater: %v", answer.error());
    return common::Fail(answer.error());
  }
  if (answer->hasUpdate) {
    logs::Infof("Updater: version %v is available (mandatory: %v)", answer->version,
                answer->isMandatory);
  }
  return s;
}

common::Status Updater::Install(bool force) {
  std::lock_guard lock(mu_);
  return installLocked(force);
}

// The caller holds mu_. Ok means that the install has started; its outcome appears later in
// Status.
common::Status Updater::installLocked(bool force) {
  if (!enabled_) return common::Fail(ErrUpdatesDisabled);
  if (busyLocked()) return common::Fail(ErrUpdateInProgress);
  if (!release_ || !release_->hasUpdate || release_->version.empty()) {
    return common::Fail(ErrNoUpdate);
  }
  if (archiveKind(release_->fileName) == ArchiveKind::None || !verifiable(*release_)) {
    return common::Fail(ErrManualInstall);
  }
  if (!force && sessions_.Running() > 0) return common::Fail(ErrDevicesBusy);
  state_ = kDownloading;
  failed_ = false;
  lastErr_.clear();
  downloaded_.Reset();
  // The last install task has set its final state and takes the lock no more.
  if (installTask_.joinable()) installTask_.join();
  // Derived from the context given to Run, so ending that one ends the install too; the stored
  // cancel lets the destructor do the same. The thread gets its own copy of the release, which a
  // later Check cannot change.
  auto [ctx, cancel] = common::WithCancel(ctx_);
  cancelInstall_ = cancel;
  installTask_ = std::jthread(
      [this, release = *release_, force, ctx = ctx] { installTask(release, force, ctx); });
  return common::Ok();
}

void Updater::installTask(Release release, bool force, common::Context ctx) {
  logs::Infof("Updater: installing version %v", release.version);
  if (auto st = apply(release, force, ctx); !st) {
    logs::Errorf("Updater: install version %v: %v", release.version, st.error());
    // Done before state_ turns idle, because from then on a new install may start and use the same
    // two folders.
    store_.cleanup({kDownloadDir, kStagingDir});
    std::lock_guard lock(mu_);
    state_ = kIdle;
    failed_ = true;
    lastErr_ = common::Sprintf("update to %s failed: %v", release.version, st.error());
    return;
  }
  setState(kRestarting);
  logs::Infof("Updater: version %v installed, restarting", release.version);
  restart_();
}

// Installed programs stay untouched until swap, so a failure in an earlier step leaves the running
// version in place.
common::Status Updater::apply(const Release& release, bool force, const common::Context& ctx) {
  if (auto st = verifiable(release); !st) return st;
  store_.cleanup({kDownloadDir, kStagingDir});
  for (std::string_view dir : {kDownloadDir, kStagingDir}) {
    if (auto st = store_.makeDir(dir); !st) {
      return common::Fail(common::Errorf("create %s: %w", store_.sub(dir), st.error()));
    }
  }
  // The name is fixed, so the archive's kind is taken from release.fileName when it is unpacked.
  const std::string archive = (fs::path(store_.sub(kDownloadDir)) / "build").string();
  {
    auto [limited, cancel] = common::WithTimeout(ctx, timing_.downloadLimit, clock_);
    auto st = steps_.download(limited, archive, downloaded_, release);
    cancel();
    if (!st) return st;
  }
  setState(kInstalling);
  auto files = steps_.extract(ctx, archive, archiveKind(release.fileName), store_.sub(kStagingDir));
  if (!files) return common::Fail(files.error());
  // The main program is required; swap skips other managed files that the archive lacks.
  auto staged = files->find(exeName(kProgram));
  if (staged == files->end()) {
    return common::Fail(
        common::WrapWith(common::Sprintf("archive has no %s", exeName(kProgram)), ErrArchiveHasNo));
  }
  if (auto st = steps_.verify(ctx, staged->second, release.version); !st) return st;
  // Asked again because a session may have started during the download. Waiting until after verify
  // means that a bad archive does not stop devices.
  if (sessions_.Running() > 0) {
    if (!force) return common::Fail(ErrDevicesBusy);
    if (auto st = sessions_.StopAll(); !st) {
      return common::Fail(common::Wrap("stop running devices", st.error()));
    }
  }
  // Starts from the current record so that badVersions carries over; swap resets the phase, times
  // and error.
  record r;
  {
    std::lock_guard lock(mu_);
    r = record_;
  }
  r.from = CleanVersion(cfg_.Version);
  r.to = release.version;
  // A planner child that a session left to finish writes into the install folder: it ends
  // before the programs there are replaced.
  if (auto st = common::EndPlanner(common::PlannerLockIn(cfg_.InstallDir), common::kPlannerEndWait);
      !st) {
    return common::Fail(common::Wrap("end the FFT planner", st.error()));
  }
  auto swapped = store_.swap(*files, r);
  if (!swapped) return common::Fail(swapped.error());
  {
    std::lock_guard lock(mu_);
    record_ = *swapped;
  }
  store_.cleanup({kDownloadDir, kStagingDir});
  return common::Ok();
}

void Updater::Run(const common::Context& ctx) {
  bool pending;
  {
    std::lock_guard lock(mu_);
    ctx_ = ctx;
    pending = record_.phase == kPhasePending;
    if (pending) state_ = kConfirming;
  }
  // Comes before the enabled_ test, so a new version that cannot check for updates is still
  // confirmed or rolled back.
  if (pending) confirm(ctx);
  {
    std::lock_guard lock(mu_);
    if (!enabled_) return;
  }
  // Each timer carries the number current when it was armed. If timer 0 fires just as a wake-up is
  // handled, the wake-up raises generation to 1 and the late tick with 0 is skipped; otherwise it
  // would cause an extra check and a second running timer.
  uint64_t generation = 0;
  auto arm = [&](common::Duration d) {
    return clock_.AfterFunc(d, [this, g = generation] { inbox_.TrySend(loopMsg{false, g}); });
  };
  std::unique_ptr<common::Timer> timer = arm(timing_.firstCheck);
  for (;;) {
    auto msg = inbox_.Recv(ctx);
    if (!msg) {
      timer->Stop();
      return;
    }
    if (msg->wake) {
      {
        std::lock_guard lock(mu_);
        wakeQueued_ = false;
      }
      timer->Stop();
    } else if (msg->generation != generation) {
      continue;  // a tick that fell due as a wake-up stopped its timer
    }
    ++generation;
    common::Duration next = tick(ctx);
    timer = arm(next);
  }
}

// Returns the wait until the next check: retryBusy if Install refuses because devices are in use,
// otherwise checkEvery. A version known to be bad is skipped here, but Install does not refuse it
// when called directly.
common::Duration Updater::tick(const common::Context& ctx) {
  auto s = Check(ctx);
  if (s && s->available && s->autoUpdate && s->installable && !s->knownBad) {
    if (auto st = Install(false); !st) {
      if (common::Is(st.error(), ErrDevicesBusy)) {
        logs::Infof("Updater: version %v postponed: devices are in use", s->latest);
        return timing_.retryBusy;
      }
      logs::Warnf("Updater: auto update: %v", st.error());
    }
  }
  return timing_.checkEvery;
}

// The deadline counts from the start, including the first wait, and is tested after a probe, so at
// least one probe runs. With a first wait of 10 s, polls every 5 s and a deadline of 60 s, quick
// failures at 10, 15 and so on end in a rollback at 60.
void Updater::confirm(const common::Context& ctx) {
  const common::TimePoint deadline = clock_.Now() + timing_.confirmDeadline;
  if (!common::Sleep(ctx, timing_.confirmAfter, clock_)) return;
  for (;;) {
    if (steps_.healthy(ctx)) {
      if (finishConfirm([this](const record& r) { return store_.commit(r); })) {
        logs::Infof("Updater: version %v confirmed", cfg_.Version);
      }
      return;
    }
    // A cancelled context can fail the probe too, so shutdown is tested before the deadline and
    // does not count as ill health. The record stays pending and the next start confirms again.
    if (ctx.Done()) return;
    if (clock_.Now() >= deadline) {
      std::string reason = common::Sprintf("version %s did not become healthy in %v", cfg_.Version,
                                           timing_.confirmDeadline);
      logs::Errorf("Updater: %s, rolling back", reason);
      // Restarts only if the rollback succeeded; otherwise the process keeps running and shows the
      // error.
      if (!finishConfirm([&](const record& r) { return store_.rollback(reason, r); })) return;
      setState(kRestarting);
      restart_();
      return;
    }
    if (!common::Sleep(ctx, timing_.confirmPoll, clock_)) return;
  }
}

// Runs step under mu_, so record_ cannot change between being read and replaced; step must not
// take mu_ itself. On failure record_ keeps its old value. state_ turns idle either way, and
// confirm sets kRestarting afterwards for a rollback.
bool Updater::finishConfirm(const std::function<common::Result<record>(const record&)>& step) {
  std::optional<common::Error> failure;
  {
    std::lock_guard lock(mu_);
    auto done = step(record_);
    if (done) {
      record_ = std::move(*done);
    } else {
      failure = done.error();
      lastErr_ = failure->Message();
    }
    state_ = kIdle;
  }
  if (failure) logs::Errorf("Updater: %v", *failure);
  return !failure;
}

std::shared_ptr<Updater> New(const std::string& installDir, const std::string& version,
                             const std::string& cloudUrl, const std::string& healthUrl,
                             std::function<void()> restart, AutoStore& autoStore,
                             Sessions& sessions, Options options) {
  // The braces fill Config by position, and all four values are strings, so a wrong order would
  // still compile.
  return std::make_shared<Updater>(Config{installDir, version, cloudUrl, healthUrl},
                                   std::move(restart), autoStore, sessions, std::move(options));
}

}  // namespace kindrel::updater
