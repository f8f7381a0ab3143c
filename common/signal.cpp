#include "common/signal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace common {
namespace {

// The handler may only write to a pipe; the watcher thread turns that into a cancelation.
int signalPipe[2] = {-1, -1};
struct sigaction previousInt, previousTerm, previousHup;

void OnSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  if (signalPipe[1] >= 0) (void)!write(signalPipe[1], &b, 1);
  errno = saved;
}

}  // namespace

void IgnoreSigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

SignalContext::SignalContext(const Context& parent) {
  std::tie(ctx_, cancel_) = WithCancel(parent);
  if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    Fatal(SystemError("signal: pipe2", errno).Message());
  }
  stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0) Fatal(SystemError("signal: eventfd", errno).Message());
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &previousInt);
  sigaction(SIGTERM, &sa, &previousTerm);
  // A hang-up (the terminal or the service's session gone) must not kill the process while it
  // transmits: it ends the run as TERM does, so the radio is unkeyed and closed.
  sigaction(SIGHUP, &sa, &previousHup);
  watcher_ = std::jthread([this] {
    pollfd fds[2] = {{signalPipe[0], POLLIN, 0}, {stopFd_, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      unsigned char b = 0;
      if (read(signalPipe[0], &b, 1) == 1) {
        int expected = 0;
        received_.compare_exchange_strong(expected, b);
        cancel_();
      }
    }
  });
}

SignalContext::~SignalContext() {
  sigaction(SIGINT, &previousInt, nullptr);
  sigaction(SIGTERM, &previousTerm, nullptr);
  sigaction(SIGHUP, &previousHup, nullptr);
  uint64_t one = 1;
  (void)!write(stopFd_, &one, sizeof one);
  watcher_.join();
  close(stopFd_);
  close(signalPipe[0]);
  close(signalPipe[1]);
  signalPipe[0] = signalPipe[1] = -1;
  cancel_();
}

}  // namespace common
