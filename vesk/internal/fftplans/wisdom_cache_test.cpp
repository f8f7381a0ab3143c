#include "vesk/internal/fftplans/wisdom_cache.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/defer.hpp"
#include "common/testing.hpp"

namespace vesk::fftplans {
namespace {

namespace fs = std::filesystem;

class WisdomCache : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "wisdom-cache-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  static void Put(const fs::path& file, const std::string& text, mode_t mode) {
    std::ofstream(file) << text;
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
  }

  fs::path root_;
};

constexpr const char* kWisdom = "(fftw-3.3.10 fftw_wisdom #x1 #x2 #x3 #x4)\n";

// A file is read only from a place no other user could have written.
TEST_F(WisdomCache, ReadsOnlyFromATrustedPlace) {
  struct place {
    const char* name;
    std::function<void(const fs::path& dir)> make;  // the folder dir to make, with wisdom in it
    bool trusted;
    bool rootOnly = false;  // needs another user's file, which only root can make
  };
  const auto folder = [](mode_t mode) {
    return [mode](const fs::path& dir) {
      fs::create_directory(dir);
      ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    };
  };
  const place places[] = {
      {"the owner's file in the owner's folder",
       [&](const fs::path& dir) {
         folder(0755)(dir);
         Put(dir / "wisdom", kWisdom, 0644);
       },
       true},
      {"a file others may write",
       [&](const fs::path& dir) {
         folder(0755)(dir);
         Put(dir / "wisdom", kWisdom, 0646);
       },
       false},
      {"a file the group may write",
       [&](const fs::path& dir) {
         folder(0755)(dir);
         Put(dir / "wisdom", kWisdom, 0664);
       },
       false},
      {"a folder others may write",
       [&](const fs::path& dir) {
         folder(0777)(dir);
         Put(dir / "wisdom", kWisdom, 0644);
       },
       false},
      {"a link to a trusted file",
       [&](const fs::path& dir) {
         folder(0755)(dir);
         Put(dir / "elsewhere", kWisdom, 0644);
         fs::create_symlink(dir / "elsewhere", dir / "wisdom");
       },
       false},
      {"a folder that is a link",
       [&](const fs::path& dir) {
         folder(0755)(dir.string() + ".real");
         Put(dir.string() + ".real/wisdom", kWisdom, 0644);
         fs::create_directory_symlink(dir.string() + ".real", dir);
       },
       false},
      {"a FIFO",
       [&](const fs::path& dir) {
         folder(0755)(dir);
         ASSERT_EQ(::mkfifo((dir / "wisdom").c_str(), 0644), 0);
       },
       false},
      {"another user's file",
       [&](const fs::path& dir) {
         folder(0755)(dir);
         Put(dir / "wisdom", kWisdom, 0644);
         ASSERT_EQ(::chown((dir / "wisdom").c_str(), 65534, 65534), 0);
       },
       false, true},
  };
  int n = 0;
  for (const place& p : places) {
    SCOPED_TRACE(p.name);
    if (p.rootOnly && ::geteuid() != 0) continue;
    const fs::path dir = root_ / ("case" + std::to_string(n++));
    p.make(dir);
    auto read = ReadWisdom(dir.string(), kDoubleWisdomFile);
    if (p.trusted) {
      ASSERT_TRUE(read) << read.error().Message();
      EXPECT_EQ(*read, kWisdom);
    } else {
      ASSERT_FALSE(read);
      EXPECT_TRUE(common::Is(read.error(), ErrUntrusted)) << read.error().Message();
    }
  }
}

TEST_F(WisdomCache, NothingCachedYetIsEmpty) {
  for (const fs::path& dir : {root_ / "absent", root_}) {
    SCOPED_TRACE(dir);
    auto read = ReadWisdom(dir.string(), kFloatWisdomFile);
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(*read, "");
  }
}

// Written into a folder made for it, replaced whole, and read back as written.
TEST_F(WisdomCache, WritesReplaceTheFileWhole) {
  const fs::path dir = root_ / "fftw";
  for (const std::string& text :
       {std::string(kWisdom), std::string("(fftw-3.3.10 fftwf_wisdom)")}) {
    ASSERT_TRUE(WriteWisdom(dir.string(), kFloatWisdomFile, text));
    auto read = ReadWisdom(dir.string(), kFloatWisdomFile);
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(*read, text);
  }
  EXPECT_EQ(fs::status(dir).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(dir / "wisdomf").permissions(), fs::perms(0644));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// One holder at a time, in this process or another: the same lock the wisdom job's flock(1)
// takes.
TEST_F(WisdomCache, PlanningLockHasOneHolder) {
  const fs::path dir = root_ / "fftw";
  const std::string tryOther = "flock -n " + (dir / kPlannerLockFile).string() + " true";
  {
    auto held = TryLockPlanning(dir.string());
    ASSERT_TRUE(held) << held.error().Message();
    ASSERT_TRUE(held->Valid());
    auto again = TryLockPlanning(dir.string());
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_FALSE(again->Valid());
    EXPECT_NE(std::system(tryOther.c_str()), 0);
  }
  EXPECT_EQ(std::system(tryOther.c_str()), 0);
  auto after = TryLockPlanning(dir.string());
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_TRUE(after->Valid());
}

// The wisdom job stopped while it plans (systemd's stop and a reboot send SIGTERM to every
// process of the unit, Ctrl+C sends SIGINT to the terminal's group) has removed the file it was
// writing by the time its main process ends, which is when systemd counts the unit stopped and
// kills what is left; a file that a run killed outright left is removed by the next run.
TEST_F(WisdomCache, AnInterruptedWisdomRunLeavesNoPartialFile) {
  if (std::system("command -v fftwf-wisdom >/dev/null") != 0) GTEST_SKIP() << "no fftwf-wisdom";
  const fs::path dir = root_ / "fftw";
  auto partial = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with(".fft-wisdom.")) {
        names.push_back(e.path().filename());
      }
    }
    return names;
  };
  // Whether a process of the group runs the tool: a signal between the shell's fork and the
  // tool's start would reach a child that is neither.
  auto toolRuns = [](pid_t group) {
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(e.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(in)), {});
      size_t close = stat.rfind(')');
      if (close == std::string::npos || stat.find("(fftwf-wisdom)") == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string state;
      pid_t parent = 0, pgrp = 0;
      rest >> state >> parent >> pgrp;
      if (pgrp == group) return true;
    }
    return false;
  };
  const std::string script = VESK_SOURCE_DIR "/scripts/fft-wisdom";
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    // In a group of its own with the signals' default actions, as under systemd or a terminal;
    // a size that takes minutes to plan, so the signal comes while it plans.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> args{"bash", script, "--dir", dir.string(), "--float", "cif3686400"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, "/bin/bash", nullptr, &attr, argv.data(), environ), 0);
    posix_spawnattr_destroy(&attr);
    common::Defer group([pid] { ::kill(-pid, SIGKILL); });  // the tool, should it outlive the shell
    bool planning = common::testing::WaitUntil(
        [&] { return fs::exists(dir) && !partial().empty() && toolRuns(pid); });
    ::kill(-pid, sig);
    // The folder as systemd leaves it: looked at the moment the main process has ended. A
    // shell that does not end is killed, and fails the test.
    std::atomic<bool> ended{false};
    std::jthread watchdog([&] {
      if (!common::testing::WaitUntil([&] { return ended.load(); })) ::kill(-pid, SIGKILL);
    });
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::vector<std::string> left = partial();
    ended = true;
    ASSERT_TRUE(planning);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig) << status;
    EXPECT_EQ(left, std::vector<std::string>{});
  }
  Put(dir / ".fft-wisdom.AbCdEf", "", 0600);
  ASSERT_EQ(
      std::system(
          ("bash " + script + " --dir " + dir.string() + " --float cif64 >/dev/null").c_str()),
      0);
  EXPECT_EQ(partial(), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(dir / "wisdomf"));
}

}  // namespace
}  // namespace vesk::fftplans
