// One connection to the local web server over loopback carrying the input as its bytes:
// several requests one after the other (keep-alive, pipelined, cut off), then the end of the
// client's side. The server answers what it can and closes; a connection the server never
// finishes is a hang. The event stream is left out: it is served until the peer leaves, by
// design.
// The connection is made, accepted and served on the entry point's own task, with the input
// written ahead as far as the socket takes it; a peer task writes the rest and reads the answers.
// So a short input is served without a hand-over between tasks, which would cost more than the
// requests themselves.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/fuzz/entry.hpp"
#include "common/fuzz/loopback.hpp"
#include "kindrel/internal/service/testing.hpp"
#include "kindrel/internal/service/web.hpp"

namespace {

using namespace ::kindrel;

// The client's side of a connection: what is left to write, then the answers read to the end.
struct ClientSide {
  int fd = -1;
  std::string unsent;
};

// Writes while reading, so a server that answers before it has read everything never blocks on
// a full socket.
void Finish(ClientSide c) {
  std::string_view unsent = c.unsent;
  bool shut = unsent.empty();
  static char buffer[16384];
  for (;;) {
    if (unsent.empty() && !shut) {
      ::shutdown(c.fd, SHUT_WR);
      shut = true;
    }
    pollfd p{c.fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, 10000) <= 0) std::abort();  // the server kept the connection open
    if (p.revents & POLLOUT) {
      const ssize_t n = ::send(c.fd, unsent.data(), unsent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      // A server that closed early stops the writing; what it answered is still read.
      if (n > 0) {
        unsent.remove_prefix(static_cast<size_t>(n));
      } else if (errno != EAGAIN) {
        unsent = {};
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) break;
    }
  }
  ::close(c.fd);
}

class Server {
 public:
  Server() : web(0, d.Deps(), std::chrono::system_clock::now()) {
    d.registry.Set({{"QZR05-1", "10.0.0.5", "50001", false, false, false},
                    {"QZR06-2", "", "", true, false, true}});
    const common::fuzz::BoundSocket listener = common::fuzz::BindLoopback(SOCK_STREAM);
    listener_ = listener.fd;
    address_ = common::fuzz::LoopbackAddress(listener.port);
    peer_ = std::jthread([this] { finishClients(); });
  }
  ~Server() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    peer_.join();
    ::close(listener_);
  }

  void Serve(std::string_view input) {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0 ||
        ::connect(client, reinterpret_cast<sockaddr*>(&address_), sizeof address_) != 0) {
      std::abort();
    }
    const int accepted = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) std::abort();
    const ssize_t n = ::send(client, input.data(), input.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) input.remove_prefix(static_cast<size_t>(n));
    if (input.empty()) ::shutdown(client, SHUT_WR);
    {
      std::unique_lock lock(mu_);
      // Bounded, so a peer task that falls behind holds few descriptors.
      changed_.wait(lock, [&] { return clients_.size() < kWaitingClients; });
      clients_.push_back({client, std::string(input)});
    }
    changed_.notify_all();
    web.ServeAccepted(accepted);
  }

  service::testing::Doubles d;
  service::Web web;

 private:
  static constexpr size_t kWaitingClients = 16;

  void finishClients() {
    for (;;) {
      ClientSide next;
      {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return stop_ || !clients_.empty(); });
        if (clients_.empty()) return;
        next = std::move(clients_.front());
        clients_.pop_front();
      }
      changed_.notify_all();
      Finish(std::move(next));
    }
  }

  int listener_ = -1;
  sockaddr_in address_{};
  std::mutex mu_;  // guards: clients_, stop_
  std::condition_variable changed_;
  std::deque<ClientSide> clients_;
  bool stop_ = false;
  std::jthread peer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.find("/api/events") != std::string_view::npos) return 0;
  static Server server;
  server.Serve(input);
  return 0;
}
