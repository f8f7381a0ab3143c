// One connection to the running local web server over loopback carrying the input as its bytes:
// several requests one after the other (keep-alive, pipelined, cut off), then the end of the
// client's side. The server answers what it can and closes; the client reads until it does,
// so a connection the server never finishes is a hang. The event stream is left out: it is
// served until the peer leaves, by design.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "kindrel/internal/service/testing.hpp"
#include "kindrel/internal/service/web.hpp"

namespace {

using namespace ::kindrel;

struct Server {
  Server() : web(0, d.Deps(), std::chrono::system_clock::now()) {
    d.registry.Set({{"QZR05-1", "10.0.0.5", "50001", false, false, false},
                    {"QZR06-2", "", "", true, false, true}});
    serving = std::jthread([this] { (void)web.Start(); });
    if (!web.AwaitListening(std::chrono::seconds(10))) std::abort();
  }
  ~Server() { web.Stop(); }
  service::testing::Doubles d;
  service::Web web;
  std::jthread serving;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.find("/api/events") != std::string_view::npos) return 0;
  static Server server;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(server.web.Port()));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  // Written while reading, so a server that answers before it has read everything never
  // blocks on a full socket.
  std::string_view unsent = input;
  bool shut = false;
  char buffer[16384];
  for (;;) {
    if (unsent.empty() && !shut) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, 10000) <= 0) std::abort();  // the server kept the connection open
    if (p.revents & POLLOUT) {
      const ssize_t n = ::send(fd, unsent.data(), unsent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      // A server that closed early stops the writing; what it answered is still read.
      if (n > 0) {
        unsent.remove_prefix(static_cast<size_t>(n));
      } else if (errno != EAGAIN) {
        unsent = {};
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) break;
    }
  }
  ::close(fd);
  return 0;
}
