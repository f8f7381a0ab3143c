/*
 * Tests the updater through its public calls, mostly with doubles in place of the check, download,
 * extraction, verification and health steps, and at the end with the real steps against a fake
 * cloud over HTTPS. A fixture gives each test its own install folder, a fixed wall clock and a
 * manual clock that moves only when the test advances it. The doubles record what they saw in one
 * watched struct, and the clock wrapper counts timer changes, so a test can wait for the loop or
 * the install task to reach a point before it acts or asserts. Outcomes are then read from the
 * status, the saved record and the files in the folder. Steps that depend on time need the loop's
 * timer armed before the clock is advanced.
 */
#include "kindrel/internal/updater/updater.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/testing.hpp"
#include "kindrel/internal/updater/archive_testing.hpp"
#include "kindrel/internal/updater/updater_testing.hpp"
#include "tools/fakecloud/fake_cloud.hpp"

namespace kindrel::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using common::testing::Watched;

// The flag is atomic because the test's thread and the updater's loop may both touch it.
class FakeAuto final : public AutoStore {
 public:
  explicit FakeAuto(bool on = false) : on_(on) {}
  bool AutoUpdate() override { return on_; }
  void SetAutoUpdate(bool on) override { on_ = on; }

 private:
  std::atomic<bool> on_;
};

// StopAll also sets the running count to zero, so after a forced install has stopped the devices
// they no longer count as running. Both counters are atomic, as the install task and the test use
// them from different threads.
class FakeSessions final : public Sessions {
 public:
  int Running() override { return running_; }
  common::Status StopAll() override {
    ++stops_;
    running_ = 0;
    return common::Ok();
  }
  std::atomic<int> running_{0};
  std::atomic<int> stops_{0};
};

// The release most tests are offered, one the updater can install by itself on Linux: an archive
// name ending in .tar.gz and a digest of the right length. The size of 12 is what the progress
// share is worked out against.
Release release201() {
  Release r;
  r.hasUpdate = true;
  r.version = "2.0.1";
  r.artifactId = "kindrel-2.0.1";
  r.fileName = "kindrel-2.0.1-linux-x64.tar.gz";
  r.size = 12;
  // A SHA-256 digest is 64 hex digits; RefusalsComeInTheirOrder shortens it to show that such a
  // release is left to a manual install.
  r.sha256 = std::string(64, 'a');
  r.notes = "fixes";
  return r;
}

// The manual clock as the updater sees it, counting as a change each timer the updater arms,
// stops, re-arms or drops: the updater's loop ends each of its steps with one (it arms its next
// wait), so a test waits for a change instead of looking again and again.
class CountingClock final : public common::Clock {
 public:
  CountingClock(common::ManualClock& clock, Watched<uint64_t>& changes)
      : clock_(clock), changes_(changes) {}
  common::TimePoint Now() const override { return clock_.Now(); }
  std::unique_ptr<common::Timer> AfterFunc(common::Duration d, std::function<void()> fn) override {
    auto timer = std::make_unique<Counted>(clock_.AfterFunc(d, std::move(fn)), changes_);
    // Counted after the timer exists, so a waiter woken by this change already finds it in the
    // manual clock's Pending.
    Count(changes_);
    return timer;
  }
  std::unique_ptr<common::Timer> Every(common::Duration period, std::function<void()> fn) override {
    auto timer = std::make_unique<Counted>(clock_.Every(period, std::move(fn)), changes_);
    Count(changes_);
    return timer;
  }
  // Static and given the counter, so that the timers below and the fixture's run thread can count
  // a change without a clock object.
  static void Count(Watched<uint64_t>& changes) {
    changes.Update([](uint64_t& n) { ++n; });
  }

 private:
  class Counted final : public common::Timer {
   public:
    Counted(std::unique_ptr<common::Timer> timer, Watched<uint64_t>& changes)
        : timer_(std::move(timer)), changes_(changes) {}
    ~Counted() override {
      // The inner timer goes first and the change is counted second; the other way round, a waiter
      // could wake, still see the old timer as pending and go back to sleep with no further change
      // to wake it.
      timer_.reset();
      Count(changes_);
    }
    bool Stop() override {
      const bool was = timer_->Stop();
      Count(changes_);
      return was;
    }
    bool Reset(common::Duration d) override {
      const bool was = timer_->Reset(d);
      Count(changes_);
      return was;
    }

   private:
    std::unique_ptr<common::Timer> timer_;
    Watched<uint64_t>& changes_;
  };

  common::ManualClock& clock_;
  Watched<uint64_t>& changes_;
};

// What the doubles saw, for the test to wait on.
struct Seen {
  int checks = 0;
  int healthAsks = 0;
  int restarts = 0;
  // Stays at -1 until verification has run, so an expected 0 also proves that the verify step was
  // reached.
  int stopsAtVerify = -1;  // StopAll calls when the new binary was verified
  bool verified = false;
  bool downloading = false;  // a held download has begun
};

// An updater over doubles of every step, the wall clock fixed and the loop's clock manual.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kindrel-updater-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer it is given, which is why the pattern is a named,
    // writable string. Each test so gets its own folder.
    dir_ = ::mkdtemp(pattern.data());
    testing::PutFile(dir_ / "kindrel", "kindrel 2.0.0");
  }
  // The order matters: the run thread uses updater_, so it is joined before the updater is
  // dropped, and the updater's destructor joins its install task, so the folder is removed when
  // neither can write to it.
  void TearDown() override {
    StopRun();
    updater_.reset();
    fs::remove_all(dir_);
  }

  Steps Doubles() {
    Steps s;
    s.check = [this](const common::Context& ctx, const Platform&, const std::string& version) {
      // Make passes 2.0.0-1-gf10775f, so this also checks that the updater cuts the build suffix
      // before it asks for a release.
      EXPECT_EQ(version, "2.0.0");
      // Counted before the gate, so a test that sees the count knows the check is under way and
      // not yet answered.
      seen_.Update([](Seen& v) { ++v.checks; });
      if (checkGate_) checkGate_->Wait();
      (void)ctx;
      return answer_;
    };
    s.download = [this](const common::Context& ctx, const std::string& target, Progress& downloaded,
                        const Release&) -> common::Status {
      // Fails before anything is written to the target.
      if (downloadError_) return common::Fail(*downloadError_);
      testing::PutFile(target, "archive");
      // 7 of release201's 12 bytes is 58.3 percent, which the status shows as 58.
      downloaded.Add(7);
      if (holdDownload_) {
        // Set after the bytes are added, so a test that has seen the flag can rely on the
        // progress.
        seen_.Update([](Seen& v) { v.downloading = true; });
        ctx.Wait();
        return ctx.Err();
      }
      return common::Ok();
    };
    s.extract = [](const common::Context&, const std::string& archive, ArchiveKind kind,
                   const std::string& staging) -> common::Result<StagedFiles> {
      EXPECT_TRUE(fs::exists(archive));
      // The kind follows from the .tar.gz in the release's file name.
      EXPECT_EQ(kind, ArchiveKind::Tar);
      testing::PutFile(fs::path(staging) / "kindrel", "kindrel 2.0.1");
      return StagedFiles{{"kindrel", (fs::path(staging) / "kindrel").string()}};
    };
    s.verify = [this](const common::Context&, const std::string& exe,
                      const std::string& version) -> common::Status {
      EXPECT_EQ(testing::ReadFile(exe), "kindrel 2.0.1");
      EXPECT_EQ(version, "2.0.1");
      seen_.Update([&](Seen& v) {
        v.verified = true;
        // Takes the number of StopAll calls at this moment, which tells whether devices were
        // stopped before or after the new binary had been verified.
        v.stopsAtVerify = sessions_.stops_;
      });
      if (verifyError_) return common::Fail(*verifyError_);
      return common::Ok();
    };
    s.healthy = [this](const common::Context&) {
      seen_.Update([](Seen& v) { ++v.healthAsks; });
      // Compared with the manual clock, so health begins at a chosen moment of the confirmation;
      // with healthyFrom_ empty the service stays unhealthy.
      return healthyFrom_ && clock_.Now() >= *healthyFrom_;
    };
    return s;
  }

  // The defaults make an enabled updater. When a test calls this again, the new updater is built
  // before the old one is released, because the right side of the assignment is evaluated first.
  void Make(std::string cloudUrl = "wss://cloud.example:8443/kindrel",
            std::string version = "2.0.0-1-gf10775f") {
    Options options;
    options.clock = &counting_;
    options.now = [this] { return wallNow_; };
    options.steps = Doubles();
    updater_ = New(
        dir_.string(), version, cloudUrl, "http://127.0.0.1:1/api/version",
        [this] { seen_.Update([](Seen& v) { ++v.restarts; }); }, auto_, sessions_,
        std::move(options));
  }
  void StartRun() {
    auto [ctx, cancel] = common::WithCancel(common::Context::Background());
    cancelRun_ = cancel;
    run_ = std::jthread([this, ctx = ctx] {
      updater_->Run(ctx);
      CountingClock::Count(changes_);  // a disabled updater's loop ends after the confirmation
    });
  }
  // May be called twice, as when a test ends the run itself and TearDown follows: the second join
  // is skipped because the thread is no longer joinable.
  void StopRun() {
    if (cancelRun_) cancelRun_();
    if (run_.joinable()) run_.join();
  }
  // Waits until done holds, testing it again after each change of the updater's timers and when
  // its loop ends; done runs with no lock of ours held, so it may take the updater's.
  bool AwaitAfterChanges(const std::function<bool()>& done) const {
    const auto deadline = std::chrono::steady_clock::now() + common::testing::kDeadline;
    for (;;) {
      // Read before done is tested: a change that comes between the test and the wait makes the
      // count differ already, so Await returns at once and the wake-up is not lost.
      const uint64_t seen = changes_.Get();
      if (done()) return true;
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= common::Duration::zero() ||
          !changes_.Await([&](uint64_t n) { return n != seen; },
                          std::chrono::duration_cast<common::Duration>(left))) {
        // Time is up; one last look catches a condition that came true without a change being
        // counted.
        return done();
      }
    }
  }
  // Moves the manual clock on in steps once the loop has armed a timer, until done holds.
  bool AdvanceUntil(const std::function<bool()>& done, common::Duration step, int steps = 100) {
    // The limit keeps a condition that does not come true from looping for good. At 10 s a step,
    // 100 steps are 1000 s of manual time, well past the 5 minute confirmation deadline.
    for (int i = 0; i < steps; ++i) {
      // The last step's effect may still be on its way while no timer is armed.
      if (!AwaitAfterChanges([&] { return done() || clock_.Pending() > 0; })) break;
      // The wait above also ends when a timer is merely pending, so done is tested again before
      // time moves; advancing once too often could trigger one more step than the test counts.
      if (done()) return true;
      clock_.Advance(step);
    }
    return done();
  }
  // Leaves the folder as a swap from 1.9.0 to 2.0.0 would: a pending record, and the old
  // executable in the backup a rollback restores from. Call it before Make, so that the new
  // updater finds the record.
  void WritePending() {
    record r;
    r.phase = kPhasePending;
    r.from = "1.9.0";
    r.to = "2.0.0";
    r.files = {"kindrel"};
    ASSERT_TRUE(store(dir_.string()).save(r));
    testing::PutFile(dir_ / ".update" / "backup" / "kindrel", "kindrel 1.9.0");
  }
  record Saved() {
    // Read through a fresh store, so this is what is on disk and not what the updater holds in
    // memory.
    auto r = store(dir_.string()).load();
    EXPECT_TRUE(r);
    return r.value_or(record{});
  }
  // The loop waits on its timer again after its n-th check (the check's own time limit is
  // disarmed before the check ends).
  bool AwaitLoopWaiting(int checks) {
    return AwaitAfterChanges([&] {
      // The count alone is not enough, as it rises when a check begins. One pending timer and a
      // state other than checking show that the check is over and the loop has armed its next
      // wait.
      return seen_.Get().checks == checks && clock_.Pending() == 1 &&
             updater_->Status().state != "checking";
    });
  }
  // The confirmation's outcome once the updater holds it (the files are in place by then).
  bool Committed() {
    auto r = updater_->Status().lastResult;
    return r && r->phase == kPhaseCommitted;
  }
  // For outcomes the doubles do not record, such as a failed install, which shows only in the
  // status.
  bool AwaitState(const std::string& state) {
    return common::testing::WaitUntil([&] { return updater_->Status().state == state; });
  }

  common::testing::ThreadsEnd threadsEnd_;
  fs::path dir_;
  common::ManualClock clock_;
  Watched<uint64_t> changes_;
  CountingClock counting_{clock_, changes_};
  // Midnight UTC on 15 December 2026. It does not move with the manual clock, so ages of saved
  // records and the last check's time are exact.
  utils::SysTime wallNow_ =
      utils::SysTime(std::chrono::sys_days(std::chrono::year(2026) / 12 / 15));
  FakeAuto auto_;
  FakeSessions sessions_;
  Watched<Seen> seen_;
  // The check double returns a copy of this; tests change it between checks, while none is
  // running.
  common::Result<Release> answer_ = release201();
  std::optional<common::Error> downloadError_;
  bool holdDownload_ = false;  // the download waits for its context to end
  std::optional<common::Error> verifyError_;
  std::optional<common::TimePoint> healthyFrom_;
  // When set, the check double blocks until this context ends, which lets a test hold a check
  // open.
  std::optional<common::Context> checkGate_;
  // Declared after the clocks and doubles it is given by reference, so they outlive it.
  std::shared_ptr<Updater> updater_;
  common::CancelFunc cancelRun_;
  std::jthread run_;
};

TEST_F(UpdaterTest, DisabledRefusesYetConfirmsAPendingUpdate) {
  struct Case {
    const char* name;
    std::string cloudUrl;
    std::string version;
    // An empty text means that some error must show, without fixing its wording.
    std::string error;
  };
  const Case cases[] = {
      {"no credentials", "", "2.0.0", ""},
      {"plain websocket", "ws://cloud.example/kindrel", "2.0.0", ""},
      {"no version", "wss://cloud.example/kindrel", "", "build has no version"},
      {"version with a letter", "wss://cloud.example/kindrel", "v2.0.0", "build has no version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WritePending();
    // The manual clock keeps its time from one case to the next, so the moment is taken afresh;
    // the first health request then already succeeds.
    healthyFrom_ = clock_.Now();
    Make(c.cloudUrl, c.version);
    UpdateStatus s = updater_->Status();
    EXPECT_FALSE(s.enabled);
    EXPECT_FALSE(s.error.empty());
    if (!c.error.empty()) {
      EXPECT_EQ(s.error, c.error);
    }
    EXPECT_TRUE(common::Is(updater_->Check(common::Context()).error(), ErrUpdatesDisabled));
    EXPECT_TRUE(common::Is(updater_->Install(true).error(), ErrUpdatesDisabled));

    StartRun();
    ASSERT_TRUE(AdvanceUntil([&] { return Committed(); }, 10s));
    // Nothing has cancelled the context here, so this join ends only if Run returns by itself.
    run_.join();  // a disabled updater's loop ends after the confirmation
    cancelRun_ = nullptr;
    EXPECT_EQ(seen_.Get().checks, 0);
    EXPECT_EQ(Saved().phase, kPhaseCommitted);
    updater_.reset();
    // Removes this case's committed record and other leftovers, so the next one starts from its
    // own pending record.
    fs::remove_all(dir_ / ".update");
  }
}

TEST_F(UpdaterTest, SwitchingAutoUpdateOnChecksAtOnceAndInstalls) {
  Make();
  StartRun();
  ASSERT_TRUE(clock_.AwaitPending(1));  // the first check's timer
  EXPECT_EQ(seen_.Get().checks, 0);
  // The manual clock is not advanced in this test, so the check that follows can come only from
  // the wake-up this call sends, not from the 60 s timer.
  UpdateStatus s = updater_->SetAutoUpdate(true);
  EXPECT_TRUE(s.autoUpdate);
  EXPECT_TRUE(auto_.AutoUpdate());
  ASSERT_TRUE(seen_.Await([](const Seen& v) { return v.restarts == 1; }));
  EXPECT_EQ(seen_.Get().checks, 1);
  EXPECT_EQ(testing::ReadFile(dir_ / "kindrel"), "kindrel 2.0.1");
  EXPECT_EQ(updater_->Status().state, "restarting");
  record r = Saved();
  // Pending and not committed: the swap is done, but the new version has yet to confirm itself
  // after the restart.
  EXPECT_EQ(r.phase, kPhasePending);
  EXPECT_EQ(r.from, "2.0.0");
  EXPECT_EQ(r.to, "2.0.1");
  EXPECT_FALSE(fs::exists(dir_ / ".update" / "download"));
  EXPECT_FALSE(fs::exists(dir_ / ".update" / "staging"));
}

TEST_F(UpdaterTest, AutoInstallRefusedForRunningDevicesIsRetriedAfterRetryBusy) {
  auto_.SetAutoUpdate(true);
  sessions_.running_ = 1;
  Make();
  StartRun();
  ASSERT_TRUE(clock_.AwaitPending(1));
  clock_.Advance(60s);
  // The retry timer must be armed at 1:00 before time moves on, or the count to the next check
  // would start from a later moment.
  ASSERT_TRUE(AwaitLoopWaiting(1));
  // Brings the clock to 10:59, one second short of the retry at 11:00, which is 10 minutes after
  // the refusal and long before the regular 6 hour check.
  clock_.Advance(10min - 1s);
  EXPECT_EQ(seen_.Get().checks, 1);
  sessions_.running_ = 0;
  clock_.Advance(1s);
  ASSERT_TRUE(seen_.Await([](const Seen& v) { return v.restarts == 1; }));
  // The retry runs a whole new check before it installs, hence two.
  EXPECT_EQ(seen_.Get().checks, 2);
  // An automatic install does not force its way: it waited for the devices to end and stopped
  // none.
  EXPECT_EQ(sessions_.stops_, 0);
}

TEST_F(UpdaterTest, ForcedInstallStopsTheDevicesOnlyAfterVerification) {
  sessions_.running_ = 2;
  Make();
  // The loop is not started here; checks and installs asked for through the API work without it.
  ASSERT_TRUE(updater_->Check(common::Context()));
  EXPECT_TRUE(common::Is(updater_->Install(false).error(), ErrDevicesBusy));
  ASSERT_TRUE(updater_->Install(true));
  ASSERT_TRUE(seen_.Await([](const Seen& v) { return v.restarts == 1; }));
  // No device had been stopped when the binary was verified, so a failed download or a bad binary
  // would not have interrupted them; the single stop came later.
  EXPECT_EQ(seen_.Get().stopsAtVerify, 0);
  EXPECT_EQ(sessions_.stops_, 1);
  EXPECT_EQ(testing::ReadFile(dir_ / "kindrel"), "kindrel 2.0.1");
}

// The status shows the share downloaded; ending the loop's context (the service shutting down)
// aborts the install, which fails like any other.
TEST_F(UpdaterTest, DownloadShowsProgressAndEndsWithTheService) {
  holdDownload_ = true;
  Make();
  // The install's context is a child of the loop's, so the loop must be running for StopRun to
  // reach the held download.
  StartRun();
  ASSERT_TRUE(clock_.AwaitPending(1));
  ASSERT_TRUE(updater_->Check(common::Context()));
  ASSERT_TRUE(updater_->Install(false));
  ASSERT_TRUE(seen_.Await([](const Seen& v) { return v.downloading; }));
  UpdateStatus s = updater_->Status();
  EXPECT_EQ(s.state, "downloading");
  EXPECT_EQ(s.progress, 58);  // 7 of 12 bytes
  // Force overrides running devices, not an install already under way.
  EXPECT_TRUE(common::Is(updater_->Install(true).error(), ErrUpdateInProgress));
  StopRun();
  ASSERT_TRUE(AwaitState("error"));
  EXPECT_EQ(updater_->Status().error, "update to 2.0.1 failed: context canceled");
  EXPECT_EQ(updater_->Status().progress, 0);
  EXPECT_EQ(testing::ReadFile(dir_ / "kindrel"), "kindrel 2.0.0");
  EXPECT_FALSE(fs::exists(dir_ / ".update" / "download"));
}

TEST_F(UpdaterTest, FailedInstallShowsTheErrorAndLeavesTheFilesAlone) {
  struct Case {
    const char* name;
    bool failDownload;
    bool verifyFails;
  };
  const Case cases[] = {{"download", true, false}, {"verification", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.failDownload)
      downloadError_ = common::Error("build size mismatch: got 13 bytes, want 12");
    if (c.verifyFails)
      verifyError_ = common::Error("new binary reports version \"2.0.2\", want \"2.0.1\"");
    Make();
    ASSERT_TRUE(updater_->Check(common::Context()));
    ASSERT_TRUE(updater_->Install(false));
    ASSERT_TRUE(AwaitState("error"));
    UpdateStatus s = updater_->Status();
    EXPECT_EQ(s.error, "update to 2.0.1 failed: " +
                           (c.failDownload ? *downloadError_ : *verifyError_).Message());
    EXPECT_EQ(testing::ReadFile(dir_ / "kindrel"), "kindrel 2.0.0");
    EXPECT_FALSE(fs::exists(dir_ / ".update" / "download"));
    EXPECT_FALSE(fs::exists(dir_ / ".update" / "staging"));
    // The record is saved after verification, so neither failure leaves one for the next start to
    // act on.
    EXPECT_FALSE(fs::exists(dir_ / ".update" / "state.json"));
    EXPECT_EQ(seen_.Get().restarts, 0);
    // A successful check clears the failure.
    ASSERT_TRUE(updater_->Check(common::Context()));
    EXPECT_EQ(updater_->Status().state, "idle");
    EXPECT_EQ(updater_->Status().error, "");
    // Both errors are cleared so that the next case fails only at its own step.
    downloadError_.reset();
    verifyError_.reset();
  }
}

// What a kill during an install leaves (a download of up to a whole release, the staging
// folder) is gone once the next start has made the updater.
TEST_F(UpdaterTest, TheNextStartRemovesWhatAKilledInstallLeft) {
  testing::PutFile(dir_ / ".update" / "download" / "build", std::string(4096, 'x'));
  testing::PutFile(dir_ / ".update" / "staging" / "kindrel", "kindrel 2.0.1");
  // Run is not started, so the cleaning is done by the time New returns.
  Make();
  EXPECT_FALSE(fs::exists(dir_ / ".update" / "download"));
  EXPECT_FALSE(fs::exists(dir_ / ".update" / "staging"));
  EXPECT_EQ(testing::ReadFile(dir_ / "kindrel"), "kindrel 2.0.0");
}

TEST_F(UpdaterTest, KnownBadIsNeverInstalledAutomaticallyButOnRequest) {
  record r;
  r.phase = kPhaseRolledBack;
  r.to = "2.0.1";
  r.badVersions = {"2.0.1"};
  // A day before the fixed wall clock, far outside the 15 minutes of kRecentRollback, so the
  // status starts as idle and not as a failed update.
  r.finishedAt = "2026-12-14T00:00:00Z";
  ASSERT_TRUE(store(dir_.string()).save(r));
  auto_.SetAutoUpdate(true);
  Make();
  StartRun();
  ASSERT_TRUE(clock_.AwaitPending(1));
  clock_.Advance(60s);
  ASSERT_TRUE(AwaitLoopWaiting(1));  // no install started
  UpdateStatus s = updater_->Status();
  EXPECT_TRUE(s.knownBad);
  EXPECT_TRUE(s.available);
  EXPECT_TRUE(s.installable);
  EXPECT_EQ(s.state, "idle");
  EXPECT_EQ(s.lastResult->phase, kPhaseRolledBack);
  // A plain request is enough; a known bad version needs no force.
  ASSERT_TRUE(updater_->Install(false));
  ASSERT_TRUE(seen_.Await([](const Seen& v) { return v.restarts == 1; }));
  // The new pending record carries the list over, with no second entry for the same version.
  EXPECT_EQ(Saved().badVersions, std::vector<std::string>{"2.0.1"});
}

TEST_F(UpdaterTest, HealthyAnswerAtTwoAndAHalfMinutesCommits) {
  WritePending();
  healthyFrom_ = clock_.Now() + 150s;
  Make();
  StartRun();
  // Steps equal to the poll interval let each health request fall on its own step, which makes the
  // count below exact.
  ASSERT_TRUE(AdvanceUntil([&] { return Committed(); }, 10s));
  Seen v = seen_.Get();
  EXPECT_EQ(v.healthAsks, 4);  // 2:00, 2:10, 2:20, 2:30
  EXPECT_EQ(v.restarts, 0);
  EXPECT_FALSE(fs::exists(dir_ / ".update" / "backup"));
  EXPECT_EQ(updater_->Status().state, "idle");
  EXPECT_EQ(Saved().phase, kPhaseCommitted);
}

TEST_F(UpdaterTest, NoHealthyAnswerByTheDeadlineRollsBackAndRestarts) {
  WritePending();
  Make();
  StartRun();
  ASSERT_TRUE(AdvanceUntil([&] { return seen_.Get().restarts == 1; }, 10s));
  // (300 - 120) / 10 + 1 = 19: the request at the deadline itself is still made before the
  // rollback.
  EXPECT_EQ(seen_.Get().healthAsks, 19);  // every 10 s from 2:00 to 5:00
  record r = Saved();
  EXPECT_EQ(r.phase, kPhaseRolledBack);
  EXPECT_EQ(r.error, "version 2.0.0-1-gf10775f did not become healthy in 5m0s");
  // The error above names the full build text, while the list holds the plain version, the form in
  // which releases are named.
  EXPECT_EQ(r.badVersions, std::vector<std::string>{"2.0.0"});
  EXPECT_EQ(testing::ReadFile(dir_ / "kindrel"), "kindrel 1.9.0");
  EXPECT_EQ(updater_->Status().state, "restarting");
}

TEST_F(UpdaterTest, ConfirmationShowsIdleButRefusesChecksAndInstalls) {
  WritePending();
  Make();
  StartRun();
  // The clock stays where it is, so the confirmation remains in its first wait for the whole test.
  ASSERT_TRUE(clock_.AwaitPending(1));
  UpdateStatus s = updater_->Status();
  EXPECT_EQ(s.state, "idle");
  EXPECT_EQ(s.lastResult->phase, kPhasePending);
  EXPECT_TRUE(common::Is(updater_->Check(common::Context()).error(), ErrUpdateInProgress));
  // The status shows idle, yet the updater counts as busy until the confirmation is decided, and
  // force does not change that.
  EXPECT_TRUE(common::Is(updater_->Install(true).error(), ErrUpdateInProgress));
  EXPECT_EQ(seen_.Get().checks, 0);
}

TEST_F(UpdaterTest, InstallWhileACheckRunsIsRefused) {
  auto [gate, open] = common::WithCancel(common::Context::Background());
  checkGate_ = gate;
  Make();
  // Check blocks until it has its answer, so it runs on a thread of its own while the test looks
  // at the updater.
  std::jthread check([&] { (void)updater_->Check(common::Context()); });
  ASSERT_TRUE(seen_.Await([](const Seen& v) { return v.checks == 1; }));
  EXPECT_EQ(updater_->Status().state, "checking");
  EXPECT_TRUE(common::Is(updater_->Install(false).error(), ErrUpdateInProgress));
  EXPECT_TRUE(common::Is(updater_->Check(common::Context()).error(), ErrUpdateInProgress));
  // Cancelling the gate lets the held check go on; it must come before the join, which would
  // otherwise wait for good.
  open();
  check.join();
  EXPECT_EQ(updater_->Status().state, "idle");
  EXPECT_TRUE(updater_->Status().available);
}

TEST_F(UpdaterTest, RefusalsComeInTheirOrder) {
  Make();
  EXPECT_TRUE(common::Is(updater_->Install(false).error(), ErrNoUpdate));
  answer_ = [] {
    Release r = release201();
    // An installer package instead of an archive: the release is shown but cannot be installed
    // from here.
    r.fileName = "kindrel-2.0.1.msi";
    return r;
  }();
  ASSERT_TRUE(updater_->Check(common::Context()));
  EXPECT_FALSE(updater_->Status().installable);
  EXPECT_TRUE(common::Is(updater_->Install(false).error(), ErrManualInstall));
  answer_ = [] {
    Release r = release201();
    // The file name is good again, so only the malformed digest can cause the refusal.
    r.sha256 = "abc";
    return r;
  }();
  ASSERT_TRUE(updater_->Check(common::Context()));
  EXPECT_TRUE(common::Is(updater_->Install(false).error(), ErrManualInstall));
  answer_ = common::Fail("check update: unexpected status 500");
  EXPECT_FALSE(updater_->Check(common::Context()));
  UpdateStatus s = updater_->Status();
  EXPECT_EQ(s.error, "check update: unexpected status 500");
  // Unlike a failed install, a failed check leaves the state idle and shows only its error text.
  EXPECT_EQ(s.state, "idle");
  EXPECT_EQ(s.latest, "2.0.1");  // the last release stays
  EXPECT_EQ(s.lastCheckAt, "2026-12-15T00:00:00Z");
}

TEST_F(UpdaterTest, RecentRollbackShowsAsAFailedUpdate) {
  struct Case {
    const char* name;
    std::string finishedAt;
    std::string state;
  };
  // Measured against midnight on the 15th: 23:55 is 5 minutes ago, within kRecentRollback's 15,
  // and 23:40 is 20 minutes ago, outside it. The last result is shown in both cases.
  const Case cases[] = {{"five minutes ago", "2026-12-14T23:55:00Z", "error"},
                        {"twenty minutes ago", "2026-12-14T23:40:00Z", "idle"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record r;
    r.phase = kPhaseRolledBack;
    r.from = "2.0.0";
    r.to = "2.0.1";
    r.error = "version 2.0.1 did not start properly 3 times";
    r.finishedAt = c.finishedAt;
    ASSERT_TRUE(store(dir_.string()).save(r));
    Make();
    UpdateStatus s = updater_->Status();
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.error, c.state == "error" ? r.error : "");
    ASSERT_TRUE(s.lastResult);
    EXPECT_EQ(s.lastResult->to, "2.0.1");
    EXPECT_EQ(s.lastResult->finishedAt, c.finishedAt);
  }
}

// The real steps against the fake cloud's software service over HTTPS: the check, the download
// with its digest, the extraction of a tar.gz the test makes and the run of the new kindrel (a
// script that prints its version); only the health request is a double.
class UpdaterCloudTest : public UpdaterTest {
 protected:
  void SetUp() override {
    // First, because the archive below is written into the folder it creates.
    UpdaterTest::SetUp();
    ASSERT_TRUE(cloud_.Start("k-update"));
    // Both files sit under a top folder named after the release, yet must end up directly in the
    // install folder. The script reports 2.0.1-3-gabcdef0, which has to pass as release 2.0.1.
    std::string archive = testing::WriteArchive(
        dir_.string(), testing::Format::TarGz,
        {{"kindrel-2.0.1/kindrel",
          "#!/bin/sh\necho 'Current version: 2.0.1-3-gabcdef0 Build:202612160000'\n"},
         {"kindrel-2.0.1/vesk", "vesk 2.0.1"}});
    fs::rename(archive, dir_ / "build.tar.gz");
  }
  void MakeReal(tools::fakecloud::ArtifactMode mode) {
    auto info = cloud_.Artifact("kindrel-2.0.1", (dir_ / "build.tar.gz").string(), mode);
    ASSERT_TRUE(info);
    ASSERT_TRUE(cloud_.Releases({}, {200, testing::Release201(*info).dump(), 0}));
    Options options;
    // The plain manual clock and not the counting one, so the helpers that wait for timer changes
    // do not serve an updater made here.
    options.clock = &clock_;
    options.now = [this] { return wallNow_; };
    // The other steps stay empty, and New fills them with the real ones.
    options.steps.healthy = [](const common::Context&) { return true; };
    // Without the fake cloud's own root the HTTPS requests would fail on its certificate.
    options.extraRoots = tools::fakecloud::FakeCloud::CaPem();
    updater_ = New(
        dir_.string(), "2.0.0-1-gf10775f", cloud_.Url("/kindrel"), "http://127.0.0.1:1/api/version",
        [this] { seen_.Update([](Seen& v) { ++v.restarts; }); }, auto_, sessions_,
        std::move(options));
  }

  tools::fakecloud::FakeCloud cloud_;
};

TEST_F(UpdaterCloudTest, InstallsARelease) {
  MakeReal(tools::fakecloud::ArtifactMode::Exact);
  auto checked = updater_->Check(common::Context());
  ASSERT_TRUE(checked) << checked.error().Message();
  auto query = cloud_.WaitTap("check", 10s);
  ASSERT_TRUE(query);
  EXPECT_EQ((*query)["query"],
            nlohmann::json(
                {{"arch", "X64"}, {"channel", "STABLE"}, {"os", "LINUX"}, {"version", "2.0.0"}}));
  EXPECT_TRUE(checked->installable);
  // The download address keeps the cloud's host and port but replaces the /kindrel path.
  EXPECT_EQ(checked->downloadUrl, "https://localhost:" + std::to_string(cloud_.Port()) +
                                      "/software/artifacts/kindrel-2.0.1/download");
  ASSERT_TRUE(updater_->Install(false));
  ASSERT_TRUE(seen_.Await([](const Seen& v) { return v.restarts == 1; }))
      << updater_->Status().error;
  EXPECT_TRUE(testing::ReadFile(dir_ / "kindrel").starts_with("#!/bin/sh"));
  EXPECT_EQ(testing::ReadFile(dir_ / "vesk"), "vesk 2.0.1");
  record r = Saved();
  EXPECT_EQ(r.phase, kPhasePending);
  // The executable itself comes last; a plain walk over the sorted staged names would put it
  // first. vesk is listed although the folder had none before.
  EXPECT_EQ(r.files, (std::vector<std::string>{"vesk", "kindrel"}));
  EXPECT_FALSE(fs::exists(dir_ / ".update" / "download"));
  EXPECT_FALSE(fs::exists(dir_ / ".update" / "staging"));
}

TEST_F(UpdaterCloudTest, WrongDigestNeverReachesTheInstalledFiles) {
  MakeReal(tools::fakecloud::ArtifactMode::Corrupt);
  ASSERT_TRUE(updater_->Check(common::Context()));
  ASSERT_TRUE(updater_->Install(false));
  ASSERT_TRUE(AwaitState("error"));
  // The digest is what fails, so the corrupt build got past the size check.
  EXPECT_TRUE(updater_->Status().error.starts_with("update to 2.0.1 failed: build sha256 mismatch"))
      << updater_->Status().error;
  EXPECT_EQ(testing::ReadFile(dir_ / "kindrel"), "kindrel 2.0.0");
  // The folder had no vesk before, so its absence shows that nothing was moved in from the
  // archive.
  EXPECT_FALSE(fs::exists(dir_ / "vesk"));
  EXPECT_FALSE(fs::exists(dir_ / ".update" / "staging"));
  EXPECT_FALSE(fs::exists(dir_ / ".update" / "state.json"));
}

}  // namespace
}  // namespace kindrel::updater
