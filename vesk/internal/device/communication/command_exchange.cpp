// The command exchange: the job queue, the run of one request with its attempts, and the answers
// matched to the waiting request.

#include "vesk/internal/device/communication/command_exchange.hpp"

#include <algorithm>

#include "common/defer.hpp"
#include "common/format.hpp"
#include "vesk/internal/device/communication/session_frames.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::communication {

namespace {

using namespace std::chrono_literals;
using common::Error;
using common::Errorf;
using common::Fail;
using frames::kHeader;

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

CommandExchange::CommandExchange(SecureLink& link, const SessionConfig& config,
                                 common::Clock& clock, SecureLink::FrameSink up)
    : link_(link), config_(config), clock_(clock), up_(std::move(up)) {
  std::tie(done_, closeDone_) = common::WithCancel(common::Context::Background());
}

void CommandExchange::Close() { closeDone_(); }

void CommandExchange::Send(Datagram frame) {
  Job job;
  job.request.Frame = std::move(frame);
  {
    std::lock_guard lock(mu_);
    ++jobs_;
  }
  if (!commands_.TrySend(std::move(job))) {
    jobLeft();
    logs::Warnf("SessionSender:SendCommand:queue is full, command dropped");
  }
}

Reply CommandExchange::Run(Request request) {
  if (done_.Done()) return Reply{std::nullopt, ErrClosed};
  Job job{std::move(request), nullptr};
  if (auto r = runHere(job)) return std::move(*r);
  auto result = std::make_shared<common::Chan<Reply>>(1);
  job.result = result;
  // The queue has room nearly always: only a full one costs a timer.
  {
    std::lock_guard lock(mu_);
    ++jobs_;
  }
  if (!commands_.TrySend(job)) {
    auto [ctx, cancel] = common::WithTimeout(done_, kQueueWait, clock_);
    auto sent = commands_.Send(ctx, std::move(job));
    cancel();
    if (!sent) {
      jobLeft();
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
// Process waits for such a job before it runs the next one it took.
std::optional<Reply> CommandExchange::runHere(const Job& job) {
  common::Context ctx;
  {
    std::lock_guard lock(mu_);
    if (jobs_ != 0 || !running_) return std::nullopt;
    ++jobs_;
    here_ = true;
    ctx = *running_;
  }
  common::Defer left([this] {
    {
      std::lock_guard lock(mu_);
      --jobs_;
      here_ = false;
    }
    hereDone_.notify_all();
  });
  return runJob(ctx, job);
}

void CommandExchange::jobLeft() {
  std::lock_guard lock(mu_);
  --jobs_;
}

void CommandExchange::Process(const common::Context& parent) {
  common::Context::Registration reg;
  auto [ctx, cancel] = frames::Joined(parent, done_, reg);
  {
    std::lock_guard lock(mu_);
    running_ = ctx;
  }
  while (true) {
    auto job = commands_.Recv(ctx);
    // A queue that still holds jobs delivers them after the end: they are not run.
    if (!job || ctx.Done()) {
      if (job) jobLeft();
      break;
    }
    // The count holds this job, so no caller starts one of its own until it ran.
    {
      std::unique_lock lock(mu_);
      hereDone_.wait(lock, [this] { return !here_; });
    }
    Reply r = runJob(ctx, *job);
    jobLeft();
    if (job->result) {
      (void)job->result->TrySend(std::move(r));  // one place, one result: never blocks
    } else if (r.Err) {
      logs::Errorf("SessionSender:Process:%v", *r.Err);
    }
  }
  cancel();
  // A job running on its caller's task sees the end and returns; none starts after this.
  std::unique_lock lock(mu_);
  hereDone_.wait(lock, [this] { return !here_; });
  running_.reset();
}

Timeout CommandExchange::policyOf(const Request& request, uint16_t cmd) const {
  if (request.Policy) return *request.Policy;
  if (auto it = config_.Timeouts.find(cmd); it != config_.Timeouts.end()) return it->second;
  return request.Frame.size() == kHeader ? ReadTimeout : WriteTimeout;
}

Reply CommandExchange::runJob(const common::Context& ctx, const Job& job) {
  const Request& request = job.request;
  const Datagram& frame = request.Frame;
  auto header = udpCommands::ParseDeviceHeader(frame);
  if (!header) return Reply{std::nullopt, Errorf("command: %w", header.error())};
  const uint16_t cmd = header->CmdID();
  const uint32_t addr = header->Address();
  const Timeout policy = policyOf(request, cmd);
  if (request.LastOfCopies) return runLastOfCopies(ctx, request, policy, cmd, addr);

  if (policy.NoReply) {
    if (auto s = link_.Send(frame, request.Plain); !s) {
      return Reply{std::nullopt, Errorf("write cmd %d: %w", cmd, s.error())};
    }
    return Reply{std::nullopt, {}};
  }

  const int attempts = std::max(1, policy.Attempts);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    auto inbox = std::make_shared<common::Chan<Outcome>>(2);
    setPending(Pending{cmd, addr, inbox});
    if (auto s = link_.Send(frame, request.Plain); !s) {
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
  if (link_.KeysLost()) {
    return Reply{std::nullopt, Errorf("cmd %d addr %d: %w", cmd, addr,
                                      Errorf("envelope error: %w", ErrHandshake))};
  }
  return Reply{std::nullopt, Errorf("cmd %d addr %d: %w", cmd, addr, ErrTimeout)};
}

Reply CommandExchange::answered(Answered a, uint16_t cmd) const {
  const auto status = static_cast<int32_t>(a.header.Status());
  if (status < 0) return Reply{std::move(a.frame), NewStatusError(cmd, status)};
  return Reply{std::move(a.frame), {}};
}

void CommandExchange::setPending(Pending pending) {
  std::lock_guard lock(mu_);
  pending_ = std::move(pending);
}

void CommandExchange::removePending(const std::shared_ptr<common::Chan<Outcome>>& inbox) {
  std::lock_guard lock(mu_);
  if (pending_ && pending_->inbox == inbox) pending_.reset();
}

// The radio draws a fresh device nonce, and so fresh keys, for every copy of the open request
// it takes, and keeps the last. A copy resent while the first answer was still on its way thus
// makes the first answer stale: the answers come in the order of the copies, so the exchange
// stops resending at the first answer and then waits for the answers of every copy it sent,
// taking the last. A copy lost on the way leaves the wait to end at kLateOpenAnswers with the
// last answer that came; an answer later still makes the radio refuse the first envelope,
// which runs the handshake again.
Reply CommandExchange::runLastOfCopies(const common::Context& ctx, const Request& request,
                                       const Timeout& policy, uint16_t cmd, uint32_t addr) {
  auto inbox = std::make_shared<common::Chan<Outcome>>(kOpenAnswersKept);
  setPending(Pending{cmd, addr, inbox, true});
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
    if (auto s = link_.Send(request.Frame, request.Plain); !s) {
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

void CommandExchange::Receive(ReceivedFrame f) {
  const uint16_t cmd = f.Header.CmdID();
  const uint32_t addr = f.Header.Address();
  std::shared_ptr<common::Chan<Outcome>> inbox;
  {
    std::lock_guard lock(mu_);
    if (pending_ && pending_->cmd == cmd && pending_->addr == addr) {
      inbox = pending_->inbox;
      if (!pending_->collect) pending_.reset();
    }
  }
  if (inbox) {
    (void)inbox->TrySend(Answered{std::move(f.Bytes), f.Header});
    return;
  }
  up_(std::move(f));
}

}  // namespace vesk::device::communication
