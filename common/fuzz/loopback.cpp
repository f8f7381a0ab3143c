#include "common/fuzz/loopback.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <utility>

namespace common::fuzz {

sockaddr_in LoopbackAddress(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

BoundSocket BindLoopback(int type) {
  BoundSocket s;
  s.fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel choose a free one; getsockname then overwrites the address with the
  // real port.
  sockaddr_in a = LoopbackAddress(0);
  socklen_t len = sizeof a;
  if (s.fd < 0 || ::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (type == SOCK_STREAM && ::listen(s.fd, 64) != 0) ||
      ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::abort();
  }
  s.port = ntohs(a.sin_port);
  return s;
}

LoopbackServer::LoopbackServer(std::function<void(int fd)> serve) {
  const BoundSocket listener = BindLoopback(SOCK_STREAM);
  port_ = listener.port;
  // The thread owns copies of what it needs and never touches the object. The socket already
  // listens, so clients may connect before the first accept.
  std::thread([fd = listener.fd, serve = std::move(serve)] {
    for (;;) {
      const int connection = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      serve(connection);
      ::close(connection);
    }
  }).detach();
}

bool ReadHead(int fd, std::string& head) {
  head.clear();
  char buffer[4096];
  while (head.size() < 65536) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    head.append(buffer, static_cast<size_t>(n));
    // Searches everything gathered so far, because the blank line may be split between two reads.
    if (head.find("\r\n\r\n") != std::string::npos) return true;
  }
  return false;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE and end the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace common::fuzz
