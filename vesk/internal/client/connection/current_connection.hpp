#pragma once
// The one user Connection of a run: every reader and writer holds this object for the whole
// session while the connection engine switches the transport under it (relay websocket or
// peer data channel, or none). Each operation works on the transport selected when it starts;
// the mutex is never held while a transport is called, so a reader blocked in the old
// transport's NextReader blocks neither switching nor writing, and SwitchTo wakes it.
// Thread-safe: all operations.

#include <memory>
#include <mutex>
#include <string_view>

#include "common/error.hpp"
#include "vesk/internal/client/types.hpp"

namespace vesk::client::connection {

class currentConnection final : public Connection {
 public:
  currentConnection() = default;
  currentConnection(const currentConnection&) = delete;
  currentConnection& operator=(const currentConnection&) = delete;

  // Takes the selected transport and selects none; ErrNoConnection when none was selected.
  common::Status Close() override;
  // Interrupts the selected transport; nothing when none is selected.
  void Interrupt() override;
  // The selected transport's next message; ErrNoConnection when none is selected.
  common::Result<Message> NextReader() override;
  // ErrNoConnection when none is selected.
  common::Status WriteMessage(MessageType type, std::string_view data) override;

  // Selects next (nullptr for none) and interrupts the previous transport, so a reader blocked
  // there comes back and reads from next. The previous transport is not closed: the engine
  // closes it right after. Used only by the engine.
  void SwitchTo(std::shared_ptr<Connection> next);

 private:
  std::shared_ptr<Connection> snapshot();

  std::shared_ptr<Connection> current_;
  std::mutex mu_;  // guards: current_; the engine's switch, the reader and the writer meet here
};

}  // namespace vesk::client::connection
