// The exchange layer of the session sender: the serialised job queue that Process drains (or a
// caller runs on its own task when nothing else is queued), one request at a time with its
// answer awaited under the command's time-out and attempts and matched by command id and
// address, the socket writes, and the receive step that checks every datagram and hands it to
// the secure channel, the session's ping handling, the waiting request or the event listener.

#include <algorithm>
#include <thread>

#include "common/defer.hpp"
#include "common/format.hpp"
#include "vesk/internal/device/commands/crc.hpp"
#include "vesk/internal/device/communication/session_frames.hpp"
#include "vesk/internal/device/communication/session_sender.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::communication {

namespace {

using namespace std::chrono_literals;
using common::Error;
using common::Errorf;
using common::Fail;
using frames::kHeader;
using frames::kSecureOpenAddress;

// Secure-channel requests while a key is configured.
const Timeout handshakeTimeout{300ms, 3, false};
// Plain jobs: the plain info probe.
const Timeout probeTimeout{300ms, 1, false};

constexpr common::Duration kQueueWait = 1s;
constexpr common::Duration kResultWait = 5s;
// After the first answer to the secure open request, how long the answers to the copies sent
// before it are awaited; also how long a first answer is still awaited after the last copy.
constexpr common::Duration kLateOpenAnswers = 2s;
// Answers kept of one secure open request: one per copy, and a few duplicates.
constexpr size_t kOpenAnswersKept = 8;

Error NewStatusError(uint16_t cmd, int32_t status) {
  return Error::Typed(common::Sprintf("device refused cmd %d with status %d", cmd, status),
                      StatusError{cmd, status});
}

}  // namespace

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
  auto [ctx, cancel] = frames::Joined(parent, done_, reg);
  {
    // Dispatching never blocks, so it runs in the receive loop itself.
    std::jthread receiver([this, ctx] {
      udp_->ReceiveEach(
          ctx, [this](std::span<const uint8_t> d) { dispatch(Datagram(d.begin(), d.end())); });
    });
    stallWarned_ = false;
    const common::Ticker dog(clock_, kWatchdogTick, [this] { watchdogTick(); });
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
      removePending(inbox);
      return Reply{std::nullopt, Errorf("write cmd %d: %w", cmd, s.error())};
    }
    auto timer = clock_.AfterFunc(policy.Wait, [inbox] { (void)inbox->TrySend(TimedOut{}); });
    auto outcome = inbox->Recv(ctx);
    timer.reset();
    if (!outcome) {
      removePending(inbox);
      return Reply{std::nullopt, ErrClosed};
    }
    if (auto* a = std::get_if<Answered>(&*outcome)) return answered(std::move(*a), cmd);
    removePending(inbox);
  }
  if (keysLost()) {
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
  std::optional<Datagram> envelope;
  if (!plain) {
    auto sealed = seal(frame);
    if (!sealed) return Fail(sealed.error());
    envelope = std::move(*sealed);
  }
  auto n = udp_->Write(envelope ? std::span<const uint8_t>(*envelope) : frame);
  if (!n) return Fail(n.error());
  return {};
}

void SessionSender::drop(const Error& why) {
  dropLog_.Debugf("SessionSender:dispatch:drop datagram: %v", why);
}

// Checked on the envelope and again on the frame inside it, whose product the envelope's does
// not vouch for.
bool SessionSender::foreign(uint16_t product) {
  if (product == config_.Product) return false;
  drop(Error(common::Sprintf("foreign product %#04x", product)));
  return true;
}

void SessionSender::dispatch(Datagram d) {
  std::optional<udpCommands::DevicesHeader> header;
  if (auto parsed = udpCommands::ParseDeviceHeader(d); parsed) {
    header = *parsed;
  } else {
    drop(parsed.error());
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
  if (foreign(header->ProductID())) return;

  const bool sealed = channel_.Active();
  if (sealed) {
    header = unseal(d, *header);
    if (!header) return;
  }

  const uint16_t cmd = header->CmdID();
  const uint32_t addr = header->Address();
  if (cmd == config_.PingID) {
    pinged(sealed);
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

}  // namespace vesk::device::communication
