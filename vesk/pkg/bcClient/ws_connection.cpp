#include "vesk/pkg/bcClient/ws_connection.hpp"

#include "vesk/pkg/bcClient/client.hpp"

namespace vesk::bcClient {

WsConnection::WsConnection(std::shared_ptr<BroadcastClient> client)
    : client_(std::move(client)), receive_(std::make_shared<ViewQueue>(kViewQueueSize)) {}

std::shared_ptr<WsConnection> NewWsConnection(std::shared_ptr<BroadcastClient> client) {
  auto view = std::make_shared<WsConnection>(client);
  client->ReceiveView(view->receive_);
  return view;
}

common::Status WsConnection::Close() {
  client_->StopReceivingView(receive_);
  receive_->Close();
  return common::Ok();
}

void WsConnection::Interrupt() { interrupt_.Fire(); }

common::Result<client::Message> WsConnection::NextReader() {
  client::Interrupter::Armed armed = interrupt_.Arm();
  if (armed.fired) return common::Fail(client::ErrInterrupted);
  auto msg = receive_->Recv(armed.wait);
  if (msg) return client::Message{client::MessageType::Text, **msg};
  // A switch interrupts the view and then closes it: a reader woken by both reports the
  // interrupt, so it reads again at once from the new transport instead of failing.
  if (armed.wait.Done()) {
    interrupt_.Consume();
    return common::Fail(client::ErrInterrupted);
  }
  if (common::Is(msg.error(), common::ErrClosed)) return common::Fail(ErrClosedPipe);
  return common::Fail(msg.error());
}

common::Status WsConnection::WriteMessage(client::MessageType, std::string_view data) {
  return client_->WriteMessage(data);
}

}  // namespace vesk::bcClient
