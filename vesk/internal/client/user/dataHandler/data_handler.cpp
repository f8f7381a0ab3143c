/*
 * Reads the user's messages for one session and sorts them into commands and transmit audio.
 * Receive loops over the connection and hands each message to Dispatch, which queues a registered
 * command as a task or passes anything that is not an envelope to processAudio. Commands run
 * later, from the task queue, so a slow one does not hold up reading.
 */
#include "vesk/internal/client/user/dataHandler/data_handler.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "vesk/internal/device/streams/transmit/tx.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::client::user::dataHandler {
namespace {

// Without this pause a link that keeps failing would make Receive spin.
constexpr auto kRetryWait = std::chrono::milliseconds(100);

class task final : public cloudCommands::Task {
 public:
  task(std::string event, std::function<common::Status(const common::Context&)> run)
      : event_(std::move(event)), run_(std::move(run)) {}
  std::string Event() const override { return event_; }
  common::Status Run(const common::Context& ctx) override { return run_(ctx); }

 private:
  std::string event_;
  std::function<common::Status(const common::Context&)> run_;
};

}  // namespace

std::unique_ptr<DataHandler> NewDataHandler(Deps deps, TaskQueue& cmds, common::Clock& clock) {
  return std::make_unique<DataHandler>(deps, cmds, clock);
}

void DataHandler::Receive(const common::Context& ctx) {
  // The context is checked only between reads; NextReader does not take it, so a blocked read must
  // return before cancellation is noticed.
  while (!ctx.Done()) {
    auto msg = deps_.conn->NextReader();
    if (!msg) {
      if (common::Is(msg.error(), client::ErrInterrupted)) continue;
      // No transport is selected once the engine has stopped, at every session's end: nothing
      // failed, the loop waits for its context.
      if (common::Is(msg.error(), client::ErrNoConnection)) {
        logs::Debugf("DataHandler:Receive:next reader: %v", msg.error());
      } else {
        logs::Errorf("DataHandler:Receive:next reader: %v", msg.error());
      }
      auto [retry, cancel] = common::WithTimeout(ctx, kRetryWait, clock_);
      // Ends after the pause or as soon as ctx does, so shutdown need not wait out the 100 ms.
      retry.Wait();
      cancel();
      continue;
    }
    Dispatch(std::move(msg->data));
  }
}

void DataHandler::Dispatch(std::string message) {
  // Transmit audio begins with its frame header, never with an envelope's brace: it is told
  // apart without being decoded.
  std::optional<cloudCommands::InterCommand> envelope;
  // This is only a cheap pre-check: a message that passes it but fails to decode is still treated
  // as audio.
  if (cloudCommands::MayBeEnvelope(message)) {
    if (auto decoded = common::json::Decode<cloudCommands::InterCommand>(message)) {
      envelope = std::move(*decoded);
    }
  }
  if (!envelope) {
    processAudio(std::move(message));
    return;
  }
  const Registry& commands = registry();
  auto entry = commands.find(envelope->event);
  // Unknown events are dropped without a log entry or an answer.
  if (entry == commands.end()) return;
  // The task gets its own copies of the dependencies and the data text, because it runs after this
  // call has returned.
  Deps deps = deps_;
  auto t = std::make_shared<task>(
      envelope->event, [run = entry->second, deps, data = envelope->data.Text()](
                           const common::Context& runCtx) { return run(runCtx, deps, data); });
  logs::Debugf("DataHandler:Receive:command %v", envelope->event);
  // A command that StateSetting recognises is posted under that setting; the others are simply
  // appended. If the queue refuses either, the command is lost and only logged.
  const auto setting = cloudCommands::StateSetting(*envelope);
  if (!(setting ? cmds_.Post(*setting, std::move(t)) : cmds_.TrySend(std::move(t)))) {
    logs::Errorf("DataHandler:Receive:command channel is full, dropping %v", envelope->event);
  }
}

void DataHandler::processAudio(std::string message) {
  if (message.size() < kMinTxAudio) return;
  if (!deps_.restrictions.txEnabled) {
    // Once per session: the user's client may stream audio all the time.
    if (!std::exchange(txRefusalLogged_, true)) {
      logs::Warnf("DataHandler:processAudio:tx disabled for this session, transmit audio dropped");
    }
    return;
  }
  // A full input drops this message instead of blocking the reader, which must stay free for
  // commands.
  if (!deps_.tx().Input().TrySend(
          std::span(reinterpret_cast<const uint8_t*>(message.data()), message.size()))) {
    logs::Errorf("tx audio channel is full");
  }
}

}  // namespace vesk::client::user::dataHandler
