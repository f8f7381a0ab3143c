/*
 * Runs a scripted device on one UDP socket, served by a single thread. That thread sends what is
 * due from outbox_, receives a datagram and passes it to handle, which sorts out passport
 * requests, diverted traffic and channel set-up before command picks the answer. Replies and the
 * public send methods alike only add to outbox_, so the thread alone writes to the socket. The
 * state they share is guarded by mu_, which the thread gives up just while it polls.
 */
#include "tools/radiosim/session_radio.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace tools::radiosim {

SessionRadio::SessionRadio(SessionRadioConfig config) : config_(std::move(config)) {
  // Without a secure config role_ stays empty, and frames with the channel's code are then handled
  // as ordinary commands.
  if (config_.secure) role_.emplace(config_.product, *config_.secure);
}

SessionRadio::~SessionRadio() { Stop(); }

bool SessionRadio::Start() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (inet_pton(AF_INET, config_.host.c_str(), &a.sin_addr) != 1 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return false;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  // The bind used port 0, so the number the system chose is read back here, before the thread
  // starts.
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { loop(); });
  return true;
}

// The lock must be released before the join, because the loop needs it to see stop_. The socket is
// closed only after the join, so the loop never polls a closed descriptor. A second call finds
// nothing left to do, which lets the destructor follow an explicit Stop.
void SessionRadio::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void SessionRadio::SetInfoMode(InfoMode m) {
  std::lock_guard l(mu_);
  infoMode_ = m;
}
void SessionRadio::SetOpenMode(OpenMode m) {
  std::lock_guard l(mu_);
  openMode_ = m;
}
void SessionRadio::SetProbeAnswers(bool a) {
  std::lock_guard l(mu_);
  probeAnswers_ = a;
}
void SessionRadio::RefuseOpens(int n) {
  std::lock_guard l(mu_);
  refuseOpens_ = n;
}
// Mutes the answers to commands and channel requests; passport answers, pings, events and frames
// already queued still go out.
void SessionRadio::SetSilent(bool s) {
  std::lock_guard l(mu_);
  silent_ = s;
}

// Scripting a command again replaces its steps and starts from the first. An empty list leaves the
// command to the responder.
void SessionRadio::Script(uint16_t cmd, std::vector<Reply> steps) {
  std::lock_guard l(mu_);
  scripts_[cmd] = std::move(steps);
  scriptPos_[cmd] = 0;
}

// The peer, the scripts and queued frames survive. Host envelopes sealed with the old keys then
// count as bad and are refused until a new open.
void SessionRadio::Restart() {
  std::lock_guard l(mu_);
  if (role_) role_->Forget();
  sessionOpen_ = false;
}

void SessionRadio::SetResponder(std::function<std::optional<Reply>(const Frame&)> responder) {
  std::lock_guard l(mu_);
  responder_ = std::move(responder);
}

void SessionRadio::SetDivert(std::function<bool(const Bytes&, int)> divert) {
  std::lock_guard l(mu_);
  divert_ = std::move(divert);
}

void SessionRadio::SendTo(const Bytes& bytes, int port) {
  std::lock_guard l(mu_);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, config_.host.c_str(), &to.sin_addr) != 1) return;
  outbox_.push_back(Outgoing{std::chrono::steady_clock::now(), bytes, to});
}

void SessionRadio::SendPing() { SendEvent(config_.pingId, {}, 0); }

void SessionRadio::SendEvent(uint16_t cmd, const Bytes& payload, uint32_t address) {
  std::lock_guard l(mu_);
  Bytes f = EncodeFrame(Frame{config_.product, cmd, address, 0, payload});
  // Sealing happens when the frame is queued, so counters follow the order of queueing.
  if (role_ && role_->Active()) f = role_->Seal(f);
  queue(std::move(f));
}

void SessionRadio::SendRecord(const Bytes& record) {
  std::lock_guard l(mu_);
  queue(role_ && role_->Active() ? role_->Seal(record) : record);
}

// Needs a radio with a secure config. The counter is used up even if the result is never sent.
Bytes SessionRadio::SealFrame(const Frame& f) {
  std::lock_guard l(mu_);
  return role_->Seal(EncodeFrame(f));
}

void SessionRadio::SendRaw(const Bytes& bytes) {
  std::lock_guard l(mu_);
  queue(bytes);
}

std::vector<Received> SessionRadio::Requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

size_t SessionRadio::Count(uint16_t cmd) const {
  std::lock_guard l(mu_);
  return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                           [&](const Received& r) { return r.frame.cmd == cmd; }));
}

// pred runs on the caller's thread, first at once and then after each datagram the loop has
// handled. Changes made by other public methods do not wake it; they are noticed at the next
// datagram or at the limit.
bool SessionRadio::Await(const std::function<bool()>& pred, std::chrono::milliseconds limit) const {
  std::unique_lock l(mu_);
  return changed_.wait_for(l, limit, pred);
}

bool SessionRadio::AwaitRequests(const std::function<bool(const std::vector<Received>&)>& done,
                                 std::chrono::milliseconds limit) const {
  return Await([&] { return done(requests_); }, limit);
}

bool SessionRadio::AwaitCount(uint16_t cmd, size_t n, std::chrono::milliseconds limit) const {
  // Counts here rather than through Count, which would lock mu_ a second time and deadlock.
  return Await(
      [&] {
        return static_cast<size_t>(
                   std::count_if(requests_.begin(), requests_.end(),
                                 [&](const Received& r) { return r.frame.cmd == cmd; })) >= n;
      },
      limit);
}

bool SessionRadio::AwaitSessionOpen(std::chrono::milliseconds limit) const {
  return Await([&] { return sessionOpen_; }, limit);
}

bool SessionRadio::SessionOpen() const {
  std::lock_guard l(mu_);
  return sessionOpen_;
}
bool SessionRadio::SecureActive() const {
  std::lock_guard l(mu_);
  return role_ && role_->Active();
}
int SessionRadio::BadEnvelopes() const {
  std::lock_guard l(mu_);
  return badEnvelopes_;
}
int SessionRadio::PlainWhileSecure() const {
  std::lock_guard l(mu_);
  return plainWhileSecure_;
}
std::vector<Bytes> SessionRadio::Sent() const {
  std::lock_guard l(mu_);
  return sent_;
}

// Call with mu_ held. The target is left empty, so a delayed frame goes to whoever is the peer
// when it falls due, not when it was queued.
void SessionRadio::queue(Bytes bytes, std::chrono::milliseconds delay) {
  outbox_.push_back(
      Outgoing{std::chrono::steady_clock::now() + delay, std::move(bytes), std::nullopt});
}

void SessionRadio::sendNow(const Outgoing& o) {
  const std::optional<sockaddr_in>& to = o.to ? o.to : peer_;
  // With no peer yet the frame is dropped and does not appear in sent_.
  if (!to) return;
  sent_.push_back(o.bytes);
  (void)::sendto(fd_, o.bytes.data(), o.bytes.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&*to), sizeof *to);
}

void SessionRadio::loop() {
  // Larger than any UDP payload over IPv4, so no datagram is cut.
  Bytes buf(65536);
  std::unique_lock l(mu_);
  while (!stop_) {
    // Send what is due, then wait for a datagram until the next due time (at most 5 ms, so Stop
    // and newly queued frames are seen promptly).
    const auto now = std::chrono::steady_clock::now();
    // Scans the whole outbox because it is in order of queueing, not of due time: a reply delayed
    // by 50 ms must not hold up a ping queued after it.
    for (auto it = outbox_.begin(); it != outbox_.end();) {
      if (it->due <= now) {
        sendNow(*it);
        it = outbox_.erase(it);
      } else {
        ++it;
      }
    }
    l.unlock();
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, 2);
    l.lock();
    if (ready <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // The lock is held again here, so the read must not block if the datagram poll reported is
    // gone.
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    handle(Bytes(buf.begin(), buf.begin() + n), from);
    changed_.notify_all();
  }
}

void SessionRadio::handle(const Bytes& d, const sockaddr_in& from) {
  bool crcOk = false;
  auto f = DecodeFrame(d, &crcOk);
  // A passport request comes from a socket of its own, so it neither becomes the session's
  // peer nor reaches the session's scripts.
  if (f && crcOk && probe_.Scripted() && ProbeResponder::IsProbe(*f)) {
    // Recorded even though it is no session traffic, so Requests and Count include it.
    requests_.push_back(Received{*f, false, d});
    const auto now = std::chrono::steady_clock::now();
    for (DueAnswer& a : probe_.Answer(config_.product)) {
      outbox_.push_back(Outgoing{now + a.delay, std::move(a.bytes), from});
    }
    return;
  }
  // Runs before peer_ is set, so diverted senders never draw the session's replies to themselves.
  // It sees datagrams that are not valid frames too.
  if (divert_ && divert_(d, ntohs(from.sin_port))) return;
  peer_ = from;
  if (!f || !crcOk) return;  // the session link carries a CRC on every frame
  // Under the channel's code the address selects the meaning: 0 asks for info, 1 opens the
  // channel, 2 carries an envelope.
  if (role_ && f->cmd == role_->Code()) {
    if (f->address == 2) {
      auto inner = role_->Open(d);
      if (!inner) {
        ++badEnvelopes_;
        if (!silent_) queue(role_->Refusal(-1));
        return;
      }
      // The inner CRC result is not asked for, as the envelope's tag has already covered these
      // bytes.
      auto in = DecodeFrame(*inner);
      if (!in) return;
      command(*in, true, *inner);
      return;
    }
    requests_.push_back(Received{*f, false, d});
    if (silent_) return;
    if (f->address == 0) {
      switch (infoMode_) {
        case InfoMode::Answer:
          answer(*f, false, 0, role_->InfoPayload());
          break;
        case InfoMode::OldFirmware:
          answer(*f, false, -3, {});
          break;
        case InfoMode::Silent:
          break;
        case InfoMode::Short:
          // One byte short of the 30 that InfoPayload builds.
          answer(*f, false, 0, Bytes(29));
          break;
        case InfoMode::NoHandshake0: {
          Bytes p = role_->InfoPayload();
          // Offset 2 is the first byte of the handshakes field, after the two leading zeros.
          p[2] = 0;
          answer(*f, false, 0, p);
          break;
        }
      }
    } else if (f->address == 1 && f->payload.size() == 20) {
      // The 20 bytes are 4 that are skipped and the 16-byte host nonce; another size is recorded
      // but gets no answer. Answer and BadConfirm replace the keys, while Busy, Silent and Short
      // leave a running channel untouched.
      switch (openMode_) {
        case OpenMode::Answer:
          answer(*f, false, 0, role_->OpenPayload(std::span(f->payload).subspan(4)));
          break;
        case OpenMode::Busy:
          answer(*f, false, -2, {});
          break;
        case OpenMode::Silent:
          break;
        case OpenMode::BadConfirm:
          answer(*f, false, 0, role_->OpenPayload(std::span(f->payload).subspan(4), true));
          break;
        case OpenMode::Short:
          // One byte short of the full answer: 4 zeros, 16 of nonce and 16 of confirm make 36.
          answer(*f, false, 0, Bytes(35));
          break;
      }
    }
    return;
  }
  // Only counted: the plain frame is still carried out and answered in plain.
  if (role_ && role_->Active()) ++plainWhileSecure_;
  command(*f, false, d);
}

// Takes plain frames and opened envelopes alike; sealed makes the answer go back the way the
// request came. Ping and open/close are settled before the scripts are looked up, so scripting
// those two ids has no effect.
void SessionRadio::command(const Frame& f, bool sealed, const Bytes& raw) {
  requests_.push_back(Received{f, sealed, raw});
  if (silent_) return;
  if (f.cmd == config_.pingId) return;  // the host's pong
  if (f.cmd == config_.openCloseId) {
    // An empty payload or a zero first byte is a close.
    const bool open = !f.payload.empty() && f.payload[0] != 0;
    // Only opens use up refusals: after RefuseOpens(2) the third open succeeds, however many
    // closes come between.
    if (open && refuseOpens_ > 0) {
      --refuseOpens_;
      answer(f, sealed, -2, {});
      return;
    }
    sessionOpen_ = open;
    answer(f, sealed, 0, {});
    return;
  }
  // A sealed info request, or one with a script, passes on to the general handling below.
  if (!sealed && f.cmd == config_.infoId && !scripts_.contains(f.cmd)) {
    if (probeAnswers_) answer(f, false, 0, {});
    return;
  }
  auto it = scripts_.find(f.cmd);
  if (it == scripts_.end() || it->second.empty()) {
    std::optional<Reply> r = responder_ ? responder_(f) : std::nullopt;
    if (!r) {
      answer(f, sealed, 0, {});
    } else if (!r->lose) {
      // Of a Reply only the loss, status, payload, address, delay and duplicates count here; its
      // CRC, size and raw fields are ignored, as they are for scripted steps.
      answer(f, sealed, r->status, r->payload, r->wrongAddress, r->delay, r->duplicates);
    }
    return;
  }
  size_t& pos = scriptPos_[f.cmd];
  // With two steps the requests take steps 0, 1, 1 and so on; pos keeps rising and min holds it at
  // the last.
  const Reply step = it->second[std::min(pos, it->second.size() - 1)];
  ++pos;
  if (step.lose) return;
  answer(f, sealed, step.status, step.payload, step.wrongAddress, step.delay, step.duplicates);
}

void SessionRadio::answer(const Frame& f, bool sealed, int32_t status, Bytes payload,
                          bool wrongAddress, std::chrono::milliseconds delay, int duplicates) {
  Frame a{config_.product, f.cmd, f.address + (wrongAddress ? 1u : 0u),
          static_cast<uint32_t>(status), std::move(payload)};
  // duplicates counts the extra copies, so 2 sends three, all due after the same delay.
  for (int i = 0; i <= duplicates; ++i) {
    Bytes out = EncodeFrame(a);
    // Each copy gets its own envelope and counter, as a radio that really sent it twice.
    if (sealed && role_ && role_->Active()) out = role_->Seal(out);
    // The counter was taken before the delay: a sealed reply held for 100 ms with counter 3
    // arrives after a ping with counter 4.
    queue(std::move(out), delay);
  }
}

}  // namespace tools::radiosim
