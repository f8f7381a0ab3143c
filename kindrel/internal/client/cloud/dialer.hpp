#pragma once
// The raw websocket of the cloud link and the dialer that opens it. WebsocketDialer dials with
// the websocket client's defaults (the environment's proxy, TLS checked against the system's CA
// store, a 16 MiB limit on one message) plus the signed headers; options replace the defaults
// (tests trust their own CA or lower the read limit). A refused upgrade fails with the typed
// error common::websocket::BadHandshake, which carries the HTTP status.
// Thread-safe: all methods.

#include <memory>
#include <string>
#include <string_view>

#include "common/clock.hpp"  // TimePoint
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/websocket/client.hpp"
#include "kindrel/internal/client/cloud/signature.hpp"

namespace kindrel::client::cloud {

using FrameType = common::websocket::FrameType;
using Message = common::websocket::Message;

class Connection {
 public:
  virtual ~Connection() = default;
  // Wakes a pending NextReader, which then fails. Idempotent.
  virtual void Close() = 0;
  // The next whole message.
  [[nodiscard]] virtual common::Result<Message> NextReader() = 0;
  // Later reads fail, and close the connection, once deadline (steady clock) passes.
  [[nodiscard]] virtual common::Status SetReadDeadline(common::TimePoint deadline) = 0;
  [[nodiscard]] virtual common::Status WriteMessage(FrameType type, std::string_view data) = 0;
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  // ctx bounds and aborts the whole dial.
  [[nodiscard]] virtual common::Result<std::shared_ptr<Connection>> Dial(const common::Context& ctx,
                                                                         const std::string& url,
                                                                         const Header& header) = 0;
};

class WebsocketDialer final : public Dialer {
 public:
  explicit WebsocketDialer(common::websocket::Options options = {});

  common::Result<std::shared_ptr<Connection>> Dial(const common::Context& ctx,
                                                   const std::string& url,
                                                   const Header& header) override;

 private:
  common::websocket::Options options_;
};

}  // namespace kindrel::client::cloud
