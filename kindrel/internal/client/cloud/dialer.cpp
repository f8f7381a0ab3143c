#include "kindrel/internal/client/cloud/dialer.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>

#include "common/format.hpp"

namespace kindrel::client::cloud {
namespace {

// A websocket whose reads end at a deadline. One watcher thread per connection closes the socket
// when the deadline of the read in progress passes, which wakes the read; the socket's close
// waits up to a second for the peer's answer, which must hold up neither a shared timer thread
// nor the caller of SetReadDeadline. One thread per connection rather than per read: a burst of
// messages must not cost a thread each.
class socketConnection final : public Connection {
 public:
  explicit socketConnection(std::unique_ptr<common::websocket::Socket> socket)
      : socket_(std::move(socket)) {}

  void Close() override { socket_->Close(); }

  common::Result<Message> NextReader() override {
    uint64_t read = 0;
    {
      std::lock_guard lock(mu_);
      if (deadline_ && !watcher_.joinable()) {
        try {
          watcher_ = std::jthread([this](std::stop_token stop) { watch(stop); });
        } catch (const std::system_error& e) {
          return common::Fail(common::Errorf("start the read deadline's task: %v", e.what()));
        }
      }
      read = ++reads_;
      reading_ = true;
      expired_ = false;
    }
    changed_.notify_all();
    auto msg = socket_->Read();
    bool expired = false;
    {
      std::lock_guard lock(mu_);
      if (reads_ == read) reading_ = false;
      expired = expired_;
    }
    changed_.notify_all();
    if (!msg && expired) return common::Fail(common::websocket::ErrReadTimeout);
    return msg;
  }

  common::Status SetReadDeadline(common::TimePoint deadline) override {
    {
      std::lock_guard lock(mu_);
      deadline_ = deadline;
    }
    changed_.notify_all();
    return common::Ok();
  }

  common::Status WriteMessage(FrameType type, std::string_view data) override {
    return socket_->Write(type, data);
  }

 private:
  void watch(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (!reading_ || !deadline_) {
        changed_.wait(lock, stop, [&] { return reading_ && deadline_; });
        continue;
      }
      const uint64_t read = reads_;
      const common::TimePoint at = *deadline_;
      // Woken early when the read ends or the deadline moves; then it looks again.
      if (changed_.wait_until(lock, stop, at,
                              [&] { return !reading_ || reads_ != read || deadline_ != at; })) {
        continue;
      }
      if (stop.stop_requested()) return;
      expired_ = true;
      reading_ = false;
      lock.unlock();
      socket_->Close();
      lock.lock();
    }
  }

  std::unique_ptr<common::websocket::Socket> socket_;
  std::mutex mu_;  // guards: deadline_, reads_, reading_, expired_, watcher_'s start
  std::condition_variable_any changed_;
  std::optional<common::TimePoint> deadline_;
  uint64_t reads_ = 0;  // reads begun
  bool reading_ = false;
  bool expired_ = false;
  std::jthread watcher_;  // last: joined before what it touches goes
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
