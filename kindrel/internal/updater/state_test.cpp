#include "kindrel/internal/updater/state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/json/json.hpp"
#include "kindrel/internal/updater/archive_testing.hpp"
#include "kindrel/internal/updater/boot.hpp"

namespace kindrel::updater {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) { return testing::ReadFile(p.string()); }

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  testing::WriteFile(p.string(), text);
}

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
    put(dir_ / "kindrel", "kindrel 2.0.0");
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
      put(p, name + " 2.0.1");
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
  EXPECT_EQ(slurp(dir_ / ".update" / "state.json"),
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
    put(dir_ / ".update" / "state.json", c.text);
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
  put(dir_ / ".update" / "state.json", "{not json");
  auto st = Boot(dir_.string(), "2.0.0");
  ASSERT_FALSE(st);
  EXPECT_TRUE(common::Is(st.error(), common::json::ErrSyntax)) << st.error().Message();
  EXPECT_TRUE(st.error().Message().starts_with("decode update state: "));
  EXPECT_EQ(slurp(dir_ / ".update" / "state.json"), "{not json");
}

// Three starts count; the fourth puts the old files back and asks for a restart. A second
// rollback of the same version lists it once.
TEST_F(Installation, FourthStartOfAPendingVersionRollsItBack) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Swapped({"kindrel"});
    EXPECT_EQ(slurp(dir_ / "kindrel"), "kindrel 2.0.1");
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
    EXPECT_EQ(slurp(dir_ / "kindrel"), "kindrel 2.0.0");
    EXPECT_EQ(slurp(dir_ / ".update" / "failed" / "kindrel"), "kindrel 2.0.1");
    // The restored version starts normally.
    EXPECT_TRUE(Boot(dir_.string(), "2.0.0"));
  }
}

TEST_F(Installation, BootOfAnotherVersionEndsThePendingState) {
  Swapped({"kindrel"});
  record before = Saved();
  ASSERT_TRUE(Boot(dir_.string(), "2.0.0"));
  record after = Saved();
  EXPECT_EQ(after.phase, "");
  EXPECT_TRUE(after.files.empty());
  before.phase.clear();
  before.files.clear();
  EXPECT_EQ(after, before);
}

TEST_F(Installation, SwapIntoAnInstallationWithoutVeskAndRollBack) {
  record r = Swapped({"kindrel", "vesk"});
  EXPECT_EQ(r.files, (std::vector<std::string>{"vesk", "kindrel"}));
  EXPECT_EQ(r.phase, kPhasePending);
  EXPECT_EQ(r.attempts, 0);
  EXPECT_EQ(r.startedAt, "2026-12-15T21:00:00.25Z");
  EXPECT_EQ(Saved(), r);
  EXPECT_EQ(slurp(dir_ / "vesk"), "vesk 2.0.1");
  EXPECT_FALSE(fs::exists(dir_ / ".update" / "backup" / "vesk"));
  EXPECT_EQ(slurp(dir_ / ".update" / "backup" / "kindrel"), "kindrel 2.0.0");

  auto rolled = Store().rollback("why", r);
  ASSERT_TRUE(rolled) << rolled.error().Message();
  EXPECT_FALSE(fs::exists(dir_ / "vesk"));
  EXPECT_EQ(slurp(dir_ / ".update" / "failed" / "vesk"), "vesk 2.0.1");
  EXPECT_EQ(slurp(dir_ / "kindrel"), "kindrel 2.0.0");
  EXPECT_EQ(Saved().error, "why");
}

TEST_F(Installation, ArchiveWithoutVeskSwapsKindrelAlone) {
  put(dir_ / "vesk", "vesk 2.0.0");
  record r = Swapped({"kindrel"});
  EXPECT_EQ(r.files, std::vector<std::string>{"kindrel"});
  EXPECT_EQ(slurp(dir_ / "vesk"), "vesk 2.0.0");
  EXPECT_EQ(slurp(dir_ / "kindrel"), "kindrel 2.0.1");
}

TEST_F(Installation, FailedReplaceRestoresWhatWasReplacedAndWritesNoRecord) {
  put(dir_ / "vesk", "vesk 2.0.0");
  auto files = Stage({"kindrel", "vesk"});
  fs::remove(files["kindrel"]);  // vesk goes in, then kindrel cannot
  record r;
  r.to = "2.0.1";
  auto swapped = Store().swap(files, r);
  ASSERT_FALSE(swapped);
  EXPECT_TRUE(swapped.error().Message().starts_with("install kindrel: "))
      << swapped.error().Message();
  EXPECT_EQ(slurp(dir_ / "kindrel"), "kindrel 2.0.0");
  EXPECT_EQ(slurp(dir_ / "vesk"), "vesk 2.0.0");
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
  EXPECT_EQ(slurp(dir_ / "kindrel"), "kindrel 2.0.0");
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
  EXPECT_EQ(slurp(dir_ / "kindrel"), "kindrel 2.0.1");
}

}  // namespace
}  // namespace kindrel::updater
