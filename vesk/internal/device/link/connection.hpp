#pragma once
// The user link as the session's reader and its one writer (the frame writer, which serves the
// outbox of every other source) see it: one Connection that carries whole messages, text (one JSON
// envelope) or binary (a framed packet starting with the 18-byte user frame header). The relay
// websocket, the peer data channel and the switchable connection that selects between them all
// implement it. Readers must not rely on the type they receive: the relay reports every message as
// text.
// It sits below the device layer, whose frame writer writes to it, and the client layer above
// implements it and re-exports it (client/types.hpp).

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "vesk/internal/device/outbox/outbox.hpp"

namespace vesk::device::link {

using outbox::MessageType;

// What Interrupt makes a pending or the next NextReader return.
inline const common::Error ErrInterrupted{"read interrupted"};

// One whole incoming message. The bytes are binary data in a std::string, not necessarily text.
struct Message {
  MessageType type = MessageType::Text;
  std::string data;
};

// Implementations say their thread-safety; every one serialises its writes, so many tasks may
// write at once, and NextReader may block while other tasks write, switch or interrupt.
class Connection {
 public:
  virtual ~Connection() = default;

  // Closes this transport.
  virtual common::Status Close() = 0;
  // Makes a pending NextReader, or the next one, return ErrInterrupted (see Interrupter).
  virtual void Interrupt() = 0;
  // Waits for the next whole incoming message.
  virtual common::Result<Message> NextReader() = 0;
  // Sends one whole message.
  virtual common::Status WriteMessage(MessageType type, std::string_view data) = 0;
};

}  // namespace vesk::device::link
