#include "vesk/internal/device/communication/session_sender.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

#include "common/defer.hpp"
#include "common/format.hpp"
#include "vesk/internal/device/commands/crc.hpp"
#include "vesk/pkg/logs/logger.hpp"
#include "vesk/pkg/udpCommands/cmd.hpp"

namespace vesk::device::communication {

namespace {

using namespace std::chrono_literals;
using common::Error;
using common::Errorf;
using common::Fail;
using common::Status;

// Secure-channel requests while a key is configured.
const Timeout handshakeTimeout{300ms, 3, false};
// Plain jobs: the plain info probe.
const Timeout probeTimeout{300ms, 1, false};

constexpr common::Duration kQueueWait = 1s;
constexpr common::Duration kResultWait = 5s;
constexpr common::Duration kDefaultRetryWait = 5s;
constexpr common::Duration kWatchdogTick = 1s;
constexpr common::Duration kPingStall = 5s;
// After the first answer to the secure open request, how long the answers to the copies sent
// before it are awaited; also how long a first answer is still awaited after the last copy.
constexpr common::Duration kLateOpenAnswers = 2s;
// Answers kept of one secure open request: one per copy, and a few duplicates.
constexpr size_t kOpenAnswersKept = 8;
constexpr uint32_t kSecureOpenAddress = 1;
constexpr size_t kHeader = 18;
constexpr int32_t kOldFirmwareStatus = -3;
constexpr int32_t kSessionTakenStatus = -2;

// The handshake got no answer at all: the one failure besides a refusal that OpenSession retries.
const Error errNoReply = common::Errorf("device does not answer: %w", ErrTimeout);

Error NewStatusError(uint16_t cmd, int32_t status) {
  return Error::Typed(common::Sprintf("device refused cmd %d with status %d", cmd, status),
                      StatusError{cmd, status});
}

// A request frame: status 0, the payload after the header, the CRC over the whole frame.
Datagram BuildRequest(uint16_t product, uint16_t cmd, uint32_t address,
                      std::span<const uint8_t> payload) {
  Datagram f(kHeader + payload.size());
  udpCommands::DevicesHeader h(product, cmd, udpCommands::LengthOf(payload.size()), address, 0, 0);
  h.Put(f);
  std::copy(payload.begin(), payload.end(), f.begin() + kHeader);
  h.SetCrc32(commands::FrameCrc(f));
  h.Put(f);
  return f;
}

// The one-byte boolean payload of the pong and of the session open and close requests.
Datagram BoolRequest(uint16_t product, uint16_t cmd, bool value) {
  const uint8_t payload[] = {static_cast<uint8_t>(value ? 1 : 0)};
  return BuildRequest(product, cmd, 0, payload);
}

// A combined context: ends with parent or with done.
std::pair<common::Context, common::CancelFunc> Joined(const common::Context& parent,
                                                      const common::Context& done,
                                                      common::Context::Registration& reg) {
  auto [ctx, cancel] = common::WithCancel(parent);
  reg = done.OnDone(cancel);
  return {ctx, cancel};
}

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
      pong_(BoolRequest(config_.Product, config_.PingID, true)),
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

// ---- jobs -------------------------------------------------------------------------------

void SessionSender::SendCommand(Datagram frame) {
  jobs_.fetch_add(1);
  if (!commands_.TrySend(Job{std::move(frame), nullptr, false})) {
    jobs_.fetch_sub(1);
    queueFullLog_.Warnf("SessionSender:SendCommand:queue is full, command dropped");
  }
}

std::optional<Datagram> SessionSender::SendCommandWithAnswer(Datagram frame) {
  Reply r = Exchange(std::move(frame));
  if (r.Err) answerLog_.Warnf("SessionSender:SendCommandWithAnswer:%v", *r.Err);
  return std::move(r.Answer);
}

Reply SessionSender::Exchange(Datagram frame) { return execJob(std::move(frame), false); }

Reply SessionSender::execJob(Datagram frame, bool plain) {
  if (done_.Done()) return Reply{std::nullopt, ErrClosed};
  Job job{std::move(frame), nullptr, plain};
  if (auto r = runHere(job)) return std::move(*r);
  auto result = std::make_shared<common::Chan<Reply>>(1);
  job.result = result;
  // The queue has room nearly always: only a full one costs a timer.
  jobs_.fetch_add(1);
  if (!commands_.TrySend(job)) {
    auto [ctx, cancel] = common::WithTimeout(done_, kQueueWait, clock_);
    auto sent = commands_.Send(ctx, std::move(job));
    cancel();
    if (!sent) {
      jobs_.fetch_sub(1);
      if (done_.Done()) return Reply{std::nullopt, ErrClosed};
      return Reply{std::nullopt, Error("command queue is not draining")};
    }
  }
  auto [ctx, cancel] = common::WithTimeout(done_, kResultWait, clock_);
  auto got = result->Recv(ctx);
  cancel();
  if (got) return std::move(*got);
  if (done_.Done()) return Reply{std::nullopt, ErrClosed};
  // The job stays queued; its result lands in the channel's one place and is dropped.
  return Reply{std::nullopt, ErrTimeout};
}

// With no job queued or running while Process runs, the caller's job runs on the caller's own
// task: the order and the one-at-a-time of the jobs stay, and an exchange saves the two thread
// hand-offs to Process and back. None: the job goes through the queue.
std::optional<Reply> SessionSender::runHere(const Job& job) {
  int idle = 0;
  if (!jobs_.compare_exchange_strong(idle, 1)) return std::nullopt;
  common::Defer left([this] { jobs_.fetch_sub(1); });
  std::lock_guard lock(runMu_);
  if (!running_) return std::nullopt;
  return runJob(*running_, job);
}

void SessionSender::Process(const common::Context& parent) {
  common::Context::Registration reg;
  auto [ctx, cancel] = Joined(parent, done_, reg);
  {
    // Dispatching never blocks, so it runs in the receive loop itself.
    std::jthread receiver([this, ctx] {
      udp_->ReceiveEach(
          ctx, [this](std::span<const uint8_t> d) { dispatch(Datagram(d.begin(), d.end())); });
    });
    std::jthread dog([this, ctx] { watchdog(ctx); });
    {
      std::lock_guard lock(runMu_);
      running_ = ctx;
    }
    while (true) {
      auto job = commands_.Recv(ctx);
      // A queue that still holds jobs delivers them after the end: they are not run.
      if (!job || ctx.Done()) {
        if (job) jobs_.fetch_sub(1);
        break;
      }
      Reply r;
      {
        std::lock_guard lock(runMu_);
        r = runJob(ctx, *job);
      }
      jobs_.fetch_sub(1);
      if (job->result) {
        (void)job->result->TrySend(std::move(r));  // one place, one result: never blocks
      } else if (r.Err) {
        jobLog_.Errorf("SessionSender:Process:%v", *r.Err);
      }
    }
    cancel();
    // A job running on its caller's task sees the end and returns; none starts after this.
    std::lock_guard lock(runMu_);
    running_.reset();
  }
}

Reply SessionSender::runJob(const common::Context& ctx, const Job& job) {
  const Datagram& frame = job.frame;
  auto header = udpCommands::ParseDeviceHeader(frame);
  if (!header) return Reply{std::nullopt, Errorf("command: %w", header.error())};
  const uint16_t cmd = header->CmdID();
  const uint32_t addr = header->Address();

  Timeout policy;
  if (config_.Key && cmd == secCode_) {
    policy = handshakeTimeout;
  } else if (auto it = config_.Timeouts.find(cmd); it != config_.Timeouts.end()) {
    policy = it->second;
  } else if (frame.size() == kHeader) {
    policy = ReadTimeout;
  } else {
    policy = WriteTimeout;
  }
  if (job.plain) policy = probeTimeout;
  if (config_.Key && cmd == secCode_ && addr == kSecureOpenAddress) {
    return runSecureOpen(ctx, job, policy);
  }

  if (policy.NoReply) {
    if (auto s = write(frame, job.plain); !s) {
      return Reply{std::nullopt, Errorf("write cmd %d: %w", cmd, s.error())};
    }
    return Reply{std::nullopt, {}};
  }

  const int attempts = std::max(1, policy.Attempts);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    auto inbox = std::make_shared<common::Chan<Outcome>>(2);
    {
      std::lock_guard lock(pendingMu_);
      pending_ = Pending{cmd, addr, inbox};
    }
    if (auto s = write(frame, job.plain); !s) {
      std::lock_guard lock(pendingMu_);
      if (pending_ && pending_->inbox == inbox) pending_.reset();
      return Reply{std::nullopt, Errorf("write cmd %d: %w", cmd, s.error())};
    }
    auto timer = clock_.AfterFunc(policy.Wait, [inbox] { (void)inbox->TrySend(TimedOut{}); });
    auto outcome = inbox->Recv(ctx);
    timer.reset();
    if (!outcome) {
      std::lock_guard lock(pendingMu_);
      if (pending_ && pending_->inbox == inbox) pending_.reset();
      return Reply{std::nullopt, ErrClosed};
    }
    if (auto* a = std::get_if<Answered>(&*outcome)) return answered(std::move(*a), cmd);
    removePending(inbox);
  }
  if (config_.Key && channel_.Active() && refused_.exchange(false)) {
    // A refusal, and then no answer within all attempts: the radio has lost the channel's
    // keys (it restarted), which the refusal alone could not prove.
    channel_.Stop();
    isOwned_.store(false);
    return Reply{std::nullopt, Errorf("cmd %d addr %d: %w", cmd, addr,
                                      Errorf("envelope error: %w", ErrHandshake))};
  }
  return Reply{std::nullopt, Errorf("cmd %d addr %d: %w", cmd, addr, ErrTimeout)};
}

Reply SessionSender::answered(Answered a, uint16_t cmd) const {
  const auto status = static_cast<int32_t>(a.header.Status());
  if (status < 0) return Reply{std::move(a.frame), NewStatusError(cmd, status)};
  return Reply{std::move(a.frame), {}};
}

void SessionSender::removePending(const std::shared_ptr<common::Chan<Outcome>>& inbox) {
  std::lock_guard lock(pendingMu_);
  if (pending_ && pending_->inbox == inbox) pending_.reset();
}

// The radio draws a fresh device nonce, and so fresh keys, for every copy of the open request
// it takes, and keeps the last. A copy resent while the first answer was still on its way thus
// makes the first answer stale: the answers come in the order of the copies, so the exchange
// stops resending at the first answer and then waits for the answers of every copy it sent,
// taking the last. A copy lost on the way leaves the wait to end at kLateOpenAnswers with the
// last answer that came; an answer later still makes the radio refuse the first envelope,
// which runs the handshake again (openOnce).
Reply SessionSender::runSecureOpen(const common::Context& ctx, const Job& job,
                                   const Timeout& policy) {
  const uint16_t cmd = secCode_;
  const uint32_t addr = kSecureOpenAddress;
  auto inbox = std::make_shared<common::Chan<Outcome>>(kOpenAnswersKept);
  {
    std::lock_guard lock(pendingMu_);
    pending_ = Pending{cmd, addr, inbox, true};
  }
  common::Defer remove([&] { removePending(inbox); });
  uint64_t waits = 0;
  // The next outcome within d; a time-out of an earlier wait that raced its answer is skipped.
  auto next = [&](common::Duration d) -> std::optional<Outcome> {
    const uint64_t wait = ++waits;
    auto timer = clock_.AfterFunc(d, [inbox, wait] { (void)inbox->TrySend(TimedOut{wait}); });
    while (true) {
      auto outcome = inbox->Recv(ctx);
      if (!outcome) return std::nullopt;
      if (auto* t = std::get_if<TimedOut>(&*outcome); t != nullptr && t->wait != wait) continue;
      return std::move(*outcome);
    }
  };

  int sent = 0, answers = 0;
  std::optional<Answered> last;
  const int attempts = std::max(1, policy.Attempts);
  while (answers == 0 && sent < attempts) {
    if (auto s = write(job.frame, job.plain); !s) {
      return Reply{std::nullopt, Errorf("write cmd %d: %w", cmd, s.error())};
    }
    ++sent;
    auto outcome = next(policy.Wait);
    if (!outcome) return Reply{std::nullopt, ErrClosed};
    if (auto* a = std::get_if<Answered>(&*outcome)) {
      last = std::move(*a);
      ++answers;
    }
  }
  const common::TimePoint until = clock_.Now() + kLateOpenAnswers;
  while (answers < sent) {
    const common::Duration left = until - clock_.Now();
    if (left <= common::Duration::zero()) break;
    auto outcome = next(left);
    if (!outcome) return Reply{std::nullopt, ErrClosed};
    auto* a = std::get_if<Answered>(&*outcome);
    if (a == nullptr) break;
    last = std::move(*a);
    ++answers;
  }
  if (!last) return Reply{std::nullopt, Errorf("cmd %d addr %d: %w", cmd, addr, ErrTimeout)};
  return answered(std::move(*last), cmd);
}

common::Status SessionSender::write(std::span<const uint8_t> frame, bool plain) {
  std::lock_guard lock(writeMu_);
  std::span<const uint8_t> out = frame;
  Datagram envelope;
  auto header = udpCommands::ParseDeviceHeader(frame);
  if (config_.Key && !plain && header && header->CmdID() != secCode_) {
    auto wrapped = channel_.Wrap(frame);
    if (!wrapped) {
      if (common::Is(wrapped.error(), sec::ErrCounterExhausted)) channel_.Stop();
      return Fail(wrapped.error());
    }
    envelope = std::move(*wrapped);
    out = envelope;
  }
  auto n = udp_->Write(out);
  if (!n) return Fail(n.error());
  return {};
}

// ---- receiving --------------------------------------------------------------------------

void SessionSender::dispatch(Datagram d) {
  auto drop = [this](const Error& why) {
    dropLog_.Debugf("SessionSender:dispatch:drop datagram: %v", why);
  };
  auto header = udpCommands::ParseDeviceHeader(d);
  if (!header) {
    drop(header.error());
    return;
  }
  const size_t length = header->Length();
  if (length > kMaxFrameData || d.size() < kHeader + length) {
    drop(Error(common::Sprintf("frame data length %d does not fit datagram of %d bytes", length,
                               d.size())));
    return;
  }
  d.resize(kHeader + length);
  if (commands::FrameCrc(d) != header->Crc32()) {
    drop(Error("frame crc mismatch"));
    return;
  }
  // Checked on the envelope and again on the frame inside it, whose product the envelope's
  // does not vouch for.
  auto foreign = [&](uint16_t product) {
    if (product == config_.Product) return false;
    drop(Error(common::Sprintf("foreign product %#04x", product)));
    return true;
  };
  if (foreign(header->ProductID())) return;

  bool sealed = false;
  if (channel_.Active()) {
    if (header->CmdID() != secCode_ || header->Address() != sec::kEnvelopeAddress) {
      plainLog_.Debugf("SessionSender:unwrap:drop plain cmd %d addr %d", header->CmdID(),
                       header->Address());
      return;
    }
    if (header->Status() != 0) {
      envelopeRefused(header->Status());
      return;
    }
    auto inner = channel_.Unwrap(d);
    if (!inner) {
      sealLog_.Debugf("SessionSender:unwrap:drop envelope that does not open");
      return;
    }
    refused_.store(false);
    sealed = true;
    // The channel only opens envelopes whose inner frame it checked, header included.
    d = std::move(*inner);
    header = udpCommands::ParseDeviceHeader(d);
    if (!header) {
      drop(header.error());
      return;
    }
    if (foreign(header->ProductID())) return;
  }

  const uint16_t cmd = header->CmdID();
  const uint32_t addr = header->Address();
  if (cmd == config_.PingID) {
    // With a key, only a sealed ping shows that the radio still holds the channel: a plain one
    // (a restarted radio's, or anyone's) does not keep the session alive.
    if (config_.Key && !sealed) return;
    lastPing_.store(nowNs());
    if (isOwned_.load()) {
      if (auto s = write(pong_, false); !s)
        pongLog_.Errorf("SessionSender:dispatch:pong: %v", s.error());
    }
    return;
  }
  std::shared_ptr<common::Chan<Outcome>> inbox;
  {
    std::lock_guard lock(pendingMu_);
    if (pending_ && pending_->cmd == cmd && pending_->addr == addr) {
      inbox = pending_->inbox;
      if (!pending_->collect) pending_.reset();
    }
  }
  if (inbox) {
    (void)inbox->TrySend(Answered{std::move(d), *header});
    return;
  }
  config_.Events->Dispatch(d);
}

void SessionSender::envelopeRefused(uint32_t status) {
  refusedLog_.Warnf("SessionSender:envelopeRefused:device refused the envelope with status %d",
                    static_cast<int32_t>(status));
  refused_.store(true);
}

void SessionSender::watchdog(const common::Context& ctx) {
  bool warned = false;
  int64_t warnedFor = 0;
  while (common::Sleep(ctx, kWatchdogTick, clock_)) {
    if (!held_.load()) {
      warned = false;
      continue;
    }
    const int64_t last = lastPing_.load();
    if (warned && last != warnedFor) warned = false;  // a ping came: a new stall may begin
    const common::Duration since(nowNs() - last);
    if (!warned && since >= kPingStall) {
      const auto stalled = std::chrono::round<std::chrono::seconds>(since);
      logs::Warnf("SessionSender:watchdog:no ping for %v", stalled);
      warned = true;
      warnedFor = last;
      // Gone, or restarted and deaf to the channel: either way nothing the session sends
      // reaches it any more, and the run ends as with any device that died.
      lose(Errorf("%w: no ping for %v", ErrDeviceLost, stalled));
    }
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

// ---- session and handshake ------------------------------------------------------------

Datagram SessionSender::secRequest(uint32_t address, std::span<const uint8_t> payload) const {
  return BuildRequest(config_.Product, secCode_, address, payload);
}

Datagram SessionSender::openCloseRequest(bool open) const {
  return BoolRequest(config_.Product, config_.OpenCloseID, open);
}

common::Status SessionSender::OpenSession(const common::Context& ctx) {
  if (config_.KeyError) return Fail(Errorf("open session: %w", *config_.KeyError));
  auto first = openOnce();
  if (first) return {};
  const Error& err = first.error();
  // A refusal, a radio that did not answer the handshake, and a handshake that failed (its
  // answers may have crossed a slow link's resends) are worth one more try.
  if (common::As<StatusError>(err) == nullptr && !common::Is(err, errNoReply) &&
      !common::Is(err, ErrHandshake)) {
    return Fail(Errorf("open session: %w", err));
  }
  logs::Warnf("SessionSender:OpenSession:%v, retry in %v", err, config_.RetryWait);
  {
    common::Context::Registration reg;
    auto [wait, cancel] = Joined(ctx, done_, reg);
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

bool SessionSender::answersPlain() {
  if (config_.InfoID == 0) return true;
  Reply r = execJob(BuildRequest(config_.Product, config_.InfoID, config_.InfoAddr, {}), true);
  return r.Answer.has_value();
}

common::Status SessionSender::handshake() {
  Reply info = execJob(secRequest(0, {}), false);
  if (info.Err) {
    const Error& e = *info.Err;
    if (const StatusError* se = common::As<StatusError>(e);
        se != nullptr && se->Status == kOldFirmwareStatus) {
      return Fail(ErrOldFirmware);
    }
    if (common::Is(e, ErrClosed)) return Fail(e);
    if (common::Is(e, ErrTimeout)) {
      if (answersPlain()) return Fail(ErrUnsupported);
      return Fail(Errorf("secure info: %w", errNoReply));
    }
    return Fail(Errorf("%w: secure info: %s", ErrHandshake, e.Message()));
  }
  const Datagram& ia = *info.Answer;
  if (const uint32_t st = udpCommands::ParseDeviceHeader(ia)->Status(); st != 0) {
    return Fail(Errorf("%w: secure info status %d", ErrHandshake, static_cast<int32_t>(st)));
  }
  auto parsed = sec::ParseInfo(std::span(ia).subspan(kHeader));
  if (!parsed) return Fail(Errorf("%w: %s", ErrHandshake, parsed.error().Message()));
  if ((parsed->Handshakes & 1) == 0) {
    return Fail(Errorf("%w: device does not support handshake 0", ErrHandshake));
  }

  sec::Nonce host{};
  if (auto s = sec::RandomBytes(host); !s) {
    return Fail(Errorf("%w: host nonce: %s", ErrHandshake, s.error().Message()));
  }
  std::array<uint8_t, 20> openPayload{};
  std::memcpy(openPayload.data() + 4, host.data(), host.size());
  Reply open = execJob(secRequest(1, openPayload), false);
  if (open.Err) {
    const Error& e = *open.Err;
    if (const StatusError* se = common::As<StatusError>(e);
        se != nullptr && se->Status == kSessionTakenStatus) {
      return Fail(e);
    }
    if (common::Is(e, ErrClosed)) return Fail(e);
    if (common::Is(e, ErrTimeout)) return Fail(Errorf("secure open: %w", errNoReply));
    return Fail(Errorf("%w: secure open: %s", ErrHandshake, e.Message()));
  }
  const Datagram& oa = *open.Answer;
  if (const uint32_t st = udpCommands::ParseDeviceHeader(oa)->Status(); st != 0) {
    return Fail(Errorf("%w: secure open status %d", ErrHandshake, static_cast<int32_t>(st)));
  }
  auto reply = sec::ParseOpenReply(std::span(oa).subspan(kHeader));
  if (!reply) return Fail(Errorf("%w: %s", ErrHandshake, reply.error().Message()));

  sec::Identity id{config_.Product, parsed->Serial, parsed->MAC, parsed->ChipUID};
  sec::Keys keys = sec::Derive(*config_.Key, id, host, reply->DeviceNonce, config_.Labels);
  sec::Wipe(host);
  const bool match = sec::ConstantTimeEqual(keys.Confirm, reply->DeviceConfirm);
  if (match) {
    channel_.Start(secCode_, keys);
    refused_.store(false);
  }
  sec::Wipe(keys.H2D);
  sec::Wipe(keys.D2H);
  sec::Wipe(keys.Confirm);
  if (!match) return Fail(Errorf("%w: device confirm does not match", ErrHandshake));
  return {};
}

}  // namespace vesk::device::communication
