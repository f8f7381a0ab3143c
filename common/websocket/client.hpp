#pragma once
// A websocket client (ws and wss) on Boost.Beast. Each Socket owns one I/O thread that runs
// every network operation; the calling threads hand their reads and writes to it and wait for
// the result, so the rest of the program never touches Asio.
// Dial: TCP connect, an HTTP CONNECT through the proxy of the environment (unless turned off),
// TLS with the system's CA store, SNI and host name check for wss, then the upgrade, all within
// one handshake limit. No subprotocol and no compression are asked for. A message larger than
// the read limit is read to its end and dropped: that Read fails with ErrMessageTooLarge and the
// socket goes on, so one oversize message costs the link nothing but its own bytes; one beyond
// 64 times the limit fails the read and so the socket.
// Writes leave in the order they came, one on the wire at a time, whether the caller waits for
// its own (Write) or not (Send, for a keep-alive that a timer sends).
// Thread-safe: all public methods. One Read may be in flight at a time (further callers wait
// their turn); Close may be called from any thread and wakes every caller.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/websocket/proxy.hpp"

namespace common::websocket {

enum class FrameType { Text = 1, Binary = 2 };

struct Message {
  FrameType type = FrameType::Binary;
  std::string data;
};

inline constexpr size_t kDefaultReadLimit = 16 << 20;  // bytes of one message

inline const Error ErrSocketClosed{"websocket: use of closed connection"};
inline const Error ErrHandshakeTimeout{"websocket: handshake timed out"};
inline const Error ErrReadTimeout{"websocket: read deadline exceeded"};
inline const Error ErrWriteTimeout{"websocket: write deadline exceeded"};
inline const Error ErrPongTimeout{"websocket: no pong came within the deadline"};
inline const Error ErrSendQueueFull{"websocket: too many messages waiting to be sent"};
// One message over the read limit, dropped; the socket stays open.
inline const Error ErrMessageTooLarge{"websocket: message over the read limit, dropped"};

// Payload of the typed error of an upgrade that the server declined, with its HTTP status.
struct BadHandshake {
  int status = 0;
};

struct Options {
  // Covers name resolution, TCP connect, the proxy's CONNECT, TLS and the upgrade together.
  std::chrono::nanoseconds handshakeTimeout = std::chrono::seconds(45);
  bool proxyFromEnvironment = true;
  Environment environment = ProcessEnvironment;
  // Extra request header fields of the upgrade.
  std::vector<std::pair<std::string, std::string>> headers;
  // PEM certificates trusted besides the system store (a private CA, a test's own).
  std::string extraRootCertificates;
  size_t readLimit = kDefaultReadLimit;
  // Each Read and each Write fails, and closes the socket, when it takes longer; 0: no limit.
  std::chrono::nanoseconds readTimeout{0};
  std::chrono::nanoseconds writeTimeout{0};
  // A ping every interval while open; 0: none. Pongs reach onPong (on the I/O thread, which
  // must not be blocked there) while a Read is in flight.
  std::chrono::nanoseconds pingInterval{0};
  // With pings: a ping that no pong answers within this time (counted from when the ping was
  // due, so a ping held up behind a blocked write counts too) drops the link, and the pending
  // Read fails with ErrPongTimeout; 0: pongs are not awaited. Pongs are seen only while a Read
  // is in flight.
  std::chrono::nanoseconds pongTimeout{0};
  std::function<void(std::string_view payload)> onPong;
};

class Socket {
 public:
  class Impl;
  explicit Socket(std::shared_ptr<Impl> impl);
  // Closes and joins the I/O thread.
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Waits for the next whole message.
  Result<Message> Read();
  // Sends one whole message and waits until it is written.
  Status Write(FrameType type, std::string_view data);
  // Queues one whole message behind the writes in flight and returns at once; fails only when
  // more than a few wait already (ErrSendQueueFull). A failed write of it ends the link, which
  // the reader sees.
  Status Send(FrameType type, std::string data);
  // Reads fail with ErrReadTimeout, and drop the link, once deadline (steady clock) passes;
  // the read in flight included. nullopt: no deadline beyond Options::readTimeout.
  void SetReadDeadline(std::optional<TimePoint> deadline);
  // Sends a close frame (waiting briefly for the answer) and closes the connection. Pending and
  // later Reads and Writes fail with ErrSocketClosed. Idempotent.
  void Close();

  // The HTTP status of the upgrade answer (101).
  int HandshakeStatus() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// Opens a websocket to url. Returns when it is open, when the dial failed, or as soon as ctx
// ends (the dial is then aborted). Error texts name the host and port, never the URL's user
// information, query or the proxy's credentials.
Result<std::unique_ptr<Socket>> Dial(const Context& ctx, std::string_view url,
                                     const Options& options = {});

}  // namespace common::websocket
