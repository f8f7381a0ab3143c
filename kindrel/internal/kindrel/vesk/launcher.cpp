#include "kindrel/internal/kindrel/vesk/launcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>

#include "common/defer.hpp"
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

void post(int fd) {
  const uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

common::Status endOf(int rc, int err, const siginfo_t& info) {
  if (rc != 0) return common::Fail(common::SystemError("wait", err));
  if (info.si_code == CLD_EXITED) {
    if (info.si_status == 0) return common::Ok();
    return common::Fail(common::Error::Typed(common::Sprintf("exit status %d", info.si_status),
                                             ExitStatus{info.si_status}));
  }
  const char* name = sigdescr_np(info.si_status);
  return common::Fail(common::Errorf("signal: %v", common::AsciiLower(name ? name : "unknown")));
}

}  // namespace

// One running process, shared by the reaper and its Waiter. Everything but end is the reaper's:
// the context's end and the kill timer reach it through the reaper's inbox, so a signal is sent
// only while the process is held, never after its reaping.
struct veskProcess {
  veskProcess(uint64_t n, int fd, EndFunc onEnd) : id(n), pidfd(fd), ended(std::move(onEnd)) {}

  void signal(int sig) const { ::syscall(SYS_pidfd_send_signal, pidfd.Get(), sig, nullptr, 0); }

  const uint64_t id;  // names it in the reaper's commands; never used twice
  common::Fd pidfd;   // closed once reaped
  EndFunc ended;
  common::Context::Registration onDone;
  std::unique_ptr<common::Timer> killTimer;  // armed with the SIGTERM
  common::Chan<common::Status> end{1};       // how it ended, sent once; the Waiter takes it
};

// A Start waiting for the reaper to fork.
struct launchRequest {
  std::string path;
  common::Context ctx;
  ProcessEvents events;
  std::promise<common::Result<std::shared_ptr<veskProcess>>> started;
};

namespace {

class processWaiter final : public Waiter {
 public:
  explicit processWaiter(std::shared_ptr<veskProcess> p) : process_(std::move(p)) {}
  common::Status Wait() override {
    // The queue is never closed and the reaper sends every end before it returns.
    if (!end_) end_ = *process_->end.Recv(common::Context::Background());
    return *end_;
  }

 private:
  std::shared_ptr<veskProcess> process_;
  std::optional<common::Status> end_;  // kept: the owner may ask again
};

}  // namespace

Vesk::Vesk(std::string binPath, common::Clock& clock, common::Duration killAfter)
    : binPath_(std::move(binPath)),
      clock_(clock),
      killAfter_(killAfter),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!wake_.Valid()) {
    logs::Errorf("Vesk: no launcher: %v", common::SystemError("eventfd", errno));
    return;
  }
  try {
    reaper_ = std::jthread([this] { reap(); });
  } catch (const std::system_error& e) {
    logs::Errorf("Vesk: no launcher: %v", e.what());
  }
}

Vesk::~Vesk() {
  launches_.Close();
  if (wake_.Valid()) post(wake_.Get());
  if (reaper_.joinable()) reaper_.join();
}

common::Result<std::unique_ptr<Waiter>> Vesk::Start(const common::Context& ctx,
                                                    const std::string& path, ProcessEvents events) {
  auto l = std::make_shared<launchRequest>();
  l->path = std::filesystem::absolute(path).string();
  l->ctx = ctx;
  l->events = std::move(events);
  auto started = l->started.get_future();
  // reaper_ is set before any Start and never again; a closed queue means the launcher ends.
  if (!reaper_.joinable() || !launches_.Send(common::Context::Background(), l)) {
    return common::Fail(common::Errorf("start vesk process: the launcher has no task"));
  }
  post(wake_.Get());
  auto c = started.get();
  if (!c) return common::Fail(c.error());
  logs::Infof("Vesk: started correctly");
  return std::make_unique<processWaiter>(std::move(*c));
}

void Vesk::toReaper(uint64_t id, int sig) {
  // One setting per process and signal: a second cancel while the first waits is the same one.
  commands_.Post(id * 2 + (sig == SIGKILL ? 1 : 0), [this, id, sig] {
    for (const auto& c : children_) {
      if (c->id != id) continue;
      if (sig == SIGKILL) {
        c->signal(SIGKILL);
      } else {
        cancel(*c);
      }
    }
  });
  post(wake_.Get());
}

void Vesk::cancel(veskProcess& c) {
  if (c.killTimer) return;
  c.signal(SIGTERM);
  c.killTimer = clock_.AfterFunc(killAfter_, [this, id = c.id] { toReaper(id, SIGKILL); });
}

void Vesk::reap() {
  commands_.Serve();
  // What a context's end or a kill timer posts once the reaper has gone finds no process.
  common::Defer left([this] { commands_.Leave(); });
  std::vector<std::shared_ptr<veskProcess>>& children = children_;
  bool ending = false;
  for (;;) {
    commands_.Apply();
    // Closed before drained: a launch that came before the close is taken in this round.
    if (launches_.Closed() && !ending) {
      ending = true;
      for (const auto& c : children) cancel(*c);
    }
    while (auto next = launches_.TryRecv()) {
      const std::shared_ptr<launchRequest>& l = *next;
      auto c = spawn(l->path, std::move(l->events.ended));
      if (c) {
        veskProcess* raw = c->get();
        children.push_back(*c);
        if (l->events.started) l->events.started();
        // A context that has already ended posts at once, for the next round.
        raw->onDone = l->ctx.OnDone([this, id = raw->id] { toReaper(id, SIGTERM); });
        if (ending) cancel(*raw);
      }
      l->started.set_value(std::move(c));
    }
    if (ending && children.empty()) return;

    std::vector<pollfd> fds{{wake_.Get(), POLLIN, 0}};
    for (const auto& c : children) fds.push_back({c->pidfd.Get(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno != EINTR) logs::Errorf("Vesk: %v", common::SystemError("poll", errno));
      continue;
    }
    if (fds[0].revents != 0) {
      uint64_t posts = 0;
      (void)!::read(wake_.Get(), &posts, sizeof posts);
    }
    std::vector<std::shared_ptr<veskProcess>> running;
    for (size_t i = 0; i < children.size(); ++i) {
      std::shared_ptr<veskProcess>& c = children[i];
      if (fds[i + 1].revents == 0) {
        running.push_back(std::move(c));
        continue;
      }
      siginfo_t info{};
      int rc;
      do {
        rc = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(c->pidfd.Get()), &info,
                      WEXITED);
      } while (rc != 0 && errno == EINTR);
      const int err = errno;
      // Both wait for a call that runs, which only posts: what they posted finds no process.
      c->onDone.Release();
      c->killTimer.reset();
      c->pidfd.Reset();
      common::Status end = endOf(rc, err, info);
      (void)c->end.TrySend(end);
      if (c->ended) std::exchange(c->ended, nullptr)(end);
    }
    children.swap(running);
  }
}

common::Result<std::shared_ptr<veskProcess>> Vesk::spawn(const std::string& path, EndFunc ended) {
  std::string info = "-info=" + path;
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
    // forked ends: the reaper, which lives as long as the launcher. A parent that ended before
    // the request was made is caught by the check after it.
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
  return std::make_shared<veskProcess>(nextId_++, pidfd, std::move(ended));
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
