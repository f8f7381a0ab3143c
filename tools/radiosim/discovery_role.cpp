/*
 * Answers UDP discovery requests from a script. Start binds the socket and runs serve on its own
 * thread, which filters the incoming datagrams, counts the accepted ones and sends the raw
 * datagrams and then the packed replies to the requester. Stop sets an atomic flag that serve
 * reads between polls, joins the thread and closes the socket after that.
 */
#include "tools/radiosim/discovery_role.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tools::radiosim {
namespace {

// Writes the lowest width bytes of value, low byte first: 0xBEEF with width 2 gives EF BE.
void le(Bytes& out, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

Bytes PackDiscoveryReply(const DiscoveryReply& r) {
  Bytes out;
  le(out, r.product, 2);
  le(out, r.cmd, 2);
  le(out, r.serial, 4);
  out.insert(out.end(), r.date.begin(), r.date.end());
  le(out, 0, 4);  // the dynamic address, which the service does not read
  out.insert(out.end(), r.address.begin(), r.address.end());
  le(out, r.port, 2);
  le(out, 0, 2);       // mode
  le(out, 0xBEEF, 2);  // a checksum the service must not look at
  out.insert(out.end(), r.extra.begin(), r.extra.end());
  return out;
}

DiscoveryResponder::DiscoveryResponder(DiscoveryScript script) : script_(std::move(script)) {}

DiscoveryResponder::~DiscoveryResponder() { Stop(); }

bool DiscoveryResponder::Start(const std::string& address, uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  int on = 1;
  (void)::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  socklen_t len = sizeof sa;
  // For port 0 the kernel chooses a free port, so the bound number is read back for Port().
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  port_ = ntohs(sa.sin_port);
  task_ = std::jthread([this] { serve(); });
  return true;
}

void DiscoveryResponder::Stop() {
  stop_ = true;
  if (task_.joinable()) task_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void DiscoveryResponder::serve() {
  std::vector<uint8_t> buffer(65535);
  sockaddr_in peer{};
  bool havePeer = false;
  auto send = [&](const Bytes& b) {
    (void)::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  };
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // Short ticks: Stop is seen promptly, and an endless stream keeps its pace.
    if (::poll(&p, 1, 20) <= 0) {
      // The endless stream starts only once a request has been accepted, and it goes out on poll
      // timeouts, as default replies.
      if (script_.endless && havePeer) send(PackDiscoveryReply({}));
      continue;
    }
    socklen_t len = sizeof peer;
    ssize_t n =
        ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&peer), &len);
    // The length test also drops a failed receive, where n is -1. The command 0x1A00 travels low
    // byte first, hence 0x00 and then 0x1A.
    if (n < 4 || buffer[2] != 0x00 || buffer[3] != 0x1A) continue;
    if (script_.product && (buffer[0] | buffer[1] << 8) != *script_.product) continue;
    havePeer = true;
    ++requests_;
    for (const Bytes& raw : script_.raw) send(raw);
    for (const DiscoveryReply& r : script_.replies) send(PackDiscoveryReply(r));
  }
}

}  // namespace tools::radiosim
