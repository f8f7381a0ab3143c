#pragma once
// For tests only: ports that a test tells another program to bind (the host's two ports of
// vesk's plain link, kindrel's web port, a relay server's port). A port found free and closed
// again can be taken before that program binds it: by the system, which hands its ephemeral
// ports to every socket bound to port 0 and every connection, or by a test running beside. These
// come from below the system's ephemeral range, so the system never hands them out, and each is
// held by a lock until destruction: an abstract socket named after the port, which ends with its
// process and belongs to the network namespace as the port does.
// Thread-safe: each object is used by one thread; any number of them may be made at once.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

namespace common::testing {

class ReservedPorts {
 public:
  // count consecutive ports; First() is 0 when none could be had.
  explicit ReservedPorts(int count = 1) {
    const int below = ephemeralStart();
    const int lowest = std::max(kLowest, below - kSpan);
    const int size = below - count + 1 - lowest;
    if (size <= 0) return;
    static std::atomic<int> made{0};
    const int from =
        int((unsigned(::getpid()) * 7919u + unsigned(made++) * 104729u) % unsigned(size));
    for (int i = 0; i < size && first_ == 0; ++i) {
      const int port = lowest + (from + i) % size;
      if (take(port, count)) first_ = port;
    }
  }
  ~ReservedPorts() { release(); }
  ReservedPorts(const ReservedPorts&) = delete;
  ReservedPorts& operator=(const ReservedPorts&) = delete;

  int First() const { return first_; }

 private:
  static constexpr int kLowest = 1024;
  static constexpr int kSpan = 8192;

  // The first port of the system's ephemeral range.
  static int ephemeralStart() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    return range >> low && low > kLowest ? low : 32768;
  }
  // Whether nothing holds port for UDP or TCP on any address now.
  static bool unbound(int port) {
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(uint16_t(port));
      const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (!ok) return false;
    }
    return true;
  }
  // The lock of one port: a bound abstract socket, or -1 when another holds it.
  static int lock(int port) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string name = "vesk-test-port-" + std::to_string(port);
    std::copy(name.begin(), name.end(), a.sun_path + 1);  // sun_path[0] 0: abstract
    const auto len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  bool take(int first, int count) {
    for (int port = first; port < first + count; ++port) {
      const int fd = lock(port);
      if (fd >= 0) locks_.push_back(fd);
      if (fd < 0 || !unbound(port)) {
        release();
        return false;
      }
    }
    return true;
  }
  void release() {
    for (int fd : locks_) ::close(fd);
    locks_.clear();
  }

  std::vector<int> locks_;
  int first_ = 0;
};

}  // namespace common::testing
