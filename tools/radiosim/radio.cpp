/*
 * Plays a radio on three UDP sockets: commands, streams, and a second address to send from. The
 * command thread records each datagram, remembers its sender as the peer and turns it into
 * scripted answers; these wait in outbox_ until the sender thread finds them due. A further
 * thread, if configured, records what the host writes to the stream socket. mu_ guards the state
 * they share, and changed_ wakes both the sender and the Await callers, hence notify_all
 * throughout. The Send methods bypass the outbox and write from the caller's thread.
 */
#include "tools/radiosim/radio.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tools::radiosim {

namespace {

// port (when given) holds the port to bind, 0 for any, and receives the bound one.
int BindUdp(const std::string& host, int* port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port != nullptr ? *port : 0));
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Room for bursts of stream datagrams. The system may grant less, and the radio works with what
  // it gets.
  const int big = 4 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (port != nullptr) *port = ntohs(a.sin_port);
  return fd;
}

// Reads datagrams until stop; 50 ms poll so Stop is seen promptly.
template <typename F>
void ReadLoop(int fd, const bool& stop, std::mutex& mu, F onDatagram) {
  // Larger than any UDP datagram, so none is cut short.
  Bytes buf(65536);
  while (true) {
    {
      std::lock_guard lock(mu);
      if (stop) return;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // MSG_DONTWAIT because poll can report a datagram that is then dropped; a blocking read would
    // keep Stop waiting in join.
    const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    // Called without mu held, so the handler takes the lock itself. An empty datagram (n = 0) is
    // handed on too.
    onDatagram(Bytes(buf.begin(), buf.begin() + n), from);
  }
}

}  // namespace

Radio::Radio(RadioConfig config) : config_(std::move(config)) {}

Radio::~Radio() { Stop(); }

bool Radio::Start() {
  commandPort_ = config_.commandPort;
  streamPort_ = config_.streamPort;
  commandFd_ = BindUdp(config_.host, &commandPort_);
  streamFd_ = BindUdp(config_.host, &streamPort_);
  secondFd_ = BindUdp(config_.secondHost, nullptr);
  // No thread runs unless all three sockets are bound. Those that did open stay open until Stop or
  // the destructor closes them.
  if (commandFd_ < 0 || streamFd_ < 0 || secondFd_ < 0) return false;
  commandThread_ = std::thread([this] { commandLoop(); });
  if (config_.recordStream) streamThread_ = std::thread([this] { streamLoop(); });
  senderThread_ = std::thread([this] { senderLoop(); });
  return true;
}

void Radio::Stop() {
  {
    // Set under the lock, so that the sender cannot miss the wake-up between testing stop_ and
    // going to sleep.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  // The threads are joined before their sockets close, so none uses a closed descriptor. Answers
  // still in outbox_ are not sent. The joinable and descriptor checks allow a second call, or one
  // after a failed Start.
  for (std::thread* t : {&commandThread_, &streamThread_, &senderThread_}) {
    if (t->joinable()) t->join();
  }
  for (int* fd : {&commandFd_, &streamFd_, &secondFd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void Radio::Script(uint16_t cmdId, std::vector<Reply> steps) {
  std::lock_guard lock(mu_);
  scripts_[cmdId] = std::move(steps);
  // A new script starts at its first step, however far the old one had got.
  scriptPos_[cmdId] = 0;
}

std::vector<Bytes> Radio::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool Radio::AwaitRequests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

bool Radio::AwaitRequests(const std::function<bool(const std::vector<Bytes>&)>& done,
                          std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // done runs with mu_ held and must not call a method of this radio that locks it again.
  return changed_.wait_for(lock, limit, [&] { return done(requests_); });
}

std::vector<Bytes> Radio::StreamReplies() const { return StreamReplies(0); }

std::vector<Bytes> Radio::StreamReplies(size_t from) const {
  std::lock_guard lock(mu_);
  // An index at or past the end gives an empty list instead of an invalid range.
  if (from >= streamReplies_.size()) return {};
  return {streamReplies_.begin() + static_cast<std::ptrdiff_t>(from), streamReplies_.end()};
}

std::vector<std::chrono::steady_clock::time_point> Radio::StreamReplyTimes() const {
  std::lock_guard lock(mu_);
  return streamReplyTimes_;
}

bool Radio::AwaitStreamReplies(size_t n, std::chrono::milliseconds limit) const {
  return AwaitStreamReplies([n](const std::vector<Bytes>& r) { return r.size() >= n; }, limit);
}

bool Radio::AwaitStreamReplies(const std::function<bool(const std::vector<Bytes>&)>& done,
                               std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return done(streamReplies_); });
}

// The host is taken to share the radio's own address; only the port differs.
sockaddr_in Radio::hostPort(int port) const {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, config_.host.c_str(), &a.sin_addr);
  return a;
}

// The result is dropped: a datagram that could not be sent counts as lost, as on a network.
void Radio::sendTo(int fd, const Bytes& bytes, const sockaddr_in& to) {
  (void)::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

int Radio::PeerPort() const {
  std::lock_guard lock(mu_);
  return peer_ ? ntohs(peer_->sin_port) : 0;
}

void Radio::SendCommand(const Bytes& bytes, int port) {
  sockaddr_in to;
  if (port != 0) {
    to = hostPort(port);
  } else {
    // Without a port the last sender on the command socket is the target; before any has written,
    // nothing is sent. The lock covers only the copy, not the send.
    std::lock_guard lock(mu_);
    if (!peer_) return;
    to = *peer_;
  }
  sendTo(commandFd_, bytes, to);
}

void Radio::SendEvent(uint16_t cmd, const Bytes& payload, uint32_t address, int port) {
  SendCommand(EncodeFrame(Frame{config_.product, cmd, address, 0, payload}), port);
}

void Radio::SendFromSecond(const Bytes& bytes, int port) {
  // The source address is secondHost with a port the system chose, so the host sees a sender other
  // than the command socket.
  sendTo(secondFd_, bytes, hostPort(port));
}

void Radio::SendStream(const Bytes& bytes, int port) { sendTo(streamFd_, bytes, hostPort(port)); }

// Runs on the caller's thread until count datagrams are out and does not look at stop_, so let it
// return before calling Stop.
void Radio::StreamPaced(int port, uint16_t cmd, uint8_t channel, size_t count, double perSecond,
                        size_t payloadSize) {
  const sockaddr_in to = hostPort(port);
  Bytes payload(payloadSize);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  const auto start = std::chrono::steady_clock::now();
  size_t sent = 0;
  while (sent < count) {
    // Sends what is due by now, then sleeps a millisecond: pacing in small bursts keeps the
    // rate exact without a system call per datagram for the timing.
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // At 1000 per second one is due at once and three after 2.5 ms. Counting from the start makes
    // up for a late wake-up, and the cap keeps the last burst within count.
    const size_t due = std::min(count, static_cast<size_t>(elapsed * perSecond) + 1);
    for (; sent < due; ++sent) {
      // The counter has 16 bits: datagram 65536 carries 0 again.
      const Bytes d =
          EncodeStream(config_.product, cmd, static_cast<uint16_t>(sent), 1, channel, payload);
      sendTo(streamFd_, d, to);
    }
    if (sent < count) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

void Radio::commandLoop() {
  ReadLoop(commandFd_, stop_, mu_, [this](Bytes d, const sockaddr_in& from) {
    {
      std::lock_guard lock(mu_);
      // Stored before answering, so a request is on record by the time its answer arrives. The
      // peer changes even if the datagram does not decode.
      requests_.push_back(d);
      peer_ = from;
    }
    changed_.notify_all();
    answer(d, from);
  });
}

void Radio::streamLoop() {
  ReadLoop(streamFd_, stop_, mu_, [this](Bytes d, const sockaddr_in&) {
    {
      std::lock_guard lock(mu_);
      streamReplies_.push_back(std::move(d));
      // Pushed under the same lock as the datagram, so index i of both lists belongs together.
      streamReplyTimes_.push_back(std::chrono::steady_clock::now());
    }
    changed_.notify_all();
  });
}

void Radio::answer(const Bytes& request, const sockaddr_in& from) {
  auto req = DecodeFrame(request);
  if (!req) return;  // a radio ignores what it cannot parse
  if (probe_.Scripted() && ProbeResponder::IsProbe(*req)) {
    const auto now = std::chrono::steady_clock::now();
    // Lock order is mu_, then the responder's own mutex inside Answer.
    std::lock_guard lock(mu_);
    for (DueAnswer& a : probe_.Answer(config_.product)) {
      outbox_.push_back(Outgoing{now + a.delay, commandFd_, from, std::move(a.bytes)});
    }
    changed_.notify_all();
    return;
  }
  Reply step;
  {
    std::lock_guard lock(mu_);
    auto it = scripts_.find(req->cmd);
    if (it != scripts_.end() && !it->second.empty()) {
      size_t& pos = scriptPos_[req->cmd];
      // The last step repeats: with steps A and B, three requests get A, B, B. A command without
      // steps gets a default Reply.
      step = it->second[std::min(pos, it->second.size() - 1)];
      ++pos;
    }
  }
  {
    std::lock_guard lock(mu_);
    // Queued ahead of the answer with the same delay, and sent even when the answer itself is
    // lost.
    for (const Bytes& b : step.before) {
      outbox_.push_back(
          Outgoing{std::chrono::steady_clock::now() + step.delay, commandFd_, from, b});
    }
  }
  if (step.lose) return;
  Bytes out;
  if (step.raw) {
    out = *step.raw;
  } else {
    // The foreign product flips four bits, 0xFF01 becoming 0xFFF1, so it always differs from the
    // configured one.
    Frame f{step.foreignProduct ? static_cast<uint16_t>(config_.product ^ 0x00F0) : config_.product,
            req->cmd, req->address + (step.wrongAddress ? 1u : 0u),
            static_cast<uint32_t>(step.status), step.payload};
    out = EncodeFrame(f, !step.noCrc);
    // Damage is done after encoding: one flipped bit in the CRC field, then a cut or a padding
    // with 0xEE to the wanted size. Raw bytes skip all of this.
    if (step.badCrc) out[14] ^= 1;
    if (step.size) out.resize(*step.size, 0xEE);
  }
  std::lock_guard lock(mu_);
  const auto due = std::chrono::steady_clock::now() + step.delay;
  // duplicates counts the extra copies: 0 queues one datagram, 2 queues three.
  for (int i = 0; i <= step.duplicates; ++i)
    outbox_.push_back(Outgoing{due, commandFd_, from, out});
  changed_.notify_all();
}

void Radio::senderLoop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    if (outbox_.empty()) {
      changed_.wait(lock, [&] { return stop_ || !outbox_.empty(); });
      continue;
    }
    // min_element returns the first of equals, so datagrams due at the same moment leave in the
    // order they were queued.
    auto next =
        std::min_element(outbox_.begin(), outbox_.end(),
                         [](const Outgoing& a, const Outgoing& b) { return a.due < b.due; });
    if (next->due > std::chrono::steady_clock::now()) {
      // A newly queued datagram also ends this wait, and the loop then picks the earliest again.
      changed_.wait_until(lock, next->due);
      continue;
    }
    // Taken out before unlocking, since other threads may change outbox_ during the send and make
    // next invalid.
    Outgoing o = std::move(*next);
    outbox_.erase(next);
    lock.unlock();
    sendTo(o.fd, o.bytes, o.to);
    lock.lock();
  }
}

}  // namespace tools::radiosim
