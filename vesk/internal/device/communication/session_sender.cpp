// The session, over the command exchange and the secure link: the sender's life (its layers,
// the socket, close), the claim and release of the radio's session with its one retry, the
// pongs to the radio's pings while the session is held, and the watchdog that ends the session
// Lost when the pings stop.

#include "vesk/internal/device/communication/session_sender.hpp"

#include <thread>

#include "vesk/internal/device/communication/session_frames.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::communication {

namespace {

using namespace std::chrono_literals;
using common::Error;
using common::Errorf;
using common::Fail;

constexpr common::Duration kDefaultRetryWait = 5s;
constexpr common::Duration kPingStall = 5s;

}  // namespace

std::unique_ptr<SessionSender> SessionSender::NewSessionSender(
    std::unique_ptr<udpCommands::udpClient::UdpClient> udp, SessionConfig config,
    common::Clock& clock) {
  return std::unique_ptr<SessionSender>(
      new SessionSender(std::move(udp), std::move(config), clock));
}

SessionSender::SessionSender(std::unique_ptr<udpCommands::udpClient::UdpClient> udp,
                             SessionConfig config, common::Clock& clock)
    : config_(std::move(config)),
      clock_(clock),
      link_(
          std::move(udp), config_, [this](ReceivedFrame f) { exchange_.Receive(std::move(f)); },
          [this] { disown(); }),
      exchange_(link_, config_, clock_, [this](ReceivedFrame f) { receive(std::move(f)); }),
      pong_(frames::BoolRequest(config_.Product, config_.PingID, true)) {
  if (config_.RetryWait <= common::Duration::zero()) config_.RetryWait = kDefaultRetryWait;
  if (!config_.Events) config_.Events = std::make_shared<EventListener>();
  std::tie(lost_, endLost_) = common::WithCancel(common::Context::Background());
}

SessionSender::~SessionSender() {
  Close();
  if (config_.Key) sec::Wipe(*config_.Key);
}

common::Status SessionSender::Connect() {
  auto s = link_.Open();
  if (!s) logs::Errorf("SessionSender:Connect:%v", s.error());
  return s;
}

void SessionSender::Close() {
  exchange_.Close();
  link_.Close();
}

void SessionSender::Process(const common::Context& parent) {
  common::Context::Registration reg;
  auto [ctx, cancel] = frames::Joined(parent, exchange_.Done(), reg);
  std::jthread receiver([this, ctx] { link_.Process(ctx); });
  stallWarned_ = false;
  const common::Ticker dog(clock_, kWatchdogTick, [this] { watchdogTick(); });
  exchange_.Process(ctx);
  cancel();
}

void SessionSender::SendCommand(Datagram frame) { exchange_.Send(std::move(frame)); }

std::optional<Datagram> SessionSender::SendCommandWithAnswer(Datagram frame) {
  Reply r = Exchange(std::move(frame));
  if (r.Err) logs::Warnf("SessionSender:SendCommandWithAnswer:%v", *r.Err);
  return std::move(r.Answer);
}

Reply SessionSender::Exchange(Datagram frame) {
  Request request;
  request.Frame = std::move(frame);
  return exchange_.Run(std::move(request));
}

void SessionSender::receive(ReceivedFrame f) {
  if (f.Header.CmdID() == config_.PingID) {
    pinged(f.Sealed);
    return;
  }
  config_.Events->Dispatch(f.Bytes);
}

int64_t SessionSender::nowNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch())
      .count();
}

void SessionSender::pinged(bool sealed) {
  // With a key, only a sealed ping shows that the radio still holds the channel: a plain one
  // (a restarted radio's, or anyone's) does not keep the session alive.
  if (config_.Key && !sealed) return;
  const int64_t now = nowNs();  // the clock is read before the lock, never under it
  bool owned = false;
  {
    std::lock_guard lock(sessionMu_);
    lastPing_ = now;
    owned = state_ == State::kOwned;
  }
  if (owned) {
    if (auto s = link_.Send(pong_, false); !s)
      logs::Errorf("SessionSender:dispatch:pong: %v", s.error());
  }
}

bool SessionSender::Owned() const {
  std::lock_guard lock(sessionMu_);
  return state_ == State::kOwned;
}

common::TimePoint SessionSender::LastPing() const {
  std::lock_guard lock(sessionMu_);
  return common::TimePoint(common::Duration(lastPing_));
}

void SessionSender::disown() {
  std::lock_guard lock(sessionMu_);
  if (state_ == State::kOwned) state_ = State::kHeld;
}

void SessionSender::watchdogTick() {
  int64_t last = 0;
  {
    std::lock_guard lock(sessionMu_);
    if (state_ == State::kFree) {
      stallWarned_ = false;
      return;
    }
    last = lastPing_;
  }
  if (stallWarned_ && last != stallWarnedFor_) stallWarned_ = false;  // a ping came: a new stall
  const common::Duration since(nowNs() - last);
  if (!stallWarned_ && since >= kPingStall) {
    const auto stalled = std::chrono::round<std::chrono::seconds>(since);
    logs::Warnf("SessionSender:watchdog:no ping for %v", stalled);
    stallWarned_ = true;
    stallWarnedFor_ = last;
    // Gone, or restarted and deaf to the channel: either way nothing the session sends
    // reaches it any more, and the run ends as with any device that died.
    lose(Errorf("%w: no ping for %v", ErrDeviceLost, stalled));
  }
}

// The ticks come one at a time, and lostErr_ is written before lost_ ends, which every reader
// looks at first: it needs no lock.
void SessionSender::lose(const Error& why) {
  if (lost_.Done()) return;
  lostErr_ = why;
  endLost_();
}

std::optional<Error> SessionSender::LostErr() const {
  if (!lost_.Done()) return std::nullopt;
  return lostErr_;
}

Datagram SessionSender::openCloseRequest(bool open) const {
  return frames::BoolRequest(config_.Product, config_.OpenCloseID, open);
}

common::Status SessionSender::OpenSession(const common::Context& ctx) {
  if (config_.KeyError) return Fail(Errorf("open session: %w", *config_.KeyError));
  auto first = openOnce();
  if (first) return {};
  const Error& err = first.error();
  // A refusal, a radio that did not answer the handshake, and a handshake that failed (its
  // answers may have crossed a slow link's resends) are worth one more try.
  if (common::As<StatusError>(err) == nullptr && !common::Is(err, frames::errNoReply) &&
      !common::Is(err, ErrHandshake)) {
    return Fail(Errorf("open session: %w", err));
  }
  logs::Warnf("SessionSender:OpenSession:%v, retry in %v", err, config_.RetryWait);
  {
    common::Context::Registration reg;
    auto [wait, cancel] = frames::Joined(ctx, exchange_.Done(), reg);
    auto slept = common::Sleep(wait, config_.RetryWait, clock_);
    cancel();
    if (!slept) {
      if (exchange_.Done().Done()) return Fail(ErrClosed);
      return Fail(Errorf("open session: %w", ctx.Err().error()));
    }
  }
  auto second = openOnce();
  if (second) return {};
  if (common::As<StatusError>(second.error()) != nullptr) return Fail(ErrBusy);
  return Fail(Errorf("open session: %w", second.error()));
}

common::Status SessionSender::openOnce() {
  const auto handshake = [this] {
    return link_.Start([this](Request r) { return exchange_.Run(std::move(r)); });
  };
  if (link_.Keyed() && !link_.Active()) {
    if (auto s = handshake(); !s) {
      disown();
      return s;
    }
  }
  Reply r = Exchange(openCloseRequest(true));
  if (r.Err && link_.Keyed() && common::Is(*r.Err, ErrHandshake)) {
    // The radio refused the envelope: it restarted and lost the keys, or the handshake just run
    // took an answer that a later one of the radio's made stale. A new handshake.
    disown();
    link_.Stop();
    if (auto s = handshake(); !s) {
      disown();
      return s;
    }
    r = Exchange(openCloseRequest(true));
  }
  if (!r.Err) {
    const int64_t now = nowNs();
    std::lock_guard lock(sessionMu_);
    lastPing_ = now;
    state_ = State::kOwned;
    return {};
  }
  disown();
  link_.Stop();
  return Fail(*r.Err);
}

void SessionSender::CloseSession() {
  {
    std::lock_guard lock(sessionMu_);
    state_ = State::kFree;
  }
  Reply r = Exchange(openCloseRequest(false));
  if (r.Err) logs::Debugf("SessionSender:CloseSession:%v", *r.Err);
  link_.Stop();
}

}  // namespace vesk::device::communication
