// The session layer of the session sender: the sender's life (configuration, socket, close),
// the claim and release of the radio's session with its one retry, the pongs to the radio's
// pings while the session is held, and the watchdog that ends the session Lost when the pings
// stop.

#include "vesk/internal/device/communication/session_sender.hpp"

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

void SetProductKey(SessionConfig& config) {
  auto key = sec::ProductKey(config.Product);
  if (!key) {
    config.KeyError = key.error();
    return;
  }
  if (!key->has_value()) return;
  auto labels = sec::DerivationLabels();
  if (!labels) {
    config.KeyError = labels.error();
    return;
  }
  config.Key = **key;
  config.Labels = *labels;
  sec::Wipe(**key);
}

SessionConfig fw93SessionConfig(uint16_t product) {
  SessionConfig c;
  c.Product = product;
  c.PingID = 30;
  c.OpenCloseID = 29;
  c.InfoID = 26;
  c.InfoAddr = 1;
  const std::pair<uint16_t, common::Duration> waits[] = {
      {10, 300ms}, {32, 500ms}, {46, 150ms}, {48, 50ms}, {58, 200ms}};
  for (const auto& [cmd, wait] : waits) c.Timeouts[cmd] = Timeout{wait, 3, false};
  for (uint16_t cmd : {18, 52, 62}) c.Timeouts[cmd] = Timeout{0ms, 0, true};
  SetProductKey(c);
  return c;
}

SessionConfig ddc30SessionConfig() {
  SessionConfig c;
  c.Product = 0xFF12;
  c.PingID = 9;
  c.OpenCloseID = 8;
  c.InfoID = 26;
  c.InfoAddr = 0;
  c.Timeouts[6] = Timeout{300ms, 3, false};
  c.Timeouts[14] = Timeout{500ms, 3, false};
  SetProductKey(c);
  return c;
}

std::unique_ptr<SessionSender> SessionSender::NewSessionSender(
    std::unique_ptr<udpCommands::udpClient::UdpClient> udp, SessionConfig config,
    common::Clock& clock) {
  return std::unique_ptr<SessionSender>(
      new SessionSender(std::move(udp), std::move(config), clock));
}

SessionSender::SessionSender(std::unique_ptr<udpCommands::udpClient::UdpClient> udp,
                             SessionConfig config, common::Clock& clock)
    : udp_(std::move(udp)),
      config_(std::move(config)),
      clock_(clock),
      pong_(frames::BoolRequest(config_.Product, config_.PingID, true)),
      secCode_(sec::CodeFor(config_.Product)) {
  if (config_.RetryWait <= common::Duration::zero()) config_.RetryWait = kDefaultRetryWait;
  if (!config_.Events) config_.Events = std::make_shared<EventListener>();
  std::tie(done_, closeDone_) = common::WithCancel(common::Context::Background());
  std::tie(lost_, endLost_) = common::WithCancel(common::Context::Background());
}

SessionSender::~SessionSender() {
  Close();
  channel_.Stop();
  if (config_.Key) sec::Wipe(*config_.Key);
}

common::Status SessionSender::Connect() {
  auto s = udp_->Open();
  if (!s) logs::Errorf("SessionSender:Connect:%v", s.error());
  return s;
}

void SessionSender::Close() {
  std::call_once(closeOnce_, [this] {
    closeDone_();
    channel_.Stop();
    if (auto s = udp_->Close(); !s) logs::Errorf("SessionSender:Close:%v", s.error());
  });
}

int64_t SessionSender::nowNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch())
      .count();
}

void SessionSender::pinged(bool sealed) {
  // With a key, only a sealed ping shows that the radio still holds the channel: a plain one
  // (a restarted radio's, or anyone's) does not keep the session alive.
  if (config_.Key && !sealed) return;
  lastPing_.store(nowNs());
  if (isOwned_.load()) {
    if (auto s = write(pong_, false); !s)
      pongLog_.Errorf("SessionSender:dispatch:pong: %v", s.error());
  }
}

void SessionSender::watchdogTick() {
  if (!held_.load()) {
    stallWarned_ = false;
    return;
  }
  const int64_t last = lastPing_.load();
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

void SessionSender::lose(const Error& why) {
  {
    std::lock_guard lock(lostMu_);
    if (lostErr_) return;
    lostErr_ = why;
  }
  endLost_();
}

std::optional<Error> SessionSender::LostErr() const {
  std::lock_guard lock(lostMu_);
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
    auto [wait, cancel] = frames::Joined(ctx, done_, reg);
    auto slept = common::Sleep(wait, config_.RetryWait, clock_);
    cancel();
    if (!slept) {
      if (done_.Done()) return Fail(ErrClosed);
      return Fail(Errorf("open session: %w", ctx.Err().error()));
    }
  }
  auto second = openOnce();
  if (second) return {};
  if (common::As<StatusError>(second.error()) != nullptr) return Fail(ErrBusy);
  return Fail(Errorf("open session: %w", second.error()));
}

common::Status SessionSender::openOnce() {
  if (config_.Key && !channel_.Active()) {
    if (auto s = handshake(); !s) {
      isOwned_.store(false);
      return s;
    }
  }
  Reply r = execJob(openCloseRequest(true), false);
  if (r.Err && config_.Key && common::Is(*r.Err, ErrHandshake)) {
    // The radio refused the envelope: it restarted and lost the keys, or the handshake just run
    // took an answer that a later one of the radio's made stale. A new handshake.
    isOwned_.store(false);
    channel_.Stop();
    if (auto s = handshake(); !s) {
      isOwned_.store(false);
      return s;
    }
    r = execJob(openCloseRequest(true), false);
  }
  if (!r.Err) {
    lastPing_.store(nowNs());
    isOwned_.store(true);
    held_.store(true);
    return {};
  }
  isOwned_.store(false);
  channel_.Stop();
  return Fail(*r.Err);
}

void SessionSender::CloseSession() {
  held_.store(false);
  isOwned_.store(false);
  Reply r = execJob(openCloseRequest(false), false);
  if (r.Err) logs::Debugf("SessionSender:CloseSession:%v", *r.Err);
  channel_.Stop();
}

}  // namespace vesk::device::communication
