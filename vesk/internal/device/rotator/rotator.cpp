#include "vesk/internal/device/rotator/rotator.hpp"

#include <atomic>
#include <thread>
#include <utility>

#include "common/format.hpp"
#include "vesk/internal/device/rotator/commands.hpp"
#include "vesk/internal/device/rotator/url.hpp"
#include "vesk/pkg/cloudCommands/inter_command.hpp"
#include "vesk/pkg/logs/limited.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::rotator {

namespace websocket = common::websocket;

namespace {

// An event that cannot be encoded has been logged by CreateCommandJson and is not sent.
[[nodiscard]] common::Status sendEvent(client::Connection& conn,
                                       const cloudCommands::Transmitted& event) {
  std::string text = cloudCommands::CreateCommandJson(event);
  if (text.empty()) return common::Ok();
  return conn.WriteMessage(client::MessageType::Text, text);
}

}  // namespace

// One open link: its socket, its pong deadline and its read task. The read task never takes the
// rotator's lock, so whoever holds that lock can end the link and wait for the task; a link that
// ended by itself only marks itself ended and is cleared by the next call under the lock. That
// way an ending read task can only ever end its own link, never one that replaced it.
class Rotator::Link {
 public:
  Link(client::Connection* conn, const Config& config) : conn_(conn), config_(config) {}

  ~Link() {
    ctxDone_.Release();
    // Wakes the read task; its "rotator_closed" goes out before the join returns.
    if (socket_) socket_->Close();
    if (reader_.joinable()) reader_.join();
    std::unique_ptr<common::Timer> deadline;
    {
      std::lock_guard lock(deadlineMu_);
      deadline = std::move(deadline_);
    }
    // Waits for a deadline callback that may still be closing the socket.
    deadline.reset();
  }

  websocket::Options DialOptions() {
    websocket::Options o;
    o.handshakeTimeout = config_.handshakeTimeout;
    o.proxyFromEnvironment = false;
    o.readLimit = config_.readLimit;
    o.writeTimeout = config_.writeWait;
    o.pingInterval = config_.pingPeriod;
    // Runs on the socket's I/O thread, which ends before the socket (and so this link) dies.
    o.onPong = [this](std::string_view) { onPong(); };
    return o;
  }

  // ctx: the link ends when it ends, as its pings then go unanswered.
  void Start(std::unique_ptr<websocket::Socket> socket, const common::Context& ctx) {
    socket_ = std::move(socket);
    ctxDone_ = ctx.OnDone([this] { pingsAnswered_ = false; });
    reader_ = std::jthread([this] { read(); });
  }

  bool Ended() const { return ended_.load(); }

  [[nodiscard]] common::Status Write(std::string_view bytes) {
    return socket_->Write(websocket::FrameType::Text, bytes);
  }

 private:
  void onPong() {
    if (!pingsAnswered_.load()) return;
    std::lock_guard lock(deadlineMu_);
    if (deadline_) deadline_->Reset(config_.pongWait);
  }

  void read() {
    {
      std::lock_guard lock(deadlineMu_);
      deadline_ = common::SystemClock().AfterFunc(config_.pongWait, [this] {
        deadlinePassed_ = true;
        socket_->Close();
      });
    }
    common::Error failure = websocket::ErrSocketClosed;
    for (;;) {
      common::Result<websocket::Message> msg = socket_->Read();
      if (!msg) {
        failure = deadlinePassed_.load() ? websocket::ErrReadTimeout : msg.error();
        break;
      }
      NewMessage event;
      event.Type = msg->type == websocket::FrameType::Text ? "text" : "binary";
      event.Message = std::move(msg->data);
      if (common::Status st = sendEvent(*conn_, event); !st) {
        forwardLog_.Errorf("Rotator: failed to forward message: %v", st.error());
      }
    }
    // Idle before the user hears of it, so a write that answers the event finds no link.
    socket_->Close();
    ended_ = true;
    logs::Debugf("read error: %v", failure);
    if (common::Status st = sendEvent(*conn_, Closed{}); !st) {
      logs::Errorf("Rotator: failed to send close command: %v", st.error());
    }
  }

  client::Connection* conn_;
  Config config_;
  std::unique_ptr<websocket::Socket> socket_;
  std::mutex deadlineMu_;  // guards: deadline_
  std::unique_ptr<common::Timer> deadline_;
  std::atomic<bool> deadlinePassed_{false};
  std::atomic<bool> pingsAnswered_{true};  // false once the link's context ended
  std::atomic<bool> ended_{false};
  // The rotator server sends at its own rate, whatever the user's link does.
  logs::Limited forwardLog_{"Rotator: failed to forward message"};
  common::Context::Registration ctxDone_;
  // Last, so it is joined before anything it touches is destroyed.
  std::jthread reader_;
};

Rotator::Rotator(client::Connection* conn, Config config) : conn_(conn), config_(config) {}

Rotator::~Rotator() {
  std::lock_guard lock(mutex_);
  ws_.reset();
}

common::Status Rotator::Connect(const common::Context& ctx, std::string_view url) {
  std::lock_guard lock(mutex_);
  ws_.reset();
  auto link = std::make_unique<Link>(conn_, config_);
  // The dial is bounded by its handshake time-out only, not by the command's context.
  common::Result<std::unique_ptr<websocket::Socket>> socket =
      websocket::Dial(common::Context(), url, link->DialOptions());
  if (!socket) {
    Closed closed;
    closed.Status = socket.error().Message();
    (void)sendEvent(*conn_, closed);  // the caller hears of the failure either way
    return common::Fail(common::Errorf("connection error %s: %w", Redacted(url), socket.error()));
  }
  link->Start(std::move(*socket), ctx);
  ws_ = std::move(link);
  logs::Debugf("connected to %s", Redacted(url));
  return common::Ok();
}

common::Status Rotator::Disconnect() {
  std::lock_guard lock(mutex_);
  ws_.reset();
  return common::Ok();
}

common::Status Rotator::WriteMessage(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  if (ws_ && ws_->Ended()) ws_.reset();
  if (!ws_) return common::Fail(ErrNotConnected);
  return ws_->Write(bytes);
}

bool Rotator::IsConnected() const {
  std::lock_guard lock(mutex_);
  return ws_ && !ws_->Ended();
}

}  // namespace vesk::device::rotator
