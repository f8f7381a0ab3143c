#include "vesk/pkg/bcClient/ws_dialer.hpp"

namespace vesk::bcClient {
namespace {

class socketConnection final : public Connection {
 public:
  explicit socketConnection(std::unique_ptr<common::websocket::Socket> socket)
      : socket_(std::move(socket)) {}

  [[nodiscard]] common::Status Close() override {
    socket_->Close();
    return common::Ok();
  }
  [[nodiscard]] common::Result<common::websocket::Message> NextReader() override {
    return socket_->Read();
  }
  [[nodiscard]] common::Status WriteMessage(FrameType type, std::string_view data) override {
    return socket_->Write(type, data);
  }

 private:
  std::unique_ptr<common::websocket::Socket> socket_;
};

}  // namespace

common::websocket::Options RelayDialOptions() {
  common::websocket::Options o;
  o.writeTimeout = kWriteTimeout;
  o.pingInterval = kPingInterval;
  o.pongTimeout = kPongTimeout;
  return o;
}

common::Result<std::shared_ptr<Connection>> WebsocketDialerAdapter::Dial(const common::Context& ctx,
                                                                         const std::string& url,
                                                                         const Header& header) {
  common::websocket::Options options = options_;
  options.headers.insert(options.headers.end(), header.begin(), header.end());
  auto socket = common::websocket::Dial(ctx, url, options);
  if (!socket) return common::Fail(socket.error());
  return std::shared_ptr<Connection>(std::make_shared<socketConnection>(std::move(*socket)));
}

}  // namespace vesk::bcClient
