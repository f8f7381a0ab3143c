#include "kindrel/internal/updater/state.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "common/json/json.hpp"
#include "kindrel/internal/updater/archive_testing.hpp"
#include "kindrel/internal/updater/boot.hpp"

namespace kindrel::updater {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

const utils::SysTime kNow =
    utils::SysTime(std::chrono::sys_days(std::chrono::year(2026) / 12 / 15)) +
    std::chrono::hours(21) + std::chrono::milliseconds(250);

// An installation folder of its own per test: kindrel (and vesk when asked) with a content that
// names their version.
class Installation : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kindrel-update-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    testing::PutFile(dir_ / "kindrel", "kindrel 2.0.0");
  }
  void TearDown() override { fs::remove_all(dir_); }

  store Store() const {
    return store(dir_.string(), [] { return kNow; });
  }
  // Staged executables of a new version, as the extraction leaves them.
  std::map<std::string, std::string> Stage(const std::vector<std::string>& names) const {
    std::map<std::string, std::string> files;
    for (const std::string& name : names) {
      fs::path p = dir_ / ".update" / "staging" / name;
      testing::PutFile(p, name + " 2.0.1");
      files[name] = p.string();
    }
    return files;
  }
  // As the updater swaps: over the record it holds, so badVersions carries over.
  record Swapped(const std::vector<std::string>& names) const {
    record r = Saved();
    r.from = "2.0.0";
    r.to = "2.0.1";
    auto swapped = Store().swap(Stage(names), r);
    EXPECT_TRUE(swapped) << swapped.error().Message();
    return swapped.value_or(record{});
  }
  record Saved() const {
    auto r = Store().load();
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(record{});
  }

  fs::path dir_;
};

TEST_F(Installation, RecordIsWrittenIndentedWithEmptyKeysLeftOut) {
  record r;
  r.phase = kPhasePending;
  r.from = "2.0.0";
  r.to = "2.0.1";
  r.files = {"kindrel"};
  r.startedAt = "2026-12-15T21:00:00.25Z";
  ASSERT_TRUE(Store().save(r));
  EXPECT_EQ(testing::ReadFile(dir_ / ".update" / "state.json"),
            "{\n"
            "  \"phase\": \"pending\",\n"
            "  \"from\": \"2.0.0\",\n"
            "  \"to\": \"2.0.1\",\n"
            "  \"files\": [\n"
            "    \"kindrel\"\n"
            "  ],\n"
            "  \"startedAt\": \"2026-12-15T21:00:00.25Z\"\n"
            "}\n");
  EXPECT_EQ(modeOf(dir_ / ".update"), 0700u);
  EXPECT_EQ(modeOf(dir_ / ".update" / "state.json"), 0600u);
  EXPECT_FALSE(fs::exists(dir_ / ".update" / "state.json.tmp"));
  EXPECT_EQ(Saved(), r);
}

TEST_F(Installation, LoadRefusesWhatIsNoRecord) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // the start of the message
  };
  const Case cases[] = {
      {"not json", "{\"phase\": ", "decode update state: json: "},
      {"attempts as text", "{\"attempts\": \"3\"}", "decode update state: json: "},
      {"a time that is none", "{\"finishedAt\": \"yesterday\"}",
       "decode update state: finishedAt: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::PutFile(dir_ / ".update" / "state.json", c.text);
    auto r = Store().load();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with(c.error)) << r.error().Message();
  }
  fs::remove_all(dir_ / ".update" / "state.json");
  fs::create_directories(dir_ / ".update" / "state.json");
  auto r = Store().load();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("read update state: ")) << r.error().Message();
}

TEST_F(Installation, BootWithoutRecordDoesNothing) {
  EXPECT_TRUE(Boot(dir_.string(), "2.0.0"));
  EXPECT_FALSE(fs::exists(dir_ / ".update"));
}

TEST_F(Installation, BootReturnsTheDecodeErrorOfACorruptRecord) {
  testing::PutFile(dir_ / ".update" / "state.json", "{not json");
  auto st = Boot(dir_.string(), "2.0.0");
  ASSERT_FALSE(st);
  EXPECT_TRUE(common::Is(st.error(), common::json::ErrSyntax)) << st.error().Message();
  EXPECT_TRUE(st.error().Message().starts_with("decode update state: "));
  EXPECT_EQ(testing::ReadFile(dir_ / ".update" / "state.json"), "{not json");
}

// Three starts count; the fourth puts the old files back and asks for a restart. A second
// rollback of the same version lists it once.
TEST_F(Installation, FourthStartOfAPendingVersionRollsItBack) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Swapped({"kindrel"});
    EXPECT_EQ(testing::ReadFile(dir_ / "kindrel"), "kindrel 2.0.1");
    for (int attempt = 1; attempt <= 3; ++attempt) {
      ASSERT_TRUE(Boot(dir_.string(), "2.0.1-3-gabcdef0"));
      record r = Saved();
      EXPECT_EQ(r.phase, kPhasePending);
      EXPECT_EQ(r.attempts, attempt);
    }
    auto st = Boot(dir_.string(), "2.0.1-3-gabcdef0");
    ASSERT_FALSE(st);
    EXPECT_TRUE(common::Is(st.error(), ErrRolledBack));
    EXPECT_EQ(st.error().Message(), "update rolled back");
    record r = Saved();
    EXPECT_EQ(r.phase, kPhaseRolledBack);
    EXPECT_EQ(r.error, "version 2.0.1 did not start properly 3 times");
    EXPECT_TRUE(utils::ParseRFC3339(r.finishedAt)) << r.finishedAt;  // the system's time
    EXPECT_EQ(r.badVersions, std::vector<std::string>{"2.0.1"});
    EXPECT_EQ(testing::ReadFile(dir_ / "kindrel"), "kindrel 2.0.0");
    EXPECT_EQ(testing::ReadFile(dir_ / ".update" / "failed" / "kindrel"), "kindrel 2.0.1");
    // The restored version starts normally.
    EXPECT_TRUE(Boot(dir_.string(), "2.0.0"));
  }
}

TEST_F(Installation, SwapIntoAnInstallationWithoutVeskAndRollBack) {
  record r = Swapped({"kindrel", "vesk"});
  EXPECT_EQ(r.files, (std::vector<std::string>{"vesk", "kindrel"}));
  EXPECT_EQ(r.phase, kPhasePending);
  EXPECT_EQ(r.attempts, 0);
  EXPECT_EQ(r.startedAt, "2026-12-15T21:00:00.25Z");
  EXPECT_EQ(Saved(), r);
  EXPECT_EQ(testing::ReadFile(dir_ / "vesk"), "vesk 2.0.1");
  EXPECT_FALSE(fs::exists(dir_ / ".update" / "backup" / "vesk"));
  EXPECT_EQ(testing::ReadFile(dir_ / ".update" / "backup" / "kindrel"), "kindrel 2.0.0");

  auto rolled = Store().rollback("why", r);
  ASSERT_TRUE(rolled) << rolled.error().Message();
  EXPECT_FALSE(fs::exists(dir_ / "vesk"));
  EXPECT_EQ(testing::ReadFile(dir_ / ".update" / "failed" / "vesk"), "vesk 2.0.1");
  EXPECT_EQ(testing::ReadFile(dir_ / "kindrel"), "kindrel 2.0.0");
  EXPECT_EQ(Saved().error, "why");
}

TEST_F(Installation, ArchiveWithoutVeskSwapsKindrelAlone) {
  testing::PutFile(dir_ / "vesk", "vesk 2.0.0");
  record r = Swapped({"kindrel"});
  EXPECT_EQ(r.files, std::vector<std::string>{"kindrel"});
  EXPECT_EQ(testing::ReadFile(dir_ / "vesk"), "vesk 2.0.0");
  EXPECT_EQ(testing::ReadFile(dir_ / "kindrel"), "kindrel 2.0.1");
}

TEST_F(Installation, FailedReplaceRestoresWhatWasReplacedAndWritesNoRecord) {
  testing::PutFile(dir_ / "vesk", "vesk 2.0.0");
  auto files = Stage({"kindrel", "vesk"});
  fs::remove(files["kindrel"]);  // vesk goes in, then kindrel cannot
  record r;
  r.to = "2.0.1";
  auto swapped = Store().swap(files, r);
  ASSERT_FALSE(swapped);
  EXPECT_TRUE(swapped.error().Message().starts_with("install kindrel: "))
      << swapped.error().Message();
  EXPECT_EQ(testing::ReadFile(dir_ / "kindrel"), "kindrel 2.0.0");
  EXPECT_EQ(testing::ReadFile(dir_ / "vesk"), "vesk 2.0.0");
  EXPECT_FALSE(fs::exists(dir_ / ".update" / "state.json"));
}

TEST_F(Installation, FailedSaveAfterTheSwapRestoresEverything) {
  fs::create_directories(dir_ / ".update" / "state.json" / "in-the-way");
  record r;
  r.to = "2.0.1";
  auto swapped = Store().swap(Stage({"kindrel"}), r);
  ASSERT_FALSE(swapped);
  EXPECT_TRUE(swapped.error().Message().starts_with("replace update state: "))
      << swapped.error().Message();
  EXPECT_EQ(testing::ReadFile(dir_ / "kindrel"), "kindrel 2.0.0");
}

TEST_F(Installation, CommitKeepsTheRecordAndDropsBackupAndFailed) {
  record r = Swapped({"kindrel"});
  fs::create_directories(dir_ / ".update" / "failed");
  auto committed = Store().commit(r);
  ASSERT_TRUE(committed);
  EXPECT_EQ(committed->phase, kPhaseCommitted);
  EXPECT_EQ(committed->finishedAt, "2026-12-15T21:00:00.25Z");
  EXPECT_EQ(Saved(), *committed);
  EXPECT_FALSE(fs::exists(dir_ / ".update" / "backup"));
  EXPECT_FALSE(fs::exists(dir_ / ".update" / "failed"));
  EXPECT_EQ(testing::ReadFile(dir_ / "kindrel"), "kindrel 2.0.1");
}

// Runs fn in a child process that SIGKILL ends just before its n-th change of an installed file
// or the record (1: before the first); true when the kill came, false when fn got through first.
bool KilledBeforeChange(int n, const std::function<void(const ChangeHook&)>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int seen = 0;
    fn([&](std::string_view) {
      if (++seen == n) ::raise(SIGKILL);
    });
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// How the service manager runs the installation after a kill: at each start the unit's step
// (when the unit has it), then the installed kindrel, which must be there. 2.0.0 works; 2.0.1
// fails, after its own boot check or before it.
struct Restarts {
  bool unitStep;
  bool failsBeforeCheck;
};

class KilledInstallation : public Installation {
 protected:
  void SetUp() override {
    Installation::SetUp();
    testing::PutFile(dir_ / "vesk", "vesk 2.0.0");
  }
  // Restarts until 2.0.0 runs with nothing left to undo; the starts of 2.0.1 it took.
  int StartsOfTheNewVersion(const Restarts& how) {
    for (int start = 1; start <= 8; ++start) {
      if (how.unitStep) {
        EXPECT_TRUE(UnitStart(dir_.string()));
      }
      std::string installed = testing::ReadFile(dir_ / "kindrel");
      EXPECT_TRUE(installed == "kindrel 2.0.0" || installed == "kindrel 2.0.1") << installed;
      if (installed == "kindrel 2.0.1") {
        ++newStarts_;
        if (!how.failsBeforeCheck) {
          auto st = Boot(dir_.string(), "2.0.1");
          EXPECT_TRUE(st || common::Is(st.error(), ErrRolledBack)) << st.error().Message();
        }
        continue;
      }
      auto st = Boot(dir_.string(), "2.0.0");
      EXPECT_TRUE(st) << st.error().Message();
      if (st) return newStarts_;
    }
    ADD_FAILURE() << "2.0.0 never came up";
    return newStarts_;
  }
  // The old version whole, and nothing left pending.
  void ExpectTheOldInstallation() {
    EXPECT_EQ(testing::ReadFile(dir_ / "kindrel"), "kindrel 2.0.0");
    EXPECT_EQ(testing::ReadFile(dir_ / "vesk"), "vesk 2.0.0");
    record r = Saved();
    EXPECT_NE(r.phase, kPhasePending);
    EXPECT_NE(r.phase, kPhaseSwapping);
    EXPECT_NE(r.phase, kPhaseRollingBack);
  }
  // For each way of restarting, attempt (which returns whether its kill came) with n = 1, 2, ...
  // in a fresh installation each time, up to the first n that got through.
  void AtEveryKill(const std::function<bool(const Restarts& how, int n)>& attempt) {
    const Restarts ways[] = {{false, false}, {true, false}, {true, true}};
    for (const Restarts& how : ways) {
      for (int n = 1;; ++n) {
        SCOPED_TRACE(::testing::Message() << "unit step " << how.unitStep << ", fails before check "
                                          << how.failsBeforeCheck << ", kill before change " << n);
        TearDown();
        SetUp();
        newStarts_ = 0;
        if (!attempt(how, n)) break;
      }
    }
  }

  int newStarts_ = 0;
};

// A kill before each link and rename of the swap, and none: every time the restarts find a
// whole kindrel and the failing 2.0.1 is rolled back, at the fourth start once the swap got
// through (with the unit's step whether 2.0.1 fails before or after its own boot check) and at
// the first when the swap was cut short.
TEST_F(KilledInstallation, KillAtEveryChangeOfTheSwapThenRestarts) {
  AtEveryKill([&](const Restarts& how, int n) {
    auto staged = Stage({"kindrel", "vesk"});
    bool killed = KilledBeforeChange(n, [&](const ChangeHook& hook) {
      record r;
      r.from = "2.0.0";
      r.to = "2.0.1";
      (void)store(dir_.string(), {}, hook).swap(staged, r);
    });
    const bool swapped = Saved().phase == kPhasePending;
    EXPECT_EQ(swapped, !killed);
    // The fourth start rolls back: in the unit's step, or in the new program's own check.
    const int runs = StartsOfTheNewVersion(how);
    if (swapped) {
      EXPECT_EQ(runs, kMaxAttempts + (how.unitStep ? 0 : 1));
    } else {
      EXPECT_LE(runs, how.unitStep ? 0 : 1);
    }
    ExpectTheOldInstallation();
    record r = Saved();
    EXPECT_EQ(r.badVersions,
              swapped ? std::vector<std::string>{"2.0.1"} : std::vector<std::string>{});
    return killed;
  });
}

// An installation without vesk gets one from the swap; a kill anywhere in it leaves none.
TEST_F(KilledInstallation, KillDuringASwapThatAddsVeskLeavesNoVesk) {
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    TearDown();
    Installation::SetUp();
    auto staged = Stage({"kindrel", "vesk"});
    bool killed = KilledBeforeChange(n, [&](const ChangeHook& hook) {
      record r;
      r.to = "2.0.1";
      (void)store(dir_.string(), {}, hook).swap(staged, r);
    });
    if (!killed) break;
    ASSERT_TRUE(UnitStart(dir_.string()));
    EXPECT_EQ(testing::ReadFile(dir_ / "kindrel"), "kindrel 2.0.0");
    EXPECT_FALSE(fs::exists(dir_ / "vesk"));
  }
}

// A kill before each change of the rollback that the fourth start makes (the record saved
// rolling back, for each file its link into failed/ and the rename of its backup, the record
// saved rolled back), and none: whichever way the service restarts, it ends on the old version
// with the record rolled back, the version marked bad once and the reason kept.
TEST_F(KilledInstallation, KillAtEveryChangeOfTheRollbackThenRestarts) {
  AtEveryKill([&](const Restarts& how, int n) {
    record r = Swapped({"kindrel", "vesk"});
    r.starts = kMaxAttempts;
    r.attempts = kMaxAttempts;
    EXPECT_TRUE(Store().save(r));
    bool killed = KilledBeforeChange(n, [&](const ChangeHook& hook) {
      (void)store(dir_.string(), {}, hook).rollback("why", r);
    });
    // Cut before its first save, the rollback left nothing: the next start rolls back anew.
    const bool begun = Saved().phase != kPhasePending;
    EXPECT_LE(StartsOfTheNewVersion(how), how.unitStep ? 0 : 1);
    ExpectTheOldInstallation();
    EXPECT_EQ(testing::ReadFile(dir_ / ".update" / "failed" / "kindrel"), "kindrel 2.0.1");
    record after = Saved();
    EXPECT_EQ(after.phase, kPhaseRolledBack);
    EXPECT_EQ(after.badVersions, std::vector<std::string>{"2.0.1"});
    EXPECT_EQ(after.error, begun ? "why" : "version 2.0.1 did not start properly 3 times");
    EXPECT_FALSE(after.finishedAt.empty());
    return killed;
  });
}

// A start of another version ends a pending update: as one that never took effect while the
// swapped files stand, as a rollback once a restore has begun on them (its record lost to a
// crash), which the start then finishes.
TEST_F(KilledInstallation, BootOfAnotherVersionTellsARestoredInstallByItsFiles) {
  struct Case {
    const char* name;
    std::vector<std::string> putBack;  // the files restored before the start
  };
  const Case cases[] = {
      {"never took effect", {}},
      {"all put back", {"vesk", "kindrel"}},
      {"vesk put back", {"vesk"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    record before = Swapped({"kindrel", "vesk"});
    record part = before;
    part.files = c.putBack;
    if (!c.putBack.empty()) {
      ASSERT_TRUE(Store().restore(part));
    }
    ASSERT_TRUE(Boot(dir_.string(), "2.0.0"));
    record after = Saved();
    if (c.putBack.empty()) {
      before.phase.clear();
      before.files.clear();
      before.added.clear();
      EXPECT_EQ(after, before);
      EXPECT_EQ(testing::ReadFile(dir_ / "kindrel"), "kindrel 2.0.1");
      continue;
    }
    ExpectTheOldInstallation();
    EXPECT_EQ(after.phase, kPhaseRolledBack);
    EXPECT_EQ(after.badVersions, std::vector<std::string>{"2.0.1"});
    EXPECT_EQ(after.error, "the rollback of version 2.0.1 was cut short");
  }
}

// The unit's step counts in starts, the program's own check in attempts; the step rolls back at
// the fourth start, before the new program runs, and the restored one then starts as usual.
TEST_F(Installation, TheUnitStepCountsStartsAndRollsBackBeforeTheNewProgramRuns) {
  Swapped({"kindrel"});
  for (int start = 1; start <= kMaxAttempts; ++start) {
    ASSERT_TRUE(UnitStart(dir_.string()));
    record r = Saved();
    EXPECT_EQ(r.phase, kPhasePending);
    EXPECT_EQ(r.starts, start);
    EXPECT_EQ(r.attempts, 0);
  }
  ASSERT_TRUE(UnitStart(dir_.string()));
  record r = Saved();
  EXPECT_EQ(r.phase, kPhaseRolledBack);
  EXPECT_EQ(r.error, "version 2.0.1 did not start properly 3 times");
  EXPECT_EQ(r.badVersions, std::vector<std::string>{"2.0.1"});
  EXPECT_EQ(testing::ReadFile(dir_ / "kindrel"), "kindrel 2.0.0");
  EXPECT_TRUE(Boot(dir_.string(), "2.0.0"));
  EXPECT_TRUE(UnitStart(dir_.string()));
  EXPECT_EQ(Saved(), r);
}

TEST_F(Installation, EveryFolderOfTheUpdateIsTheOwnersFromItsCreation) {
  ASSERT_TRUE(Store().makeDir(kDownloadDir));
  EXPECT_EQ(modeOf(dir_ / ".update"), 0700u);
  EXPECT_EQ(modeOf(dir_ / ".update" / "download"), 0700u);
}

// ".update" or a folder in it as a link to a folder elsewhere: the start's clean-up, the making
// of folders, the record's reading and writing, a rollback and the boot check do nothing through
// it, and nothing from there is moved into the installation.
TEST_F(Installation, LinksInTheUpdateFolderAreNotFollowed) {
  struct Case {
    const char* name;
    const char* link;  // in the installation, to the folder elsewhere
    bool swapped;      // after a swap of kindrel
    bool bootRefused;  // the boot check fails, naming the link
  };
  const Case cases[] = {
      {"the update folder", ".update", false, true},
      {"the update folder after a swap", ".update", true, true},
      {"its download folder", ".update/download", false, false},
      {"its backup folder", ".update/backup", true, true},
      {"its failed folder", ".update/failed", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const fs::path elsewhere = dir_ / "elsewhere";
    testing::PutFile(elsewhere / "download" / "build", "theirs");
    testing::PutFile(elsewhere / "staging" / "kindrel", "kindrel theirs");
    testing::PutFile(elsewhere / "kindrel", "kindrel theirs");
    testing::PutFile(elsewhere / "state.json", R"({"phase":"pending","to":"9.9.9"})");
    ::chmod(elsewhere.c_str(), 0755);
    const auto before = testing::Snapshot(elsewhere.string());
    const record swapped = c.swapped ? Swapped({"kindrel"}) : record{};
    fs::remove_all(dir_ / c.link);
    fs::create_directories((dir_ / c.link).parent_path());
    fs::create_directory_symlink(elsewhere, dir_ / c.link);

    Store().cleanup({kDownloadDir, kStagingDir});
    (void)Store().makeDir(kStagingDir);
    if (c.swapped) {
      EXPECT_FALSE(Store().rollback("why", swapped));
    }
    auto st = Boot(dir_.string(), "2.0.0");
    EXPECT_EQ(!st, c.bootRefused);
    if (!st) {
      EXPECT_TRUE(common::Is(st.error(), ErrNotOwnFolder)) << st.error().Message();
      EXPECT_NE(st.error().Message().find((dir_ / c.link).string()), std::string::npos)
          << st.error().Message();
    }
    EXPECT_EQ(testing::Snapshot(elsewhere.string()), before);
    EXPECT_EQ(modeOf(elsewhere), 0755u);
    EXPECT_EQ(testing::ReadFile(dir_ / "kindrel"), c.swapped ? "kindrel 2.0.1" : "kindrel 2.0.0");
  }
}

}  // namespace
}  // namespace kindrel::updater
