#pragma once
// One link to the cloud relay: dials the relay URL on every tick while the link is down, reads
// whole messages into a 1024-place queue (a full queue drops and logs; so does a message that
// would take the bytes held past kReadQueueBytes), keeps the link alive
// with the 19-byte ping text, and publishes every up and down on a feed where the latest value
// wins. Writes leave as binary frames, one at a time.
// Tasks: the connection loop (which also runs the reader), owned by the caller of
// connectionLoop; the dial beat and the keep-alive are clock tickers, which take no task of
// their own. Thread-safe: all public methods.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/chan.hpp"
#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "vesk/internal/client/cloud_client.hpp"
#include "vesk/pkg/bcClient/ws_dialer.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::bcClient {

// {"event":"ping"} spaced as the relay expects it: exactly these 19 bytes.
inline constexpr std::string_view kKeepAlive = "{ \"event\": \"ping\" }";
inline constexpr size_t kReadQueueSize = 1024;
// The bytes of the messages read and not yet let go by every subscriber, wherever they wait (the
// read queue, a subscriber's queue, a reader's hands): the fan-out hands the queue's messages on
// at once, so this is what bounds what a burst of large messages holds. Room for two messages of
// the read limit (16 MiB).
inline constexpr size_t kReadQueueBytes = 32 << 20;

inline const common::Error& ErrNoConnection = client::ErrLinkDown;

struct Timings {
  common::Duration dialInterval = std::chrono::seconds(1);  // between dials while down
  common::Duration pingInterval = std::chrono::seconds(2);  // between keep-alive texts while up
  common::Clock* clock = &common::SystemClock();
};

// The URL without user information, query and fragment, the only form that reaches a log line;
// "<invalid url>" when it does not parse.
std::string redactURL(std::string_view url);

class ClientImpl {
 public:
  ClientImpl(std::shared_ptr<Dialer> dialer, std::string url, Timings timings);
  ~ClientImpl();
  ClientImpl(const ClientImpl&) = delete;
  ClientImpl& operator=(const ClientImpl&) = delete;

  // Runs until ctx ends or Close: dial on each tick, then read until the link ends.
  void connectionLoop(const common::Context& ctx);
  // One binary frame; ErrNoConnection while the link is down. Waits for a dial in progress.
  common::Status WriteMessage(std::string_view data);
  // Aborts a dial in flight, closes the socket and ends the loop at its next wait.
  common::Status Close();

  common::Feed<bool>& StateChan() { return stateChan_; }
  client::RelayQueue& ReadChan() { return readChan_; }
  // Ends when Close is called.
  const common::Context& StopChan() const { return stopChan_; }

 private:
  // The new link, or nullptr when the dial failed.
  std::shared_ptr<Connection> connect(const common::Context& ctx);
  void receive();

  std::shared_ptr<Dialer> dialer_;
  std::shared_ptr<Connection> conn_;
  std::mutex mu_;  // guards: conn_; held for a whole dial, never across a write or a close.
  // The connection loop sets and clears it, the writers of every task and Close read it.
  common::Feed<bool> stateChan_;
  client::RelayQueue readChan_{kReadQueueSize};
  common::Context stopChan_;
  common::CancelFunc stop_;
  // The dial ticks. A member rather than a local of the loop: the context that wakes a waiting
  // Recv may still be running its wake-up on another thread when the loop returns.
  common::Chan<bool> ticks_{1};
  const std::string url_;
  const std::string logURL_;
  const Timings timings_;
  // Of the messages read and not yet let go; each message gives its bytes back as it goes, also
  // after the client.
  struct heldCount {
    std::atomic<size_t> bytes{0};  // guards: the count; the reader adds, the task that lets a
                                   // message go last gives its bytes back
  };
  std::shared_ptr<heldCount> held_ = std::make_shared<heldCount>();
};

}  // namespace vesk::bcClient
