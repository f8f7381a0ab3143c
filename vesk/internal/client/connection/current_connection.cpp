/*
 * Each forwarded call works on its own shared_ptr copy, taken under the mutex, which keeps that
 * transport alive until the call returns even if a switch or close drops it meanwhile.
 */
#include "vesk/internal/client/connection/current_connection.hpp"

#include <utility>

namespace vesk::client::connection {

std::shared_ptr<Connection> currentConnection::snapshot() {
  std::lock_guard lock(mu_);
  return current_;
}

common::Status currentConnection::WriteMessage(MessageType type, std::string_view data) {
  std::shared_ptr<Connection> conn = snapshot();
  if (!conn) return common::Fail(ErrNoConnection);
  return conn->WriteMessage(type, data);
}

common::Result<Message> currentConnection::NextReader() {
  std::shared_ptr<Connection> conn = snapshot();
  if (!conn) return common::Fail(ErrNoConnection);
  return conn->NextReader();
}

void currentConnection::Interrupt() {
  if (std::shared_ptr<Connection> conn = snapshot()) conn->Interrupt();
}

common::Status currentConnection::Close() {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(mu_);
    // Taking and clearing in one locked step means that of two concurrent Close calls only one
    // gets the transport; the other finds null and returns ErrNoConnection.
    conn = std::exchange(current_, nullptr);
  }
  if (!conn) return common::Fail(ErrNoConnection);
  return conn->Close();
}

void currentConnection::SwitchTo(std::shared_ptr<Connection> next) {
  {
    std::lock_guard lock(mu_);
    std::swap(current_, next);
  }
  // next now holds the previous transport.
  if (next) next->Interrupt();
}

}  // namespace vesk::client::connection
