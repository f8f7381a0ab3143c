#include "vesk/pkg/bcClient/client_impl.hpp"

#include <utility>

#include "common/websocket/client.hpp"
#include "common/websocket/url.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::bcClient {

std::string redactURL(std::string_view url) { return common::websocket::RedactUrl(url); }

ClientImpl::ClientImpl(std::shared_ptr<Dialer> dialer, std::string url, Timings timings)
    : dialer_(std::move(dialer)),
      url_(std::move(url)),
      logURL_(redactURL(url_)),
      timings_(timings) {
  std::tie(stopChan_, stop_) = common::WithCancel(common::Context());
}

ClientImpl::~ClientImpl() { (void)Close(); }

void ClientImpl::connectionLoop(const common::Context& ctx) {
  // One context for "the loop's context ended or Close was called"; it also aborts a dial.
  auto [loopCtx, cancelLoop] = common::WithCancel(ctx);
  common::Context::Registration onStop = stopChan_.OnDone(cancelLoop);
  // A ticker whose one-place queue keeps at most one tick while the loop is busy, so the next
  // dial after a drop comes at once or with the next tick.
  while (ticks_.TryRecv()) {
  }
  common::Ticker ticker(*timings_.clock, timings_.dialInterval, [this] { ticks_.TrySend(true); });
  for (;;) {
    if (!ticks_.Recv(loopCtx)) break;
    std::shared_ptr<Connection> conn = connect(loopCtx);
    if (!conn) continue;
    stateChan_.Publish(true);
    {
      // The keep-alive queues behind the writes in flight; a relay that stops reading ends the
      // link through the write deadline, which the reader sees.
      common::Ticker pinger(*timings_.clock, timings_.pingInterval, [conn] {
        (void)conn->SendMessage(FrameType::Binary, std::string(kKeepAlive));
      });
      receive();
    }
    stateChan_.Publish(false);
    {
      std::lock_guard lock(mu_);
      conn_ = nullptr;
    }
    // The last share of the link goes here, outside the lock: closing it waits for its task.
  }
  cancelLoop();
}

std::shared_ptr<Connection> ClientImpl::connect(const common::Context& ctx) {
  std::lock_guard lock(mu_);
  auto socket = dialer_->Dial(ctx, url_, {});
  if (!socket || !*socket) {
    // A dial aborted by Close or by the end of the run is no fault of the link.
    if (ctx.Done()) return nullptr;
    common::Error err = socket ? common::Error("dialer returned no connection") : socket.error();
    logs::Errorf("ClientImpl:connect:%s: %v", logURL_, err);
    return nullptr;
  }
  conn_ = std::move(*socket);
  logs::Infof("ClientImpl:connect:connected to %s", logURL_);
  return conn_;
}

void ClientImpl::receive() {
  for (;;) {
    std::shared_ptr<Connection> conn;
    {
      std::lock_guard lock(mu_);
      conn = conn_;
    }
    if (!conn) return;
    auto msg = conn->NextReader();
    if (!msg && common::Is(msg.error(), common::websocket::ErrMessageTooLarge)) {
      // A user's message over the limit was read and dropped; the link and the session go on.
      logs::Errorf("ClientImpl:receive:next reader: %v", msg.error());
      continue;
    }
    if (!msg) {
      // After our own Close the reader's end is the expected one.
      if (!common::Is(msg.error(), common::websocket::ErrSocketClosed)) {
        logs::Errorf("ClientImpl:receive:next reader: %v", msg.error());
      }
      return;
    }
    const size_t size = msg->data.size();
    logs::Debugf("ClientImpl:receive:received %d bytes", size);
    // Only this reader adds, so the room it sees can only grow until it adds.
    if (held_->bytes.load() + size > kReadQueueBytes) {
      logs::Errorf("ClientImpl:receive:read buffer is full, dropping %d bytes", size);
      continue;
    }
    held_->bytes += size;
    client::RelayMessage held(new const std::string(std::move(msg->data)),
                              [count = held_, size](const std::string* m) {
                                count->bytes -= size;
                                delete m;
                              });
    if (!readChan_.TrySend(std::move(held))) {
      logs::Errorf("ClientImpl:receive:read buffer is full, dropping %d bytes", size);
    }
  }
}

common::Status ClientImpl::WriteMessage(std::string_view data) {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  // Outside the lock: a write that the peer holds up must not hold up Close, which wakes it.
  if (!conn) return common::Fail(ErrNoConnection);
  return conn->WriteMessage(FrameType::Binary, data);
}

common::Status ClientImpl::Close() {
  // The stop signal goes first, so a dial in flight (which holds the mutex for up to the
  // handshake limit) is aborted instead of waited for.
  stop_();
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(mu_);
    conn = std::exchange(conn_, nullptr);
  }
  if (conn) conn->Close();
  return common::Ok();
}

}  // namespace vesk::bcClient
