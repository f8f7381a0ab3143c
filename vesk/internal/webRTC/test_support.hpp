#pragma once
// Test support for the WebRTC tests: a private network namespace with only loopback, so ICE never
// sends a check anywhere else, and the remote user's offerer (tools/webrtc/offerer.mjs, werift
// under Node) as a child process that speaks JSON lines.
// Threads: NodePeer reads the child's output on a task of its own; its methods are thread-safe.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/chan.hpp"
#include "common/format.hpp"
#include "common/test_ports.hpp"
#include "common/testing.hpp"

namespace vesk::webRTC::testing {

// The repository root (tests and benchmarks are built with VESK_SOURCE_DIR).
inline std::string SourceDir() { return VESK_SOURCE_DIR; }

// Moves this process (before it starts threads) into a new network namespace and brings its `lo`
// up. Empty on success, otherwise the reason.
inline std::string EnterLoopbackNamespace() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    if (unshare(CLONE_NEWNET) != 0) {
      failure = common::Sprintf("unshare(CLONE_NEWNET): %s", std::strerror(errno));
      return;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &req) != 0) {
      failure = common::Sprintf("read lo flags: %s", std::strerror(errno));
    } else {
      req.ifr_flags |= IFF_UP;
      if (ioctl(fd, SIOCSIFFLAGS, &req) != 0)
        failure = common::Sprintf("lo up: %s", std::strerror(errno));
    }
    if (fd >= 0) close(fd);
  });
  return failure;
}

inline std::string Base64(std::string_view in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

inline std::string Unbase64(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = val(c);
    if (v < 0) continue;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xff));
    }
  }
  return out;
}

// coturn on loopback with one long-term user, for the relay-candidate case.
class TurnServer {
 public:
  TurnServer(std::string user, std::string password) : port_(ports_.First()) {
    std::string listen = std::to_string(port_);
    std::string cred = user + ":" + password;
    pid_ = fork();
    if (pid_ == 0) {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      dup2(devnull, 2);
      execlp("turnserver", "turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
             "--listening-port", listen.c_str(), "--lt-cred-mech", "--user", cred.c_str(),
             "--realm", "vesk", "--no-tls", "--no-dtls", "--no-tcp-relay", "--allow-loopback-peers",
             "--no-cli", "--min-port=49160", "--max-port=49999", "--pidfile=/dev/null",
             "--log-file=stdout", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready once its port answers a bind: wait for the listener to appear.
    (void)common::testing::WaitUntil([&] { return listening(); });
  }
  ~TurnServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int Port() const { return port_; }

 private:
  bool listening() const {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    bool busy = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    close(fd);
    return busy;
  }
  common::testing::ReservedPorts ports_;  // coturn's, which it binds
  int port_;
  pid_t pid_ = -1;
};

// tools/webrtc/offerer.mjs as a child process.
class NodePeer {
 public:
  explicit NodePeer(const nlohmann::json& options,
                    const std::string& script = SourceDir() + "/tools/webrtc/offerer.mjs")
      : lines_(4096) {
    int toChild[2];
    int fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return;
    std::string opts = options.dump();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      execlp("node", "node", script.c_str(), opts.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    in_ = toChild[1];
    out_ = fromChild[0];
    reader_ = std::thread([this] { readLoop(); });
  }

  ~NodePeer() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      // A closed stdin ends the script; a stuck one is ended.
      for (int i = 0; i < 50; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) close(out_);
  }

  void Send(const nlohmann::json& m) {
    std::string line = m.dump() + "\n";
    std::lock_guard lock(writeMu_);
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = write(in_, line.data() + off, line.size() - off);
      if (n <= 0) return;
      off += size_t(n);
    }
  }

  // The next line of the given kind (others are kept for later calls), within timeout. Another
  // thread may move a line into the kept ones while this one waits, so they are looked at again
  // at short intervals.
  std::optional<nlohmann::json> Next(const std::string& kind,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool ended = false;
    for (;;) {
      {
        std::lock_guard lock(keptMu_);
        for (size_t i = 0; i < kept_.size(); ++i) {
          if (KindOf(kept_[i]) == kind) {
            nlohmann::json m = std::move(kept_[i]);
            kept_.erase(kept_.begin() + static_cast<long>(i));
            return m;
          }
        }
      }
      auto left = deadline - std::chrono::steady_clock::now();
      if (ended || left <= std::chrono::nanoseconds(0)) return std::nullopt;
      auto line = lines_.RecvFor(std::min<common::Duration>(
          std::chrono::duration_cast<common::Duration>(left), std::chrono::milliseconds(20)));
      if (!line) {
        ended = common::Is(line.error(), common::ErrClosed);
        continue;
      }
      if (KindOf(*line) == kind) return *line;
      std::lock_guard lock(keptMu_);
      kept_.push_back(std::move(*line));
    }
  }

  // Every line of the given kind seen so far, without waiting.
  std::vector<nlohmann::json> Drain(const std::string& kind) {
    std::lock_guard lock(keptMu_);
    while (auto line = lines_.TryRecv()) kept_.push_back(std::move(*line));
    std::vector<nlohmann::json> out, rest;
    for (auto& m : kept_) (KindOf(m) == kind ? out : rest).push_back(std::move(m));
    kept_ = std::move(rest);
    return out;
  }

 private:
  // Looked up without operator[], which would add the key to a line that lacks it.
  static std::string KindOf(const nlohmann::json& m) {
    if (!m.is_object()) return {};
    auto kind = m.find("kind");
    return kind != m.end() && kind->is_string() ? kind->get<std::string>() : std::string();
  }

  void readLoop() {
    std::string buf;
    char chunk[65536];
    for (;;) {
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, size_t(n));
      size_t pos;
      while ((pos = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, pos);
        buf.erase(0, pos + 1);
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded()) (void)lines_.TrySend(std::move(j));
      }
    }
    lines_.Close();
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::mutex writeMu_;  // guards: writes to in_
  common::Chan<nlohmann::json> lines_;
  // The test's thread and a relay bridge's pump both take lines.
  std::mutex keptMu_;  // guards: kept_
  std::vector<nlohmann::json> kept_;
  std::thread reader_;
};

}  // namespace vesk::webRTC::testing
