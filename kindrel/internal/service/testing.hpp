#pragma once
// For tests: doubles of the service behind the local API (a device registry, a location service
// and an updater that keep their state in memory) and a raw HTTP/1.1 client for what the
// service's HTTP client cannot do (event streams, malformed requests).
// Thread-safe: the doubles guard their state; a rawClient is owned by one test.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/format.hpp"
#include "kindrel/internal/kindrel/state.hpp"
#include "kindrel/internal/service/events/broadcaster.hpp"
#include "kindrel/internal/service/handlers/interfaces.hpp"
#include "kindrel/internal/service/web.hpp"

namespace kindrel::service::testing {

class FakeRegistry final : public handlers::AllDevices, public handlers::Blocker {
 public:
  explicit FakeRegistry(std::vector<models::LockableDevice> devices = {})
      : devices_(std::move(devices)) {}
  models::DeviceListing Listing() override {
    std::lock_guard lock(mu_);
    return {devices_, banned_};
  }
  common::Status Block(const std::string& serial) override { return set(serial, true); }
  common::Status Unblock(const std::string& serial) override { return set(serial, false); }
  bool IsBanned(const std::string& serial) override {
    std::lock_guard lock(mu_);
    for (const auto& d : devices_) {
      if (d.Serial == serial) return d.IsBanned;
    }
    return std::ranges::any_of(*banned_, [&](const auto& d) { return d.Serial == serial; });
  }
  // The devices listed one by one (as found or locked, or banned as they say).
  void Set(std::vector<models::LockableDevice> devices) {
    std::lock_guard lock(mu_);
    devices_ = std::move(devices);
  }
  // The banned devices, listed after the others as one new shared list.
  void SetBanned(std::vector<models::LockableDevice> banned) {
    std::lock_guard lock(mu_);
    banned_ = std::make_shared<const std::vector<models::LockableDevice>>(std::move(banned));
  }
  // Block and Unblock of this serial fail, as a registry refuses a device it lost.
  void Refuse(std::string serial) {
    std::lock_guard lock(mu_);
    refused_ = std::move(serial);
  }
  std::string SettingsProblem() override {
    std::lock_guard lock(mu_);
    return settingsProblem_;
  }
  void SetSettingsProblem(std::string problem) {
    std::lock_guard lock(mu_);
    settingsProblem_ = std::move(problem);
  }

 private:
  common::Status set(const std::string& serial, bool blocked) {
    std::lock_guard lock(mu_);
    if (serial == refused_) return common::Fail("have no device");
    for (auto& d : devices_) {
      if (d.Serial != serial) continue;
      if (d.IsBlocked == blocked) {
        return common::Fail(blocked ? "device is already blocked" : "device is not blocked");
      }
      d.IsBlocked = blocked;
      return common::Ok();
    }
    return common::Fail("have no device");
  }

  std::mutex mu_;  // guards: devices_, banned_, refused_, settingsProblem_
  std::vector<models::LockableDevice> devices_;
  models::DeviceList banned_ = std::make_shared<const std::vector<models::LockableDevice>>();
  std::string refused_;
  std::string settingsProblem_;
};

// Refreshes at most once per window of attempts, as the real service does; the one refresh
// allowed finds its location or fails as told.
class FakeLocation final : public handlers::LocationService {
 public:
  explicit FakeLocation(models::Location found = {"DE", "Berlin", 52.5, 13.4}) : found_(found) {}
  models::Location GetLocation(const common::Context&) override {
    std::lock_guard lock(mu_);
    return stored_;
  }
  common::Result<models::Location> UpdateLocation(const common::Context&) override {
    std::lock_guard lock(mu_);
    if (++attempts_ > 1) {
      return common::Fail(common::WrapWith(common::Sprintf("wait %d seconds to try again", 30),
                                           models::ErrRefreshTooSoon));
    }
    return found_;
  }
  void SaveLocation(const models::Location& l) override {
    std::lock_guard lock(mu_);
    stored_ = l;
  }
  // The window of attempts starts anew, and the refresh it allows fails with err.
  void FailLookup(common::Error err) {
    std::lock_guard lock(mu_);
    found_ = common::Fail(std::move(err));
    attempts_ = 0;
  }

 private:
  std::mutex mu_;  // guards: all below
  common::Result<models::Location> found_;
  models::Location stored_;
  int attempts_ = 0;
};

class FakeUpdater final : public handlers::Updater {
 public:
  handlers::UpdateStatus Status() override {
    std::lock_guard lock(mu_);
    return status_;
  }
  common::Result<handlers::UpdateStatus> Check(const common::Context&) override {
    std::lock_guard lock(mu_);
    ++checks_;
    if (checkError_) return common::Fail(*checkError_);
    status_.latest = "2.1.0";
    status_.available = true;
    return status_;
  }
  common::Status Install(bool force) override {
    std::lock_guard lock(mu_);
    if (status_.devicesBusy > 0 && !force) {
      return common::Fail(common::Wrap("install", handlers::ErrDevicesBusy));
    }
    status_.state = "downloading";
    return common::Ok();
  }
  handlers::UpdateStatus SetAutoUpdate(bool on) override {
    std::lock_guard lock(mu_);
    status_.autoUpdate = on;
    return status_;
  }
  void Update(const std::function<void(handlers::UpdateStatus&)>& fn) {
    std::lock_guard lock(mu_);
    fn(status_);
  }
  void FailChecks(common::Error err) {
    std::lock_guard lock(mu_);
    checkError_ = std::move(err);
  }
  int Checks() {
    std::lock_guard lock(mu_);
    return checks_;
  }

 private:
  std::mutex mu_;  // guards: all below
  handlers::UpdateStatus status_ = [] {
    handlers::UpdateStatus s;
    s.current = "2.0.0";
    s.autoUpdate = true;
    s.enabled = true;
    return s;
  }();
  std::optional<common::Error> checkError_;
  int checks_ = 0;
};

// A state that a test may change while the service runs.
class SettableState final : public kindrel::StateReporter {
 public:
  explicit SettableState(kindrel::State s = kindrel::State::Ok) : state_(s) {}
  kindrel::State GetState() const override { return state_.load(); }
  void Set(kindrel::State s) { state_ = s; }

 private:
  std::atomic<kindrel::State> state_;
};

// The doubles behind one local API.
struct Doubles {
  FakeRegistry registry;
  SettableState state;
  FakeLocation location;
  events::Broadcaster events;
  FakeUpdater updater;

  WebDeps Deps() { return {&registry, &registry, &state, &location, &events, &updater}; }
};

// A local API on a loopback port, serving from construction until destruction.
class RunningWeb {
 public:
  RunningWeb(Doubles& d, int port = 0, WebConfig config = {})
      : web_(port, d.Deps(), std::chrono::system_clock::now(), std::move(config)),
        serving_([this] { served_ = web_.Start(); }) {
    listening_ = web_.AwaitListening(std::chrono::seconds(10));
  }
  // A test that checks how serving ended calls Stop itself; here only the thread must end.
  ~RunningWeb() { (void)Stop(); }
  RunningWeb(const RunningWeb&) = delete;
  RunningWeb& operator=(const RunningWeb&) = delete;

  // What Start returned (after Stop).
  common::Status Stop() {
    web_.Stop();
    if (serving_.joinable()) serving_.join();
    return served_;
  }
  bool Listening() const { return listening_; }
  int Port() const { return web_.Port(); }
  Web& Get() { return web_; }

 private:
  Web web_;
  common::Status served_;
  bool listening_ = false;
  std::jthread serving_;
};

struct RawOptions {
  std::string from;       // the client's own loopback address; empty: the system's choice
  int receiveBuffer = 0;  // bytes the client's side holds unread; 0: the system's default
};

// An IPv4 or IPv6 address with a port, as the socket calls take it; family AF_UNSPEC when ip is
// neither.
struct SocketAddress {
  SocketAddress(const std::string& ip, int port) {
    auto p = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, ip.c_str(), &a.v4.sin_addr) == 1) {
      a.v4.sin_family = AF_INET;
      a.v4.sin_port = p;
      size = sizeof(a.v4);
    } else if (::inet_pton(AF_INET6, ip.c_str(), &a.v6.sin6_addr) == 1) {
      a.v6.sin6_family = AF_INET6;
      a.v6.sin6_port = p;
      size = sizeof(a.v6);
    }
  }
  int Family() const { return a.v4.sin_family; }
  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&a); }

  union {
    sockaddr_in v4;
    sockaddr_in6 v6;
  } a{};
  socklen_t size = 0;
};

// While it lives, the task that made it, and the tasks it starts meanwhile, are in a network
// namespace of their own with the loopback up and the given IPv6 addresses on it beside ::1
// (prefix 64): sources of one /64 that only loopback reaches. Made() is false when the system
// does not allow it (it takes root); the task then stays in its own namespace or in one with
// only some of the addresses.
class LoopbackNamespace {
 public:
  explicit LoopbackNamespace(const std::vector<std::string>& ipv6) {
    previous_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (previous_ < 0 || ::unshare(CLONE_NEWNET) != 0) return;
    entered_ = true;
    int s = ::socket(AF_INET6, SOCK_DGRAM, 0);
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    made_ = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &lo) == 0 && (lo.ifr_flags |= IFF_UP) &&
            ::ioctl(s, SIOCSIFFLAGS, &lo) == 0;
    // The kernel's in6_ifreq.
    struct {
      in6_addr address;
      uint32_t prefixLength;
      int interface;
    } add{};
    add.prefixLength = 64;
    add.interface = static_cast<int>(::if_nametoindex("lo"));
    for (const std::string& a : ipv6) {
      made_ = made_ && ::inet_pton(AF_INET6, a.c_str(), &add.address) == 1 &&
              ::ioctl(s, SIOCSIFADDR, &add) == 0;
    }
    if (s >= 0) ::close(s);
  }
  ~LoopbackNamespace() {
    if (entered_) (void)::setns(previous_, CLONE_NEWNET);
    if (previous_ >= 0) ::close(previous_);
  }
  LoopbackNamespace(const LoopbackNamespace&) = delete;
  LoopbackNamespace& operator=(const LoopbackNamespace&) = delete;

  bool Made() const { return made_; }

 private:
  int previous_ = -1;
  bool entered_ = false;
  bool made_ = false;
};

// One TCP connection to a loopback address (IPv4 or IPv6), written and read as bytes, every read
// bounded by a deadline.
class RawClient {
 public:
  RawClient(const std::string& ip, int port, const RawOptions& options = {}) {
    const SocketAddress to(ip, port);
    fd_ = ::socket(to.Family(), SOCK_STREAM, 0);
    if (options.receiveBuffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer,
                   sizeof(options.receiveBuffer));
    }
    bool bound = true;
    if (!options.from.empty()) {
      const SocketAddress own(options.from, 0);
      bound = ::bind(fd_, own.Get(), own.size) == 0;
    }
    connected_ = bound && ::connect(fd_, to.Get(), to.size) == 0;
    timeval tv{0, 100'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }
  bool Send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  // Reads until the text received so far contains needle (true), the server closes or the
  // deadline passes.
  bool ReadUntil(std::string_view needle,
                 std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (received_.find(needle) == std::string::npos) {
      if (closed_ || std::chrono::steady_clock::now() > deadline) return false;
      readSome();
    }
    return true;
  }
  bool ReadUntilCount(std::string_view needle, size_t n,
                      std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (Count(needle) < n) {
      if (closed_ || std::chrono::steady_clock::now() > deadline) return false;
      readSome();
    }
    return true;
  }
  // Reads until the server closes the connection; false when the deadline passes first.
  bool ReadToEnd(std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!closed_) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      readSome();
    }
    return true;
  }
  // Takes what has come without waiting; true once the server has closed its side.
  bool Closed() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) {
        received_.append(buf, size_t(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed_ = true;
      return closed_;
    }
  }
  const std::string& Received() const { return received_; }
  size_t Count(std::string_view needle) const {
    size_t n = 0;
    for (size_t at = received_.find(needle); at != std::string::npos;
         at = received_.find(needle, at + needle.size())) {
      ++n;
    }
    return n;
  }

 private:
  void readSome() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n > 0) received_.append(buf, size_t(n));
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      closed_ = true;
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
};

}  // namespace kindrel::service::testing
