#include "vesk/internal/device/rotator/rotator.hpp"

#include <thread>
#include <tuple>
#include <utility>

#include "common/format.hpp"
#include "vesk/internal/device/rotator/commands.hpp"
#include "vesk/internal/device/rotator/url.hpp"
#include "vesk/pkg/cloudCommands/inter_command.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::device::rotator {

namespace websocket = common::websocket;

namespace {

// The server's messages reach the user as they come, and a full outbox loses one as a failed
// write would. The link's end is the rotator's state: it waits for its write, so the user has
// heard of it when Disconnect returns. An event that cannot be encoded has been logged by
// CreateCommandJson and is not sent. The written callbacks run on the session's writer, after
// the link may be gone: they log through the process's limiter of their site.
void forward(device::outbox::Outbox& outbox, const NewMessage& event) {
  std::string text = cloudCommands::CreateCommandJson(event);
  if (text.empty()) return;
  auto failed = [](const common::Error& err) {
    logs::Errorf("Rotator: failed to forward message: %v", err);
  };
  if (!outbox.Offer(device::outbox::MessageType::Text, std::move(text),
                    [failed](const common::Status& st) {
                      if (!st) failed(st.error());
                    })) {
    failed(device::outbox::ErrOutboxFull);
  }
}

common::Status sendClosed(device::outbox::Outbox& outbox, const Closed& event) {
  std::string text = cloudCommands::CreateCommandJson(event);
  if (text.empty()) return common::Ok();
  return outbox.WriteMessage(device::outbox::MessageType::Text, text);
}

}  // namespace

// One open link: its socket, its pong deadline and its read task. The read task never touches
// the rotator, so its owner can end the link and wait for the task; a link that ended by itself
// only marks itself ended and is cleared by the owner's next call. That way an ending read task
// can only ever end its own link, never one that replaced it.
class Rotator::Link {
 public:
  Link(device::outbox::Outbox& outbox, const Config& config) : outbox_(outbox), config_(config) {
    std::tie(deadlinePassed_, passDeadline_) = common::WithCancel(common::Context());
  }

  ~Link() {
    ctxDone_.Release();
    // Wakes the read task; its "rotator_closed" goes out before the join returns.
    if (socket_) socket_->Close();
    if (reader_.joinable()) reader_.join();
    std::unique_ptr<common::Timer> deadline;
    {
      std::lock_guard lock(mu_);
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
    ctxDone_ = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      pingsAnswered_ = false;
    });
    reader_ = std::jthread([this] { read(); });
  }

  bool Ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }
  uint64_t Received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

  common::Status Write(std::string_view bytes) {
    return socket_->Write(websocket::FrameType::Text, bytes);
  }

 private:
  void onPong() {
    std::lock_guard lock(mu_);
    if (pingsAnswered_ && deadline_) deadline_->Reset(config_.pongWait);
  }

  void read() {
    {
      std::lock_guard lock(mu_);
      deadline_ = common::SystemClock().AfterFunc(config_.pongWait, [this] {
        passDeadline_();
        socket_->Close();
      });
    }
    common::Error failure = websocket::ErrSocketClosed;
    for (;;) {
      common::Result<websocket::Message> msg = socket_->Read();
      if (!msg) {
        failure = deadlinePassed_.Done() ? websocket::ErrReadTimeout : msg.error();
        break;
      }
      {
        std::lock_guard lock(mu_);
        ++received_;
      }
      NewMessage event;
      event.Type = msg->type == websocket::FrameType::Text ? "text" : "binary";
      event.Message = std::move(msg->data);
      forward(outbox_, event);
    }
    // Idle before the user hears of it, so a write that answers the event finds no link.
    socket_->Close();
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    logs::Debugf("read error: %v", failure);
    if (common::Status st = sendClosed(outbox_, Closed{}); !st) {
      logs::Errorf("Rotator: failed to send close command: %v", st.error());
    }
  }

  device::outbox::Outbox& outbox_;
  Config config_;
  std::unique_ptr<websocket::Socket> socket_;
  // guards: deadline_, pingsAnswered_, ended_, received_; the read task, the I/O thread's pong
  // handler, the link context's end and the rotator's owner meet here
  mutable std::mutex mu_;
  std::unique_ptr<common::Timer> deadline_;
  bool pingsAnswered_ = true;  // false once the link's context ended
  bool ended_ = false;
  uint64_t received_ = 0;
  // Ends when the pong deadline passed: the timer's callback ends it without the lock (the pong
  // handler resets the timer under it), and the read task asks it once the read fails.
  common::Context deadlinePassed_;
  common::CancelFunc passDeadline_;
  common::Context::Registration ctxDone_;
  // Last, so it is joined before anything it touches is destroyed.
  std::jthread reader_;
};

Rotator::Rotator(device::outbox::Outbox* outbox, Config config)
    : outbox_(outbox), config_(config) {}

Rotator::~Rotator() = default;

common::Status Rotator::Connect(const common::Context& ctx, std::string_view url) {
  ws_.reset();
  auto link = std::make_unique<Link>(*outbox_, config_);
  // The dial is bounded by its handshake time-out only, not by the command's context.
  common::Result<std::unique_ptr<websocket::Socket>> socket =
      websocket::Dial(common::Context(), url, link->DialOptions());
  if (!socket) {
    Closed closed;
    closed.Status = socket.error().Message();
    (void)sendClosed(*outbox_, closed);  // the caller hears of the failure either way
    return common::Fail(common::Errorf("connection error %s: %w", Redacted(url), socket.error()));
  }
  link->Start(std::move(*socket), ctx);
  ws_ = std::move(link);
  logs::Debugf("connected to %s", Redacted(url));
  return common::Ok();
}

common::Status Rotator::Disconnect() {
  ws_.reset();
  return common::Ok();
}

common::Status Rotator::WriteMessage(std::string_view bytes) {
  if (ws_ && ws_->Ended()) ws_.reset();
  if (!ws_) return common::Fail(ErrNotConnected);
  return ws_->Write(bytes);
}

uint64_t Rotator::Received() const { return ws_ ? ws_->Received() : 0; }

bool Rotator::IsConnected() const { return ws_ && !ws_->Ended(); }

}  // namespace vesk::device::rotator
