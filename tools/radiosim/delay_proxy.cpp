/*
 * Start binds two loopback sockets and launches a thread that passes datagrams between them. What
 * arrives on the host socket leaves the radio socket in the same pass, and its sender becomes the
 * address for traffic going back. What arrives on the radio socket is queued with a due time and
 * sent once that time is reached at the front of the queue. Stop raises a flag under the mutex,
 * joins the thread and then closes the sockets.
 */
#include "tools/radiosim/delay_proxy.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>

namespace tools::radiosim {

namespace {

int BindLoopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port was left at zero, so the kernel picks a free one at bind and getsockname reads it
  // back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  if (port != nullptr) *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

DelayProxy::DelayProxy(int radioPort, Rule rule) : radioPort_(radioPort), rule_(std::move(rule)) {}

DelayProxy::~DelayProxy() { Stop(); }

bool DelayProxy::Start() {
  hostFd_ = BindLoopback(&port_);
  radioFd_ = BindLoopback(nullptr);
  if (hostFd_ < 0 || radioFd_ < 0) return false;
  thread_ = std::thread([this] { loop(); });
  return true;
}

void DelayProxy::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  // Joining comes before closing, or the loop could poll a descriptor already closed and perhaps
  // reused.
  if (thread_.joinable()) thread_.join();
  for (int* fd : {&hostFd_, &radioFd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void DelayProxy::loop() {
  using Clock = std::chrono::steady_clock;
  struct Held {
    Clock::time_point due;
    Bytes bytes;
  };
  std::deque<Held> held;
  std::optional<sockaddr_in> host;
  sockaddr_in radio{};
  radio.sin_family = AF_INET;
  radio.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  radio.sin_port = htons(static_cast<uint16_t>(radioPort_));
  Bytes buf(65536);
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
    }
    // In arrival order: a datagram never overtakes one held back before it.
    while (!held.empty() && held.front().due <= Clock::now()) {
      // Until the host has sent something there is no return address, so a datagram that falls due
      // earlier is dropped.
      if (host) {
        (void)::sendto(hostFd_, held.front().bytes.data(), held.front().bytes.size(), 0,
                       reinterpret_cast<const sockaddr*>(&*host), sizeof *host);
      }
      held.pop_front();
    }
    pollfd fds[2] = {{hostFd_, POLLIN, 0}, {radioFd_, POLLIN, 0}};
    if (::poll(fds, 2, 1) <= 0) continue;
    if ((fds[0].revents & POLLIN) != 0) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(hostFd_, buf.data(), buf.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0) {
        host = from;
        (void)::sendto(radioFd_, buf.data(), static_cast<size_t>(n), 0,
                       reinterpret_cast<const sockaddr*>(&radio), sizeof radio);
      }
    }
    if ((fds[1].revents & POLLIN) != 0) {
      const ssize_t n = ::recv(radioFd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n >= 0) {
        Bytes d(buf.begin(), buf.begin() + n);
        const auto delay = rule_(d);
        // Only the front is checked for being due: a datagram held 50 ms at time 0 also keeps back
        // one that arrives at 10 ms with no delay, and both leave at 50 ms.
        held.push_back({Clock::now() + delay, std::move(d)});
      }
    }
  }
}

}  // namespace tools::radiosim
