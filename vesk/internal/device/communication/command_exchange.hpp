#pragma once
// The middle layer of the session link, over the secure link: the serialised job queue that
// Process drains (or a caller runs on its own task when nothing else is queued), one request at a
// time with its answer awaited under the command's time-out and attempts and matched by command
// id and address. A checked frame from the link is the answer of the waiting request, or goes
// up. Process is the exchange's start and Close its stop: after Close every wait ends with
// ErrClosed.
// Threads: Process runs on one task; Receive on the link's receive task; every other method may
// be called from any task. Time-outs run on the injected clock.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "common/chan.hpp"
#include "common/clock.hpp"
#include "common/context.hpp"
#include "vesk/internal/device/communication/secure_link.hpp"
#include "vesk/internal/device/communication/session_link.hpp"
#include "vesk/pkg/logs/logger.hpp"
#include "vesk/pkg/udpCommands/header.hpp"

namespace vesk::device::communication {

class CommandExchange {
 public:
  // link and config outlive the exchange; up takes every frame that answers no request, on the
  // receive task.
  CommandExchange(SecureLink& link, const SessionConfig& config, common::Clock& clock,
                  SecureLink::FrameSink up);
  CommandExchange(const CommandExchange&) = delete;
  CommandExchange& operator=(const CommandExchange&) = delete;

  // Runs the jobs until ctx ends or Close; must run for anything to be answered.
  void Process(const common::Context& ctx);
  // Every wait ends with ErrClosed and no job runs after it. Idempotent.
  void Close();
  // Ends with Close.
  const common::Context& Done() const { return done_; }

  // Queues the frame without a result; a full queue drops it with a WARN line.
  void Send(Datagram frame);
  // The request's answer, in the order of the jobs.
  [[nodiscard]] Reply Run(Request request);
  // A checked frame from the link.
  void Receive(ReceivedFrame frame);

 private:
  struct Job {
    Request request;
    std::shared_ptr<common::Chan<Reply>> result;  // none: fire and forget
  };
  struct Answered {
    Datagram frame;
    udpCommands::DevicesHeader header;
  };
  struct TimedOut {
    uint64_t wait = 0;  // which wait of an exchange that waits more than once
  };
  using Outcome = std::variant<Answered, TimedOut>;
  struct Pending {
    uint16_t cmd = 0;
    uint32_t addr = 0;
    std::shared_ptr<common::Chan<Outcome>> inbox;
    bool collect = false;  // takes every answer until removed, not only the first
  };

  std::optional<Reply> runHere(const Job& job);
  Reply runJob(const common::Context& ctx, const Job& job);
  Timeout policyOf(const Request& request, uint16_t cmd) const;
  Reply runLastOfCopies(const common::Context& ctx, const Request& request, const Timeout& policy,
                        uint16_t cmd, uint32_t addr);
  Reply answered(Answered a, uint16_t cmd) const;
  void removePending(const std::shared_ptr<common::Chan<Outcome>>& inbox);
  void setPending(Pending pending);
  // A queued job left: the count falls.
  void jobLeft();

  SecureLink& link_;
  const SessionConfig& config_;
  common::Clock& clock_;
  const SecureLink::FrameSink up_;

  common::Chan<Job> commands_{kJobQueueSize};
  // guards: jobs_, here_, running_ and pending_, where the callers that queue a job or run their
  // own, Process and the receive task meet; only ever held for a few steps, never while a job
  // runs (here_ and the count keep the jobs one at a time).
  std::mutex mu_;
  std::condition_variable hereDone_;  // here_ fell
  int jobs_ = 0;       // queued or running: a caller that finds none runs its own (runHere)
  bool here_ = false;  // a caller's own job runs on its task
  std::optional<common::Context> running_;  // Process's context while it takes jobs
  std::optional<Pending> pending_;          // set by the job runner, answered by the receive task

  common::Context done_;
  common::CancelFunc closeDone_;
};

}  // namespace vesk::device::communication
