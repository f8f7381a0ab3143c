#include "kindrel/internal/client/cloud/client.hpp"

#include "kindrel/logs/logger.hpp"

namespace kindrel::client::cloud {
namespace {

template <typename Record>
void queue(common::Chan<commands::Incoming>& received, const commands::InterCmd& cmd,
           const common::Context& ctx) {
  auto record = common::json::Decode<Record>(cmd.data.Text());
  if (!record) {
    logs::Errorf("Client: unmarshalling command args(%v)(%v)", cmd.event, record.error());
    return;
  }
  if (auto st = commands::CheckLimits(*record); !st) {
    logs::Warnf("Client: command(%v) refused(%v)", cmd.event, st.error());
    return;
  }
  // A full queue holds the link's reading, and so the cloud, until the coordinator takes the
  // next message: a burst is slowed down, never cut.
  if (!received.Send(ctx, std::move(*record))) {
    logs::Debugf("Client: link closing, command(%v) dropped", cmd.event);
  }
}

}  // namespace

Client::Client(std::unique_ptr<Websocket> websocket) : websocket_(std::move(websocket)) {
  std::tie(stop_, stopCancel_) = common::WithCancel(common::Context::Background());
}

Client::~Client() {
  stopCancel_();
  websocket_->Close();
}

void Client::StartConnect(const common::Context& ctx) {
  // The reader waits for room in the queue until the link's loop ends, which Close makes it do.
  websocket_->StartConnectionLoop(
      ctx, [this](std::string_view text, const common::Context& loop) { handle(text, loop); });
}

void Client::WriteMessage(const commands::Transmitted& message) {
  if (auto st = websocket_->WriteMessage(commands::CreateCommandJson(message)); !st) {
    logs::Debugf("Client: write message(%v)", st.error());
  }
}

common::Status Client::Close() {
  stopCancel_();
  // The websocket tells the first close from a later one, from whichever task each comes.
  if (!websocket_->Close()) return common::Fail(ErrClientClosed);
  return common::Ok();
}

void Client::Handle(std::string_view text) { handle(text, stop_); }

void Client::handle(std::string_view text, const common::Context& ctx) {
  auto cmd = commands::DecodeEnvelope(text);
  if (!cmd) {
    logs::Errorf("Client: unmarshalling command(%v)(%v)", text.size(), cmd.error());
    return;
  }
  const std::string& event = cmd->event;
  if (event == commands::kPongEvent || event == commands::kSocketConnectedEvent) return;
  bool known = event == commands::kStartEvent || event == commands::kDeviceBlockedEvent;
  bool hasData = cmd->data.IsSet() && cmd->data.Text() != "null";
  if (!known) {
    logs::Debugf("Client: unknown command(%v)", event);
    // Only the size: an unknown event's data may carry anything the cloud sends.
    if (hasData) {
      logs::Debugf("Client: data in unknown event(%v)",
                   common::Sprintf("%d bytes", cmd->data.Text().size()));
    }
    return;
  }
  if (!hasData) {
    logs::Errorf("Client: command(%v) without data(%v)", event, text.size());
    return;
  }
  if (event == commands::kStartEvent) {
    queue<commands::Start>(received_, *cmd, ctx);
  } else {
    queue<commands::DeviceBlocked>(received_, *cmd, ctx);
  }
}

}  // namespace kindrel::client::cloud
