/*
 * Sends discovery packets to the IPv4 broadcast addresses of this computer and hands the datagrams
 * that come back to a scan, one at a time. Interfaces become broadcast addresses, addresses and
 * ports become targets, and WriteBroadcast sends to each target, opening the socket first if need
 * be. A background task reads the socket into a single slot that Receive empties. The mutex mu_
 * guards the descriptors, the port, the opened flag, the slot and the count of taken datagrams;
 * handCv_ wakes both sides, and an eventfd tells the task to end.
 */
#include "kindrel/internal/scanner/sender.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <system_error>
#include <utility>

#include "common/error.hpp"
#include "common/format.hpp"
#include "kindrel/logs/logger.hpp"

namespace kindrel::scanner {
namespace {

std::string dotted(const Ipv4& a) { return common::Sprintf("%d.%d.%d.%d", a[0], a[1], a[2], a[3]); }

// An "address/prefix" text; nothing for an IPv6 address that is not IPv4-mapped.
common::Result<std::optional<std::pair<Ipv4, int>>> parseCidr(const std::string& text) {
  auto slash = text.find('/');
  if (slash == std::string::npos) return common::Fail("no prefix length");
  std::string addr = text.substr(0, slash);
  std::string_view bits = std::string_view(text).substr(slash + 1);
  int prefix = -1;
  auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
  // The number must fill the whole rest of the text, so "24x" is refused and not read as 24.
  if (ec != std::errc() || end != bits.data() + bits.size() || bits.empty()) {
    return common::Fail("invalid prefix length");
  }
  Ipv4 v4{};
  if (::inet_pton(AF_INET, addr.c_str(), v4.data()) == 1) {
    if (prefix > 32) return common::Fail("invalid prefix length");
    return std::optional(std::pair(v4, prefix));
  }
  std::array<uint8_t, 16> v6{};
  if (::inet_pton(AF_INET6, addr.c_str(), v6.data()) != 1) return common::Fail("invalid address");
  if (prefix > 128) return common::Fail("invalid prefix length");
  static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // An empty optional inside a success is how other IPv6 addresses are passed over: BroadcastOf
  // skips it silently, while a failure is logged.
  if (std::memcmp(v6.data(), mapped, 12) != 0) return std::optional<std::pair<Ipv4, int>>();
  // The mask of a mapped address counts the 96 bits of its prefix.
  std::copy(v6.begin() + 12, v6.end(), v4.begin());
  // For example /112 becomes /16. A prefix shorter than 96 would go negative and is held at 0.
  return std::optional(std::pair(v4, std::max(0, prefix - 96)));
}

// "a.b.c.d:port" as a socket address.
common::Result<sockaddr_in> resolve(const std::string& target) {
  auto colon = target.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  std::string host = target.substr(0, colon);
  std::string_view port = std::string_view(target).substr(colon + 1);
  // Wider than a port on purpose: 65536 is seen and refused here, where a 16-bit cast would turn
  // it into 0.
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return common::Fail(common::Errorf("invalid port %q", std::string(port)));
  }
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    return common::Fail(common::Errorf("invalid address %q", host));
  }
  sa.sin_port = htons(static_cast<uint16_t>(value));
  return sa;
}

}  // namespace

// Each failure costs only its own level: a failed listing gives an empty result, a failed address
// list skips that interface, and a malformed address skips that address. All three are logged.
std::vector<Ipv4> BroadcastOf(const common::Result<std::vector<Interface>>& interfaces) {
  std::vector<Ipv4> out;
  if (!interfaces) {
    logs::Errorf("broadcast: %v", interfaces.error());
    return out;
  }
  for (const Interface& i : *interfaces) {
    if (!i.up || !i.broadcast) continue;
    if (!i.addresses) {
      logs::Errorf("broadcast(%v): %v", i.name, i.addresses.error());
      continue;
    }
    for (const std::string& text : *i.addresses) {
      auto parsed = parseCidr(text);
      if (!parsed) {
        logs::Errorf("broadcast: parse CIDR %v: %v", text, parsed.error());
        continue;
      }
      if (!*parsed) continue;
      auto [addr, prefix] = **parsed;
      if (addr[0] == 127) continue;
      // Prefix 0 has its own branch because shifting a 32-bit value by 32 is undefined. Prefix 24
      // gives 0xFFFFFF00.
      uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
      Ipv4 b{};
      for (int k = 0; k < 4; ++k) {
        b[k] = static_cast<uint8_t>(addr[k] | static_cast<uint8_t>(~(mask >> (24 - 8 * k))));
      }
      out.push_back(b);
    }
  }
  return out;
}

common::Result<std::vector<Interface>> SystemInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return common::Fail(common::SystemError("getifaddrs", errno));
  std::vector<Interface> out;
  // getifaddrs has an entry for each address, so one name can come up several times. The map leads
  // from the name to its place in the result, and the flags are those of the first entry.
  std::map<std::string, size_t> index;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    auto [it, added] = index.try_emplace(a->ifa_name, out.size());
    if (added) {
      out.push_back({a->ifa_name, (a->ifa_flags & IFF_UP) != 0, (a->ifa_flags & IFF_BROADCAST) != 0,
                     std::vector<std::string>{}});
    }
    // The interface stays in the result even if it has no IPv4 address; its address list is then
    // empty.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_netmask) continue;
    Ipv4 addr{};
    std::memcpy(addr.data(), &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
    uint32_t mask = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
    out[it->second].addresses->push_back(dotted(addr) + "/" + std::to_string(std::popcount(mask)));
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<Ipv4> broadcast() { return BroadcastOf(SystemInterfaces()); }

std::vector<std::string> Targets(const std::vector<Ipv4>& addresses, const std::string& ownPort,
                                 const std::string& searchPort) {
  std::vector<std::string> ports{ownPort};
  // The search port is added only when it is set and differs, so no target appears twice for an
  // address.
  if (!searchPort.empty() && searchPort != ownPort) ports.push_back(searchPort);
  std::vector<std::string> out;
  for (const Ipv4& a : addresses) {
    for (const std::string& port : ports) out.push_back(dotted(a) + ":" + port);
  }
  return out;
}

UdpBroadcastSender::UdpBroadcastSender(BroadcastSource broadcasts)
    : broadcasts_(std::move(broadcasts)) {}

UdpBroadcastSender::~UdpBroadcastSender() { (void)Close(); }

common::Status UdpBroadcastSender::Open() {
  if (IsOpened()) return common::Fail("already opened");
  // A task that gave up on read errors leaves its descriptors and thread behind; they must go
  // before new ones take their place.
  release();
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::Fail(common::SystemError("socket", errno));
  auto fail = [&](std::string_view step) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return common::Fail(common::SystemError(step, err));
  };
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return fail("broadcast");
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // The port is still zero here, so the system picks a free one; getsockname then tells which.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return fail("bind");
  socklen_t len = sizeof any;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &len) != 0) return fail("getsockname");
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) return fail("eventfd");
  std::lock_guard lock(mu_);
  // The socket is set up without the lock, so the state has to be checked again before it is
  // published.
  if (opened_) {
    // Another Open came first.
    ::close(wake);
    ::close(fd);
    return common::Fail("already opened");
  }
  fd_ = fd;
  wake_ = wake;
  port_ = std::to_string(ntohs(any.sin_port));
  opened_ = true;
  try {
    // The task gets both descriptors by value, so it does not depend on the members, which release
    // resets while it is still running.
    task_ = std::jthread([this, fd, wake] { receive(fd, wake); });
  } catch (const std::system_error& e) {
    // Out of tasks: not opened, so the next scan tries again.
    opened_ = false;
    fd_ = wake_ = -1;
    ::close(wake);
    ::close(fd);
    return common::Fail(common::Errorf("start the receive task: %v", e.what()));
  }
  return common::Ok();
}

// Can be called repeatedly: the exchanges leave -1 and an empty thread behind, so a second call
// finds nothing to join or close.
void UdpBroadcastSender::release() {
  std::jthread task;
  int fd, wake;
  {
    std::lock_guard lock(mu_);
    task = std::move(task_);
    fd = std::exchange(fd_, -1);
    wake = std::exchange(wake_, -1);
    port_.clear();
    if (wake >= 0) {
      // Written under mu_, where the task also checks for it, so the wake-up cannot slip in
      // between its check and its wait. Nothing reads the eventfd, so it stays signalled for every
      // later check.
      uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    }
  }
  handCv_.notify_all();
  // The task takes mu_ to see its wake-up, so it is joined outside the lock.
  if (task.joinable()) task.join();
  // Closed only after the join; otherwise the number could be given to another file while the task
  // still polls it.
  if (fd >= 0) ::close(fd);
  if (wake >= 0) ::close(wake);
}

common::Status UdpBroadcastSender::Close() {
  {
    std::lock_guard lock(mu_);
    opened_ = false;
  }
  release();
  return common::Ok();
}

bool UdpBroadcastSender::IsOpened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

std::string UdpBroadcastSender::Port() const {
  std::lock_guard lock(mu_);
  return port_;
}

// Only a failed Open is returned. A target that cannot be resolved or sent to is logged and the
// rest are still tried, so the result is Ok even if no packet went out.
common::Status UdpBroadcastSender::WriteBroadcast(std::span<const uint8_t> packet,
                                                  const std::string& searchPort) {
  if (!IsOpened()) {
    if (auto st = Open(); !st) return st;
  }
  const std::string own = Port();
  for (const std::string& target : Targets(broadcasts_(), own, searchPort)) {
    auto sa = resolve(target);
    if (!sa) {
      logs::Errorf("WriteBroadcast: error resolving address %v: %v", target, sa.error());
      continue;
    }
    // Taken anew for each send: release cannot swap out and close the descriptor during the call,
    // and a waiting Receive gets its turn between sends.
    std::lock_guard lock(mu_);
    if (::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&*sa),
                 sizeof *sa) < 0) {
      logs::Errorf("WriteBroadcast: error sending to %v: %v", target,
                   common::SystemError("sendto", errno));
    }
  }
  return common::Ok();
}

std::optional<std::vector<uint8_t>> UdpBroadcastSender::Receive(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!handCv_.wait_for(lock, timeout, [&] { return slot_.has_value(); })) return std::nullopt;
  std::vector<uint8_t> datagram = std::move(*slot_);
  slot_.reset();
  // Tells the task that its datagram was taken; the notification lets it read the next one.
  ++taken_;
  handCv_.notify_all();
  return datagram;
}

void UdpBroadcastSender::receive(int fd, int wake) {
  std::vector<uint8_t> buffer(kMaxDatagram);
  int errors = 0;
  auto woken = [&] {
    pollfd p{wake, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  };
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    // After an interrupted poll both revents are still zero, so the loop simply goes round without
    // counting an error.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      if (++errors >= kMaxReadErrors) break;
      continue;
    }
    if (fds[1].revents) return;
    if (!fds[0].revents) continue;
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (woken()) return;
      if (errno == EINTR) continue;
      if (++errors >= kMaxReadErrors) break;
      continue;
    }
    // Only failures in a row count towards the limit.
    errors = 0;
    std::unique_lock lock(mu_);
    handCv_.wait(lock, [&] { return !slot_ || woken(); });
    if (slot_) return;
    slot_.emplace(buffer.begin(), buffer.begin() + n);
    // With four taken so far this datagram is number five, and the task waits until the count
    // reaches five.
    uint64_t mine = taken_ + 1;
    handCv_.notify_all();
    // No buffer: the datagram stays here until a scan took it.
    handCv_.wait(lock, [&] { return taken_ >= mine || woken(); });
    if (taken_ < mine) {
      // Woken before a scan took it: the datagram is dropped so that it cannot show up after the
      // next Open.
      slot_.reset();
      return;
    }
  }
  std::lock_guard lock(mu_);
  // The task cannot join itself, so it only marks the sender as not opened; the next Open or Close
  // releases the rest.
  opened_ = false;
}

}  // namespace kindrel::scanner
