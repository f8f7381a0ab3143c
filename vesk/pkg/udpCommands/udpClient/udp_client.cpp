#include "vesk/pkg/udpCommands/udpClient/udp_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "common/error.hpp"
#include "common/format.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::udpCommands::udpClient {

namespace {

std::string AddrText(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return common::Sprintf("%s:%d", ip, ntohs(a.sin_port));
}

common::Result<sockaddr_in> Resolve(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return common::Fail(common::Sprintf("lookup udp %s:%s: %s", host, port, gai_strerror(rc)));
  }
  sockaddr_in out{};
  std::memcpy(&out, res->ai_addr, sizeof out);
  freeaddrinfo(res);
  return out;
}

// Segments one send may carry, and their bytes, as the kernel's segmentation offload takes them.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65000;

// How many datagrams from the first have the first's size and fit one segmented send.
size_t SameSizeRun(std::span<const std::span<const uint8_t>> datagrams) {
  const size_t size = datagrams[0].size();
  size_t run = 1;
  while (run < datagrams.size() && run < kMaxSegments && datagrams[run].size() == size &&
         (run + 1) * size <= kMaxSegmentedBytes) {
    ++run;
  }
  return run;
}

}  // namespace

common::Result<std::unique_ptr<UdpClient>> UdpClient::NewUdpClient(int bindPort,
                                                                   const std::string& address,
                                                                   bool anyPort, int readBuffer,
                                                                   const std::string& bindHost) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return common::Fail(common::Sprintf("address %s: missing port in address", address));
  }
  auto addr = Resolve(address.substr(0, colon), address.substr(colon + 1));
  if (!addr) return common::Fail(addr.error());
  sockaddr_in bind{};
  bind.sin_family = AF_INET;
  bind.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!bindHost.empty()) {
    auto local = Resolve(bindHost, "0");
    if (!local) return common::Fail(local.error());
    bind = *local;
  }
  bind.sin_port = htons(static_cast<uint16_t>(bindPort > 0 ? bindPort : 0));
  const bool listening = bindPort > 0 || anyPort;
  return std::unique_ptr<UdpClient>(new UdpClient(*addr, bind, listening, readBuffer));
}

UdpClient::UdpClient(sockaddr_in clientAddr, sockaddr_in bindAddr, bool listening, int readBuffer)
    : clientAddr_(clientAddr), bindAddr_(bindAddr), listening_(listening), readBuffer_(readBuffer) {
  auto [ctx, cancel] = common::WithCancel(common::Context::Background());
  closeCtx_ = ctx;
  closeCancel_ = cancel;
}

UdpClient::~UdpClient() {
  (void)Close();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

common::Status UdpClient::Open() {
  std::lock_guard lock(mu_);
  if (opened_) return common::Fail("UdpClient already open");
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::Fail(common::SystemError("socket", errno));
  int rc;
  if (listening_) {
    rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&bindAddr_), sizeof bindAddr_);
    if (rc != 0) {
      const int err = errno;
      ::close(fd);
      return common::Fail(
          common::SystemError(common::Sprintf("listen udp %s", AddrText(bindAddr_)).c_str(), err));
    }
  } else {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&clientAddr_), sizeof clientAddr_);
    if (rc != 0) {
      const int err = errno;
      ::close(fd);
      return common::Fail(
          common::SystemError(common::Sprintf("dial udp %s", AddrText(clientAddr_)).c_str(), err));
    }
  }
  const int wfd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wfd < 0) {
    const int err = errno;
    ::close(fd);
    return common::Fail(common::SystemError("eventfd", err));
  }
  if (readBuffer_ > 0) {
    const int size = readBuffer_;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
      logs::Warnf("UdpClient:Open:set read buffer: %v", common::SystemError("setsockopt", errno));
    }
  }
  fd_ = fd;
  wakeFd_ = wfd;
  opened_ = true;
  return common::Ok();
}

void UdpClient::wake() {
  if (wakeFd_ < 0) return;
  const uint64_t one = 1;
  ssize_t n = ::write(wakeFd_, &one, sizeof one);
  (void)n;  // a full counter already wakes the loop
}

common::Status UdpClient::Close() {
  {
    std::lock_guard lock(mu_);
    if (!opened_ || closed_) return common::Ok();
    closed_ = true;
  }
  closeCancel_();
  wake();
  // The loop leaves its poll or queue wait at once; only then is the descriptor released, so
  // no read ever runs on a closed (or reused) descriptor number.
  std::unique_lock lock(mu_);
  loopDone_.wait(lock, [this] { return !inLoop_; });
  const int rc = ::close(fd_);
  if (rc != 0) return common::Fail(common::SystemError("close", errno));
  return common::Ok();
}

common::Result<size_t> UdpClient::Write(std::span<const uint8_t> data) {
  std::lock_guard lock(mu_);
  if (!opened_ || data.data() == nullptr) {
    return common::Fail("udpClient is closed, or nil data");
  }
  if (closed_) return common::Fail(common::Wrap("write udp", ErrNetClosed));
  ssize_t n;
  if (listening_) {
    n = ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&clientAddr_), sizeof clientAddr_);
  } else {
    n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
  }
  if (n < 0) return common::Fail(common::SystemError("write udp", errno));
  return static_cast<size_t>(n);
}

common::Result<size_t> UdpClient::WriteBatch(std::span<const std::span<const uint8_t>> datagrams) {
  if (datagrams.empty()) return size_t{0};
  std::lock_guard lock(mu_);
  if (!opened_) return common::Fail("udpClient is closed, or nil data");
  if (closed_) return common::Fail(common::Wrap("write udp", ErrNetClosed));
  if (segmenting_) {
    if (auto sent = writeSegmented(datagrams)) return *sent;
  }
  constexpr size_t kMax = kReceiveBatch;
  const size_t n = std::min(datagrams.size(), kMax);
  iovec iov[kMax];
  mmsghdr msgs[kMax];
  for (size_t i = 0; i < n; ++i) {
    iov[i] = {const_cast<uint8_t*>(datagrams[i].data()), datagrams[i].size()};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    if (listening_) {
      msgs[i].msg_hdr.msg_name = &clientAddr_;
      msgs[i].msg_hdr.msg_namelen = sizeof clientAddr_;
    }
  }
  const int sent = ::sendmmsg(fd_, msgs, static_cast<unsigned>(n), MSG_NOSIGNAL);
  if (sent < 0) return common::Fail(common::SystemError("write udp", errno));
  return static_cast<size_t>(sent);
}

std::optional<size_t> UdpClient::writeSegmented(
    std::span<const std::span<const uint8_t>> datagrams) {
  // A run of datagrams of one size leaves in one send that the kernel cuts into the same
  // datagrams (UDP segmentation offload): one trip through the stack for the run instead of one
  // per datagram, the same datagrams on the wire.
  const size_t run = SameSizeRun(datagrams);
  const size_t size = datagrams[0].size();
  if (run < 2 || size == 0) return std::nullopt;
  iovec iov[kMaxSegments];
  for (size_t i = 0; i < run; ++i) {
    iov[i] = {const_cast<uint8_t*>(datagrams[i].data()), size};
  }
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = run;
  if (listening_) {
    msg.msg_name = &clientAddr_;
    msg.msg_namelen = sizeof clientAddr_;
  }
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const auto segment = static_cast<uint16_t>(size);
  std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
  if (::sendmsg(fd_, &msg, MSG_NOSIGNAL) >= 0) return run;
  // A kernel or an interface without the offload refuses it: datagram by datagram from now on.
  // Any other error is the plain send's to report.
  const int err = errno;
  if (err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP) {
    segmenting_ = false;
    logs::Debugf("UdpClient:WriteBatch:segmentation offload refused: %v",
                 common::SystemError("sendmsg", err));
  }
  return std::nullopt;
}

int UdpClient::LocalPort() const {
  std::lock_guard lock(mu_);
  if (!opened_ || closed_) return 0;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
      local.sin_family != AF_INET) {
    return 0;
  }
  return ntohs(local.sin_port);
}

std::string UdpClient::ClientAddr() const { return AddrText(clientAddr_); }

// Where the receive loop puts what it reads.
class UdpClient::Sink {
 public:
  virtual ~Sink() = default;
  // Room for the next batch, in order (up to bufs.size()); 0 ends the loop.
  virtual size_t Buffers(std::span<std::span<uint8_t>> bufs) = 0;
  // The batch read into the first lengths.size() buffers: each datagram's length, 0 where
  // there is none to deliver. False ends the loop.
  virtual bool Deliver(std::span<const uint32_t> lengths) = 0;
};

namespace {

constexpr size_t kCoalesceBelow = kReceiveBatch / 4;

// Reads into buffers of its own, kReceiveBatch slots, and hands each datagram on in place.
class SlabSink : public UdpClient::Sink {
 public:
  SlabSink() : bytes_(kReceiveBatch * kSlotBytes) {}
  size_t Buffers(std::span<std::span<uint8_t>> bufs) override {
    for (size_t i = 0; i < bufs.size(); ++i) bufs[i] = {bytes_.data() + i * kSlotBytes, kSlotBytes};
    return bufs.size();
  }
  bool Deliver(std::span<const uint32_t> lengths) override {
    for (size_t i = 0; i < lengths.size(); ++i) {
      if (lengths[i] != 0 && !take({bytes_.data() + i * kSlotBytes, lengths[i]})) return false;
    }
    return true;
  }

 protected:
  // False ends the loop.
  virtual bool take(std::span<const uint8_t> datagram) = 0;

 private:
  std::vector<uint8_t> bytes_;
};

// Copies each datagram into a buffer of its own on the client's queue, waiting for room.
class ChanSink final : public SlabSink {
 public:
  ChanSink(common::Chan<Datagram>& chan, const common::Context& closeCtx)
      : chan_(chan), closeCtx_(closeCtx) {}

 private:
  bool take(std::span<const uint8_t> datagram) override {
    // Waits for room (no datagram is dropped here); only Close releases the wait.
    return chan_.Send(closeCtx_, Datagram(datagram.begin(), datagram.end())).has_value();
  }

  common::Chan<Datagram>& chan_;
  const common::Context& closeCtx_;
};

// Hands each datagram to a function.
class EachSink final : public SlabSink {
 public:
  explicit EachSink(const std::function<void(std::span<const uint8_t>)>& handle)
      : handle_(handle) {}

 private:
  bool take(std::span<const uint8_t> datagram) override {
    handle_(datagram);
    return true;
  }

  const std::function<void(std::span<const uint8_t>)>& handle_;
};

// Receives straight into the ring's slots. After a small batch the loop rests for
// kStreamCoalesce before it looks again, so that a fast stream is taken in batches of many
// datagrams: each wake-up of the loop and of the reader costs several microseconds of system
// time, which a datagram each would pay at full rate. The rest delays a datagram by at most that
// much, and a slow stream (a datagram or a few per rest) is not slowed.
class RingSink final : public UdpClient::Sink {
 public:
  explicit RingSink(DatagramRing& ring) : ring_(ring) {}
  size_t Buffers(std::span<std::span<uint8_t>> bufs) override { return ring_.Acquire(bufs); }
  bool Deliver(std::span<const uint32_t> lengths) override {
    ring_.Publish(lengths);
    if (lengths.size() < kCoalesceBelow) std::this_thread::sleep_for(kStreamCoalesce);
    return true;
  }

 private:
  DatagramRing& ring_;
};

}  // namespace

void UdpClient::Receive(const common::Context& ctx) {
  ChanSink sink(received_, closeCtx_);
  receiveLoop(ctx, sink);
}

void UdpClient::ReceiveEach(const common::Context& ctx,
                            const std::function<void(std::span<const uint8_t>)>& handle) {
  EachSink sink(handle);
  receiveLoop(ctx, sink);
}

void UdpClient::ReceiveInto(const common::Context& ctx, DatagramRing& ring) {
  // The end of ctx or Close releases a loop waiting for room in a full ring.
  common::Context::Registration onDone = ctx.OnDone([&ring] { ring.Stop(); });
  common::Context::Registration onClose = closeCtx_.OnDone([&ring] { ring.Stop(); });
  RingSink sink(ring);
  receiveLoop(ctx, sink);
  ring.Stop();
}

void UdpClient::receiveLoop(const common::Context& ctx, Sink& sink) {
  int fd;
  {
    std::lock_guard lock(mu_);
    fd = fd_;
    if (!opened_ || closed_) {
      logs::Debugf("Stop receiving udp packet %v", AddrText(clientAddr_));
      return;
    }
    inLoop_ = true;
  }
  // The end of ctx wakes the poll at once instead of at the next 1 s deadline.
  common::Context::Registration onDone = ctx.OnDone([this] { wake(); });

  // One poll, then every datagram already waiting in one recvmmsg: a paced stream costs two
  // system calls per datagram, a burst far less. Each buffer has room for one byte more than
  // the largest datagram taken whole, so a longer one shows as MSG_TRUNC and is dropped.
  std::span<uint8_t> bufs[kReceiveBatch];
  iovec iov[kReceiveBatch];
  sockaddr_in from[kReceiveBatch];
  mmsghdr msgs[kReceiveBatch];
  uint32_t lengths[kReceiveBatch];
  int errors = 0;
  while (!ctx.Done() && !closeCtx_.Done() && errors <= kMaxReadErrors) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, 1000);  // the 1 s read deadline
    if (ready < 0) {
      if (errno == EINTR) continue;
      logs::Errorf("Error wait udp frame, %v", common::SystemError("poll", errno));
      ++errors;
      continue;
    }
    if (ready == 0) continue;  // deadline: look at ctx again
    if (fds[1].revents != 0) {
      uint64_t count;
      ssize_t n = ::read(wakeFd_, &count, sizeof count);
      (void)n;
      continue;
    }
    const size_t room = sink.Buffers(bufs);
    if (room == 0) break;
    for (size_t i = 0; i < room; ++i) {
      iov[i] = {bufs[i].data(), kSlotBytes};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    const int got = ::recvmmsg(fd, msgs, static_cast<unsigned>(room), MSG_DONTWAIT, nullptr);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      logs::Errorf("Error wait udp frame, %v", common::SystemError("read udp", errno));
      ++errors;
      continue;
    }
    for (int i = 0; i < got; ++i) {
      const size_t n = msgs[i].msg_len;
      lengths[i] = 0;
      // Only the radio's own socket: anyone else on the network could forge a stream packet
      // or a frame of the session's from another port of the radio's address.
      if (listening_ && (from[i].sin_addr.s_addr != clientAddr_.sin_addr.s_addr ||
                         from[i].sin_port != clientAddr_.sin_port)) {
        continue;
      }
      if ((msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0 || n > kReadBufferSize) {
        logs::Debugf("UdpClient:Receive:dropped datagram longer than %d bytes", kReadBufferSize);
        continue;
      }
      lengths[i] = static_cast<uint32_t>(n);
    }
    if (!sink.Deliver({lengths, static_cast<size_t>(got)})) break;
  }
  onDone.Release();
  logs::Debugf("Stop receiving udp packet %v", AddrText(clientAddr_));
  {
    std::lock_guard lock(mu_);
    inLoop_ = false;
  }
  loopDone_.notify_all();
}

}  // namespace vesk::udpCommands::udpClient
