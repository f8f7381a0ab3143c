#pragma once
// The cloud link's websocket: the signed dial, the reconnect loop on a fixed beat, the read loop,
// the keep-alive ping and the writes. Its state feed holds the latest link state (connected, or
// one of the link errors below). Each received message goes to the reader on the read loop's
// own task, so whatever the reader does with it (waiting for room included) holds the reading.
// The beat: attempts follow the ticks of a ticker of period reconnectEvery (the first one
// period after the start); a tick that passes while a connection is up is kept, so the next
// attempt after a long connection comes at once. Retrying ends for good after "unauthorized",
// after "too many requests", and after more than five counted refusals ("authentication",
// "conflict", "outdated") without a success in between.
// The raw websocket comes from a common::websocket::Dialer (WebsocketDialer in the service, with
// the websocket client's defaults plus the signed headers; tests trust their own CA or lower the
// read limit); the read deadline is kept inside the socket.
// Threads: the reconnect loop (which also runs the read loop), owned by this object; the ping is
// a clock ticker, which takes no task. All public methods are thread-safe.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/chan.hpp"
#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/websocket/client.hpp"
#include "common/websocket/dialer.hpp"
#include "kindrel/internal/client/cloud/signature.hpp"

namespace kindrel::client::cloud {

using common::websocket::Connection;
using common::websocket::Dialer;
using common::websocket::FrameType;
using common::websocket::Message;
using common::websocket::WebsocketDialer;

// Link errors, compared by identity; their texts appear in log lines.
inline const common::Error ErrUnauthorized{"unauthorized"};
inline const common::Error ErrAuthentication{"authentication"};
inline const common::Error ErrConflict{"conflict"};
inline const common::Error ErrOutdated{"outdated"};
inline const common::Error ErrTooManyRequests{"too many requests"};
inline const common::Error ErrConnection{"connection"};

inline const common::Error ErrNoConnection{"no Connection"};
inline const common::Error ErrReadNoConnection{"error reading, have no connection"};

inline constexpr auto kDialTimeout = std::chrono::seconds(10);
// More counted refusals than this in a row end the retrying.
inline constexpr int kMaxRefusals = 5;

// The published state: empty while connected, else the link error.
using LinkState = std::optional<common::Error>;
// Takes one received message on the read loop; it may wait, until ctx ends.
using Reader = std::function<void(std::string_view text, const common::Context& ctx)>;

class Websocket {
 public:
  // reconnectEvery is 10 s and pingEvery 5 s in the service; the read deadline is twice
  // pingEvery. clock drives the beat and the pings.
  Websocket(std::shared_ptr<Dialer> dialer, std::string url, ClientInfo info,
            common::Duration reconnectEvery, common::Duration pingEvery,
            common::Clock& clock = common::SystemClock());
  // Closes and joins every task.
  ~Websocket();
  Websocket(const Websocket&) = delete;
  Websocket& operator=(const Websocket&) = delete;

  // Starts the reconnect loop in a task of its own, each received message to reader; once only.
  void StartConnectionLoop(const common::Context& ctx, Reader reader);
  common::Feed<LinkState>& StateChan() { return state_; }
  // One text message on the current connection; ErrNoConnection while there is none.
  common::Status WriteMessage(std::string_view text);
  // Drops the current connection and ends the loop for good. Idempotent: true for the first
  // call only, whichever task makes it.
  bool Close();
  // True from the start of the reconnect loop until it ended for good.
  bool Retrying() const { return retrying_.load(); }
  // Calls fn once the reconnect loop has ended for good, on its task, while the listening lives;
  // one listener at a time. fn must not call the websocket or wait.
  [[nodiscard]] common::WakeListener::Listening OnRetryEnd(std::function<void()> fn) {
    return retryEnd_.Listen(std::move(fn));
  }

 private:
  void loop(const common::Context& ctx);
  // One attempt under the mutex; a link error or the dial error.
  common::Status connect(const common::Context& ctx);
  // Runs while connected; the error that ended it.
  common::Error readLoop(const common::Context& ctx);
  // One keep-alive text, queued without waiting.
  void ping(Connection& conn);
  std::shared_ptr<Connection> current();
  // Drops the current connection; close: marks the websocket closed, false when it was already.
  bool dropConnection(bool close = false);

  // configuration
  const std::shared_ptr<Dialer> dialer_;
  const std::string url_;
  const ClientInfo info_;
  const common::Duration reconnectEvery_;
  const common::Duration pingEvery_;
  common::Clock& clock_;

  // state
  std::mutex mu_;  // guards: conn_, closed_; held for a whole dial and for each write; the
                   // loop, the writers and Close meet there
  std::shared_ptr<Connection> conn_;
  bool closed_ = false;
  int errCount_ = 0;                   // owned by the loop task
  std::atomic<bool> retrying_{false};  // guards: whether the loop retries; set by it, read anywhere
  common::WakeListener retryEnd_;
  common::Feed<LinkState> state_;
  Reader reader_;  // set before the loop task starts, then only read by it
  common::Context stop_;
  common::CancelFunc stopCancel_;

  // threading: last, so the task ends before anything it touches
  std::jthread loopTask_;
};

}  // namespace kindrel::client::cloud
