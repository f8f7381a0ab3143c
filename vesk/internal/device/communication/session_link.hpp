#pragma once
// What the three layers of the session link (the secure link, the command exchange and the
// session above them) and the drivers that use it share: the configuration of a product's
// session, the answer policy of a command, the errors, and the reply of one exchange.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "vesk/internal/device/communication/event_listener.hpp"
#include "vesk/internal/device/communication/listener.hpp"
#include "vesk/internal/device/sec/channel.hpp"
#include "vesk/internal/device/sec/keys.hpp"
#include "vesk/pkg/udpCommands/header.hpp"

namespace vesk::device::communication {

// Answer policy of one command id.
struct Timeout {
  common::Duration Wait{0};  // for the answer of one attempt
  int Attempts = 0;          // 0 or less counts as 1
  bool NoReply = false;      // write and wait for nothing
};

// A frame of exactly 18 bytes (no payload) without an entry in the table.
inline const Timeout ReadTimeout{std::chrono::milliseconds(150), 3, false};
// A frame with payload without an entry in the table.
inline const Timeout WriteTimeout{std::chrono::milliseconds(100), 3, false};

inline constexpr size_t kJobQueueSize = 2048;
inline constexpr common::Duration kWatchdogTick = std::chrono::seconds(1);
inline constexpr size_t kMaxFrameData = 1200;

struct SessionConfig {
  uint16_t Product = 0;      // written into every request, required in every received frame
  uint16_t PingID = 0;       // the radio's ping; the pong is a request with this id
  uint16_t OpenCloseID = 0;  // session open and close requests
  std::map<uint16_t, Timeout> Timeouts;
  std::shared_ptr<EventListener> Events;  // none: a new empty one
  common::Duration RetryWait{0};          // before the one retry of OpenSession; 0: 5 s
  std::optional<sec::Key> Key;            // none: no secure channel
  sec::Labels Labels;                     // the derivation labels that go with Key
  // A keyed product whose key the secrets file does not supply: OpenSession fails at once
  // with this error (it wraps sec::ErrKeyMissing) instead of running without the channel.
  std::optional<common::Error> KeyError;
  uint16_t InfoID = 0;  // plain info request that tells old firmware from a silent radio; 0: none
  uint32_t InfoAddr = 0;
};

// Fills Key and Labels from the secrets file for a keyed product, or KeyError when they are
// not configured; leaves a product without a key as it is.
void SetProductKey(SessionConfig& config);
// The session configuration of the Fw93 transceivers (products 0xFF01, 0xFF22, 0xFF32).
SessionConfig fw93SessionConfig(uint16_t product);
// The session configuration of the PirelDDC30 receiver (product 0xFF12).
SessionConfig ddc30SessionConfig();

inline const common::Error ErrTimeout{"session sender: no reply"};
inline const common::Error ErrBusy{"session sender: device session is held by another host"};
inline const common::Error ErrClosed{"session sender: closed"};
inline const common::Error ErrOldFirmware{"session sender: firmware without secure channel"};
inline const common::Error ErrUnsupported{
    "session sender: device does not answer the secure channel"};
inline const common::Error ErrHandshake{"session sender: secure handshake failed"};
inline const common::Error ErrDeviceLost{"session sender: device stopped answering"};
using sec::ErrKeyMissing;

// An answer whose status is negative: the radio refused the command.
struct StatusError {
  uint16_t Cmd = 0;
  int32_t Status = 0;
};

// The answer of one exchange and its error, read as `if (reply.Err)` for a failure: an answer
// refused by the radio comes with a StatusError, other failures without an answer. Every answer
// holds at least a whole header.
struct Reply {
  std::optional<Datagram> Answer;
  std::optional<common::Error> Err;  // none: success
};

// A received frame that passed the link's checks (the inner frame of an envelope, when the
// channel is up), with its header; sealed when it came in an envelope.
struct ReceivedFrame {
  Datagram Bytes;
  udpCommands::DevicesHeader Header;
  bool Sealed = false;
};

// One request for the command exchange.
struct Request {
  Datagram Frame;
  std::optional<Timeout> Policy;  // none: the command's entry of the table, or the default
  bool Plain = false;             // written as it is, never sealed
  // The radio answers every copy of the request and only its last answer holds (the secure
  // open): the answers of every copy sent are awaited and the last is taken.
  bool LastOfCopies = false;
};

}  // namespace vesk::device::communication
