#include "common/planner_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.hpp"

extern char** environ;

namespace common {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PlannerLock : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "planner-lock-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // A planner child as vesk starts one: FFTW's tool by name, running a tool of its own.
    std::ofstream(dir_ / "fftw-wisdom") << "#!/bin/sh\nsleep 60\n";
    fs::permissions(dir_ / "fftw-wisdom", fs::perms(0755));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Starts program in a process group of its own with the lock at its descriptor 3, named in
  // the lock file, and lets this process's own hold of the lock go.
  pid_t StartHolding(const std::string& program) {
    Fd lock(::open(Lock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    EXPECT_EQ(::flock(lock.Get(), LOCK_EX | LOCK_NB), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, lock.Get(), 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    std::string sixty = "60";
    std::vector<char*> argv{const_cast<char*>(program.c_str()), sixty.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ), 0);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns once the child has left this program's memory, which is before the
    // kernel gives it the new program's name: a planner told apart by its name waits for that.
    const std::string name = fs::path(program).filename().string();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (Comm(pid) != name && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(Comm(pid), name);
    EXPECT_TRUE(NamePlanner(lock.Get(), pid));
    return pid;
  }
  static std::string Comm(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
  }
  bool LockFree() {
    Fd lock(::open(Lock().c_str(), O_RDWR | O_CLOEXEC));
    return ::flock(lock.Get(), LOCK_EX | LOCK_NB) == 0;
  }
  std::string Lock() const { return (dir_ / "planner.lock").string(); }

  fs::path dir_;
};

TEST_F(PlannerLock, TheServiceEndsANamedPlannerChildAndItsTools) {
  const pid_t pid = StartHolding((dir_ / "fftw-wisdom").string());
  ASSERT_FALSE(LockFree());
  ASSERT_TRUE(EndPlanner(Lock(), 10s));
  EXPECT_TRUE(LockFree());  // the tool the child ran, which held the lock too, ended with it
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST_F(PlannerLock, AnythingElseIsLeftAlone) {
  EXPECT_TRUE(EndPlanner(Lock(), 1s));  // no lock file
  const pid_t other = StartHolding("/bin/sleep");
  EXPECT_TRUE(EndPlanner(Lock(), 1s));
  EXPECT_FALSE(LockFree());
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  EXPECT_TRUE(LockFree());
  EXPECT_TRUE(EndPlanner(Lock(), 1s));  // free, naming an ended process
}

}  // namespace
}  // namespace common
