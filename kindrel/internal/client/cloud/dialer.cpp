#include "kindrel/internal/client/cloud/dialer.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace kindrel::client::cloud {
namespace {

// A websocket whose reads end at a deadline. A watcher thread per read closes the socket when the
// deadline passes, which wakes the read; the socket's close waits up to a second for the peer's
// answer, which must hold up neither a shared timer thread nor the caller of SetReadDeadline.
class socketConnection final : public Connection {
 public:
  explicit socketConnection(std::unique_ptr<common::websocket::Socket> socket)
      : socket_(std::move(socket)) {}

  void Close() override { socket_->Close(); }

  common::Result<Message> NextReader() override {
    std::optional<common::TimePoint> deadline;
    {
      std::lock_guard lock(mu_);
      deadline = deadline_;
    }
    bool expired = false;
    std::jthread watcher;
    if (deadline) {
      watcher = std::jthread([this, &expired, at = *deadline](std::stop_token stop) {
        std::mutex m;
        std::unique_lock lock(m);
        std::condition_variable_any cv;
        if (!cv.wait_until(lock, stop, at, [] { return false; }) && !stop.stop_requested()) {
          expired = true;
          socket_->Close();
        }
      });
    }
    auto msg = socket_->Read();
    watcher.request_stop();
    if (watcher.joinable()) watcher.join();
    if (!msg && expired) return common::Fail(common::websocket::ErrReadTimeout);
    return msg;
  }

  common::Status SetReadDeadline(common::TimePoint deadline) override {
    std::lock_guard lock(mu_);
    deadline_ = deadline;
    return common::Ok();
  }

  common::Status WriteMessage(FrameType type, std::string_view data) override {
    return socket_->Write(type, data);
  }

 private:
  std::unique_ptr<common::websocket::Socket> socket_;
  std::mutex mu_;  // guards: deadline_
  std::optional<common::TimePoint> deadline_;
};

}  // namespace

WebsocketDialer::WebsocketDialer(common::websocket::Options options)
    : options_(std::move(options)) {}

common::Result<std::shared_ptr<Connection>> WebsocketDialer::Dial(const common::Context& ctx,
                                                                  const std::string& url,
                                                                  const Header& header) {
  common::websocket::Options options = options_;
  options.headers.insert(options.headers.end(), header.begin(), header.end());
  auto socket = common::websocket::Dial(ctx, url, options);
  if (!socket) return common::Fail(socket.error());
  return std::shared_ptr<Connection>(std::make_shared<socketConnection>(std::move(*socket)));
}

}  // namespace kindrel::client::cloud
