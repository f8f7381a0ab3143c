#include "common/websocket/dialer.hpp"

namespace common::websocket {
namespace {

class socketConnection final : public Connection {
 public:
  explicit socketConnection(std::unique_ptr<Socket> socket) : socket_(std::move(socket)) {}

  void Close() override { socket_->Close(); }
  Result<Message> NextReader() override { return socket_->Read(); }
  void SetReadDeadline(TimePoint deadline) override { socket_->SetReadDeadline(deadline); }
  Status WriteMessage(FrameType type, std::string_view data) override {
    return socket_->Write(type, data);
  }
  Status SendMessage(FrameType type, std::string data) override {
    return socket_->Send(type, std::move(data));
  }

 private:
  std::unique_ptr<Socket> socket_;
};

}  // namespace

Result<std::shared_ptr<Connection>> WebsocketDialer::Dial(const Context& ctx,
                                                          const std::string& url,
                                                          const Header& header) {
  Options options = options_;
  options.headers.insert(options.headers.end(), header.begin(), header.end());
  auto socket = websocket::Dial(ctx, url, options);
  if (!socket) return Fail(socket.error());
  return std::shared_ptr<Connection>(std::make_shared<socketConnection>(std::move(*socket)));
}

}  // namespace common::websocket
