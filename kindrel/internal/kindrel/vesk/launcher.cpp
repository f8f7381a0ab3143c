#include "kindrel/internal/kindrel/vesk/launcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/file.hpp"
#include "common/format.hpp"
#include "common/text.hpp"
#include "kindrel/logs/logger.hpp"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

extern char** environ;

namespace kindrel::kindrel::vesk {
namespace {

// The child's end when it cannot become vesk; a failed exec also reaches Start as its error.
constexpr int kExitNotStarted = 127;

class processWaiter final : public Waiter {
 public:
  processWaiter(int pidfd, const common::Context& ctx, common::Clock& clock,
                common::Duration killAfter)
      : pidfd_(pidfd) {
    onDone_ = ctx.OnDone([this, &clock, killAfter] {
      std::lock_guard lock(mu_);
      signal(SIGTERM);
      killTimer_ = clock.AfterFunc(killAfter, [this] {
        std::lock_guard held(mu_);
        signal(SIGKILL);
      });
    });
  }

  ~processWaiter() override {
    if (!reaped_) (void)Wait();
  }

  common::Status Wait() override {
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED);
    } while (rc != 0 && errno == EINTR);
    int err = errno;
    onDone_.Release();
    std::unique_ptr<common::Timer> timer;
    {
      std::lock_guard lock(mu_);
      reaped_ = true;
      timer = std::move(killTimer_);
    }
    if (timer) timer->Stop();
    timer.reset();
    ::close(pidfd_);
    if (rc != 0) return common::Fail(common::SystemError("wait", err));
    if (info.si_code == CLD_EXITED) {
      if (info.si_status == 0) return common::Ok();
      return common::Fail(common::Error::Typed(common::Sprintf("exit status %d", info.si_status),
                                               ExitStatus{info.si_status}));
    }
    const char* name = sigdescr_np(info.si_status);
    return common::Fail(common::Errorf("signal: %v", common::AsciiLower(name ? name : "unknown")));
  }

 private:
  // Under mu_; after the reaping the pidfd names no process, so nothing is sent.
  void signal(int sig) {
    if (!reaped_) ::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0);
  }

  const int pidfd_;
  std::mutex mu_;  // guards: reaped_, killTimer_, the signals sent
  bool reaped_ = false;
  std::unique_ptr<common::Timer> killTimer_;
  common::Context::Registration onDone_;
};

}  // namespace

Vesk::Vesk(std::string binPath, common::Clock& clock, common::Duration killAfter)
    : binPath_(std::move(binPath)), clock_(clock), killAfter_(killAfter) {}

common::Result<std::unique_ptr<Waiter>> Vesk::Start(const common::Context& ctx,
                                                    const std::string& path) {
  std::string info = "-info=" + std::filesystem::absolute(path).string();
  char* argv[] = {binPath_.data(), info.data(), nullptr};
  const int out = ::fileno(logs::GetLoggerOutput());
  // The child reports a failed exec through this pipe; its end closes at a successful one.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return common::Fail(
        common::Errorf("start vesk process: %w", common::SystemError("pipe", errno)));
  }
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Async-signal-safe calls only until the exec.
    ::close(report[0]);
    // kindrel's end, a kill -9 included, ends its vesk. The signal comes when the thread that
    // forked ends: the run waits for the process on that very thread. A parent that ended
    // before the request was made is caught by the check after it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(kExitNotStarted);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    // Every other descriptor closes; the pipe's own closes at the exec.
    const auto keep = static_cast<unsigned>(report[1]);
    if (keep > STDERR_FILENO + 1) ::close_range(STDERR_FILENO + 1, keep - 1, 0);
    ::close_range(keep + 1, ~0U, 0);
    ::execve(binPath_.c_str(), argv, environ);
    int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(kExitNotStarted);
  }
  ::close(report[1]);
  if (pid < 0) {
    int err = errno;
    ::close(report[0]);
    return common::Fail(common::Errorf("start vesk process: %w", common::SystemError("fork", err)));
  }
  // The pipe closes at the exec; the child writes its errno only when the exec failed.
  char reported[sizeof(int)];
  const auto got = common::ReadFull(report[0], reported);
  ::close(report[0]);
  if (got && *got > 0) {
    int err = 0;
    std::memcpy(&err, reported, std::min(*got, sizeof err));
    ::waitpid(pid, nullptr, 0);
    return common::Fail(common::Errorf("start vesk process: %w", common::SystemError("exec", err)));
  }

  // The child is not reaped before its pidfd exists, so the pid cannot name another process.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int openErr = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return common::Fail(
        common::Errorf("start vesk process: %w", common::SystemError("pidfd", openErr)));
  }
  logs::Infof("Vesk: started correctly");
  return std::make_unique<processWaiter>(pidfd, ctx, clock_, killAfter_);
}

std::shared_ptr<Vesk> NewVesk() {
  auto dir = common::ExecutableDir();
  if (!dir) {
    logs::Errorf(
        "vesk.exists: some error with path of your program, please check it and restart.Error: %v",
        dir.error());
    return std::make_shared<Vesk>(std::string(kVeskName));
  }
  std::filesystem::path bin = std::filesystem::path(*dir) / kVeskName;
  std::error_code ec;
  if (!std::filesystem::exists(bin, ec)) {
    logs::Errorf("vesk.exists: cant find a vesk binary file(%v). Please add vesk file, and restart",
                 bin.string());
  }
  return std::make_shared<Vesk>(bin.string());
}

}  // namespace kindrel::kindrel::vesk
