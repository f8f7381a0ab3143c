/*
 * Runs the queued command frames through one loop that writes each to the UDP socket and waits for
 * what comes back before taking the next. Callers put a frame in one of two queues and then drop a
 * token into a one-place wake-up channel, on which the loop sleeps when both queues are empty. A
 * receive task runs beside the loop while it lasts, and replies are taken from the client's
 * received queue. A caller that wants its reply blocks on its own slot, which the loop fills.
 */
#include "vesk/internal/device/communication/data_sender.hpp"

#include <algorithm>
#include <thread>

#include "common/format.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::communication {

namespace {
// Product id and the low byte of the command id: what a reply must share with its request.
constexpr size_t kMatchBytes = 3;
}  // namespace

CommandSender::CommandSender(std::unique_ptr<udpCommands::udpClient::UdpClient> udp,
                             CommandSenderConfig config)
    : udp_(std::move(udp)), config_(config), commands_(config.commandsSize) {
  std::tie(ended_, markEnded_) = common::WithCancel(common::Context::Background());
}

CommandSender::~CommandSender() = default;

common::Status CommandSender::Connect() {
  if (auto s = udp_->Open(); !s) {
    return common::Fail(
        common::WrapWith(common::Sprintf("Error opening udp client: %s", s.error()), s.error()));
  }
  return common::Ok();
}

void CommandSender::Close() {
  if (auto s = udp_->Close(); !s) logs::Errorf("Error closing udp client: %s", s.error());
}

void CommandSender::SendCommand(Datagram frame) {
  if (!commands_.TrySend(Queued{std::move(frame), nullptr})) {
    logs::Warnf("Command channel is full, dropping command");
    return;
  }
  (void)kick_.TrySend(true);
}

std::optional<Datagram> CommandSender::SendCommandWithAnswer(Datagram frame) {
  auto reply = std::make_shared<Reply>();
  {
    // The queue has one place, so a second caller waits here until the loop takes the first job.
    // The answer's time starts only after queuing: with the defaults a call can last about 1 s + 1
    // s = 2 s.
    auto [wait, cancel] =
        common::WithTimeout(common::Context::Background(), config_.queueWait, *config_.clock);
    auto queued = commandsWithAnswer_.Send(wait, WithAnswer{std::move(frame), reply});
    cancel();
    if (!queued) {
      logs::Warnf("CommandSender:SendCommandWithAnswer:queue is not draining");
      return std::nullopt;
    }
  }
  (void)kick_.TrySend(true);
  auto [wait, cancel] =
      common::WithTimeout(common::Context::Background(), config_.answerWait, *config_.clock);
  auto answer = reply->slot.Recv(wait);
  cancel();
  if (!answer) {
    // From now on a reply for this frame is discarded by Process.
    reply->slot.Close();
    logs::Warnf("CommandSender:SendCommandWithAnswer:timed out waiting for answer");
    return std::nullopt;
  }
  return std::move(*answer);
}

void CommandSender::Process(const common::Context& ctx) {
  auto& queue = udp_->ReceivedChan();
  ReceiveTask receiver([this, ctx] { udp_->Receive(ctx); });
  while (!ctx.Done()) {
    // Looked at first on every pass, so a command with an answer overtakes plain frames already
    // queued. The token is read only when both queues are empty; since producers queue before they
    // kick, a token that finds the channel full loses nothing, and a leftover one costs just an
    // extra pass.
    if (auto job = commandsWithAnswer_.TryRecv()) {
      sendWithAnswer(ctx, std::move(*job));
    } else if (auto queued = commands_.TryRecv()) {
      if (queued->flushed) {
        (void)queued->flushed->TrySend(true);  // one place, one mark: never blocks
      } else {
        sendPlain(ctx, queued->frame);
      }
    } else if (!kick_.Recv(ctx)) {
      break;
    }
  }
  receiver.DrainAndJoin(queue);
  markEnded_();
  logs::Debugf("CommandSender process exit");
}

bool CommandSender::Flush(const common::Context& ctx) {
  // A loop that has ended takes nothing more: what it left queued stays unsent.
  if (ended_.Done()) return commands_.Len() == 0;
  auto [wait, cancel] = common::WithCancel(ctx);
  // Ties the wait to the loop's end as well as to ctx; otherwise a mark queued just as the loop
  // returns would never be taken and the caller would hang.
  auto onEnd = ended_.OnDone(cancel);
  auto flushed = std::make_shared<common::Chan<bool>>(1);
  bool done = false;
  if (commands_.Send(wait, Queued{{}, flushed})) {
    (void)kick_.TrySend(true);
    done = flushed->Recv(wait).has_value();
  }
  cancel();
  return done;
}

bool CommandSender::write(const Datagram& frame, const char* debugText) {
  auto n = udp_->Write(frame);
  if (!n) {
    logs::Errorf("Error writing to udp client: %v", n.error());
    return false;
  }
  logs::Debugf("%s: %s", debugText, ByteList(frame));
  if (*n < frame.size()) {
    logs::Warnf("Error writing to udp client: wrong number of bytes written");
    return false;
  }
  return true;
}

void CommandSender::sendPlain(const common::Context& ctx, const Datagram& frame) {
  if (!write(frame, "write bytes to udp client")) return;
  // This wait also paces the frames: with no reply and the default 200 ms, at most five go out per
  // second. The first datagram ends it, whatever its content.
  auto [wait, cancel] = common::WithTimeout(ctx, config_.replyWait, *config_.clock);
  auto reply = udp_->ReceivedChan().Recv(wait);
  cancel();
  if (reply) {
    logs::Debugf("Receive udp answer %v", ByteList(*reply));
  } else if (!ctx.Done()) {
    logs::Warnf("Timed out waiting for udp answer from server");
  }
}

void CommandSender::sendWithAnswer(const common::Context& ctx, WithAnswer job) {
  auto& queue = udp_->ReceivedChan();
  // Whatever waits now came before this frame was written, so it cannot be its reply.
  while (auto stale = queue.TryRecv()) {
    logs::Debugf("CommandSender:Process:drained stale datagram %v", ByteList(*stale));
  }
  // After a failed write the slot stays empty, so the caller returns only when its own answerWait
  // runs out.
  if (!write(job.frame, "write bytes to udp client with answer")) return;
  auto [wait, cancel] = common::WithTimeout(ctx, config_.replyWait, *config_.clock);
  while (true) {
    auto d = queue.Recv(wait);
    if (!d) {
      if (!ctx.Done()) logs::Warnf("Timed out waiting for udp answer from server");
      break;
    }
    // Datagrams that differ in the first 3 bytes are passed over without extending the deadline,
    // which covers the whole loop. After a frame 01 00 05 07, a datagram 01 00 06 07 is skipped;
    // one of 3 bytes or fewer is not compared and counts as the reply.
    if (d->size() > kMatchBytes && job.frame.size() > kMatchBytes &&
        !std::equal(d->begin(), d->begin() + kMatchBytes, job.frame.begin())) {
      continue;
    }
    logs::Debugf("Receive udp answer %v", ByteList(*d));
    if (!job.reply->slot.TrySend(std::move(*d))) {
      logs::Debugf("CommandSender:Process:reply after its caller gave up, discarded");
    }
    break;
  }
  cancel();
}

}  // namespace vesk::device::communication
