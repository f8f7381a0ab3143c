#include "common/planner_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>

#include "common/fd.hpp"
#include "common/format.hpp"

namespace common {
namespace {

// How often the lock is tried while a planner that was told to end still holds it.
constexpr auto kLockPoll = std::chrono::milliseconds(20);

bool isPlannerTool(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return std::ranges::any_of(kPlannerTools, [&](std::string_view tool) { return name == tool; });
}

// Whether the lock of fd could be taken (and is then held until fd closes).
Result<bool> tryLock(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return Fail(SystemError("flock", errno));
  }
  return true;
}

}  // namespace

std::string PlannerLockIn(const std::string& installDir) {
  const char* env = std::getenv(std::string(kWisdomDirEnv).c_str());
  const std::filesystem::path dir =
      env && *env ? std::filesystem::path(env) : std::filesystem::path(installDir) / kWisdomDirName;
  return (dir / kPlannerLockFile).string();
}

Status NamePlanner(int lockFd, pid_t pid) {
  const std::string text = pid > 0 ? std::to_string(pid) + "\n" : std::string();
  if (::ftruncate(lockFd, 0) != 0) return Fail(SystemError("truncate planner lock", errno));
  if (!text.empty() &&
      ::pwrite(lockFd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    return Fail(SystemError("name planner", errno));
  }
  return {};
}

Status EndPlanner(const std::string& path, Duration wait) {
  Fd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!fd.Valid()) {
    if (errno == ENOENT) return {};
    return Fail(SystemError("open " + path, errno));
  }
  auto free = tryLock(fd.Get());
  if (!free) return Fail(free.error());
  if (*free) return {};
  char text[32] = {};
  const ssize_t got = ::pread(fd.Get(), text, sizeof text - 1, 0);
  const pid_t pid = got > 0 ? static_cast<pid_t>(std::atol(text)) : 0;
  if (pid <= 0 || !isPlannerTool(pid)) return {};
  // The child leads a process group of its own: the tool a stand-in runs goes with it.
  ::kill(-pid, SIGKILL);
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    free = tryLock(fd.Get());
    if (!free) return Fail(free.error());
    if (*free) return {};
    if (std::chrono::steady_clock::now() >= until) {
      return Fail(Errorf("planner %d still holds %s", pid, path));
    }
    std::this_thread::sleep_for(kLockPoll);
  }
}

}  // namespace common
