#pragma once
// For tests: a loopback TCP port whose connections the kernel accepts and nobody ever answers,
// so a dial hangs in its handshake until its limit or its cancelation.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tools::relay {

class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { Close(); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int Port() const { return port_; }
  // Waits until a dial has reached the port (its connection waits to be accepted).
  bool AwaitDial(int limitMs = 10000) const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, limitMs) == 1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tools::relay
