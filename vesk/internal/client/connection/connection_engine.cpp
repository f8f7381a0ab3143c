#include "vesk/internal/client/connection/connection_engine.hpp"

#include <utility>

#include "common/json/json.hpp"
#include "vesk/internal/client/user/dataHandler/echo.hpp"
#include "vesk/internal/client/user/dataHandler/switch_transport.hpp"
#include "vesk/pkg/cloudCommands/inter_command.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::client::connection {

namespace {
constexpr const char* kWs = "ws";
constexpr const char* kP2P = "p2p";
}  // namespace

Engine::Engine(std::shared_ptr<CloudClient> remoteClient, std::shared_ptr<P2PConnector> connector)
    : remoteClient_(std::move(remoteClient)),
      connector_(std::move(connector)),
      received_(std::make_shared<RelayQueue>(kReceivedQueueSize)),
      connection_(std::make_shared<currentConnection>()) {
  std::tie(shutdownChan_, shutdown_) = common::WithCancel(common::Context());
}

common::Result<std::unique_ptr<Engine>> NewEngine(std::shared_ptr<CloudClient> remoteClient,
                                                  std::shared_ptr<P2PConnector> connector) {
  std::unique_ptr<Engine> engine(new Engine(std::move(remoteClient), std::move(connector)));
  if (auto st = engine->remoteClient_->Receive(engine->received_); !st) {
    return common::Fail(common::Errorf("subscribe to cloud client: %w", st.error()));
  }
  return engine;
}

Engine::~Engine() {
  Stop();
  remoteClient_->StopReceiving(received_);
}

common::Status Engine::Start(const common::Context& ctx) {
  auto [child, cancel] = common::WithCancel(ctx);
  {
    std::lock_guard lock(mu_);
    if (cancelWs_) {
      cancel();
      return common::Fail(ErrAlreadyStarted);
    }
    cancelWs_ = cancel;
  }
  remoteClient_->StartConnect(child);
  selectWs();
  std::lock_guard lock(tasksMu_);
  listener_ = std::jthread([this, child = child] { listenWebsocket(child); });
  return common::Ok();
}

void Engine::listenWebsocket(const common::Context& ctx) {
  logs::Debugf("Engine:listenWebsocket:start");
  std::jthread states([this, ctx] {
    for (;;) {
      auto up = remoteClient_->StateChannel().Recv(ctx);
      if (!up) return;
      std::lock_guard lock(handleMu_);
      setWebsocketState(*up);
    }
  });
  for (;;) {
    auto msg = received_->Recv(ctx);
    if (!msg) break;
    std::lock_guard lock(handleMu_);
    handleCommand(ctx, **msg);
  }
  states.join();
  logs::Debugf("Engine:listenWebsocket:end");
}

void Engine::handleCommand(const common::Context& ctx, const std::string& message) {
  auto cmd = common::json::Decode<cloudCommands::InterCommand>(message);
  if (!cmd) {
    logs::Errorf("Engine:handleCommand:unmarshal inter command: %v", cmd.error());
    return;
  }
  if (eventsLogged_ < kEventsLogged) {
    ++eventsLogged_;
    logs::Infof("Engine:handleCommand:event %q from cloud", cmd->event);
  }
  const std::string& event = cmd->event;
  if (event == "echo") {
    setPeerState(true);
    std::string reply = dataHandler::EchoReply(cmd->data.Text());
    if (auto st = connection_->WriteMessage(MessageType::Text, reply); !st) {
      logs::Errorf("Engine:handleCommand:write echo: %v", st.error());
    }
  } else if (event == "pong" || event == "peer-connected") {
    setPeerState(true);
  } else if (event == "peer-waiting" || event == "peer-disconnected") {
    setPeerState(false);
  } else if (event == "start_p2p") {
    startAttempt(ctx);
  } else if (event == "stop_p2p") {
    stopP2P();
  } else if (event == "switch_transport") {
    auto payload = common::json::Decode<dataHandler::SwitchTransport>(cmd->data.Text());
    if (!payload) {
      logs::Errorf("Engine:handleCommand:unmarshal switch transport: %v", payload.error());
      return;
    }
    switchTransport(payload->transport);
  } else if (event == "vesk_down") {
    std::call_once(shutdownOnce_, [this] { shutdown_(); });
  }
}

void Engine::setWebsocketState(bool up) {
  logs::Infof("Engine:setWebsocketState:cloud websocket up %v", up);
  State copy;
  {
    std::lock_guard lock(mu_);
    state_.Websocket = up;
    if (!up) state_.Peer = false;
    copy = state_;
  }
  publish(copy);
}

void Engine::setPeerState(bool present) {
  State copy;
  {
    std::lock_guard lock(mu_);
    state_.Peer = present;
    copy = state_;
  }
  publish(copy);
}

// Latest wins: an unread value is replaced without waiting.
void Engine::publish(State state) { states_.Publish(state); }

void Engine::startAttempt(const common::Context& ctx) {
  joinAttempts(true);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(tasksMu_);
  attempts_.push_back({std::jthread([this, ctx, finished] {
                         tryConnectP2P(ctx);
                         finished->store(true);
                       }),
                       finished});
}

void Engine::joinAttempts(bool finishedOnly) {
  std::list<attempt> done;
  {
    std::lock_guard lock(tasksMu_);
    for (auto it = attempts_.begin(); it != attempts_.end();) {
      if (!finishedOnly || it->finished->load()) {
        done.splice(done.end(), attempts_, it++);
      } else {
        ++it;
      }
    }
  }
  // Joined outside the lock: a running attempt may itself start nothing, but Stop must not hold
  // the lock while it waits.
  done.clear();
}

bool Engine::beginP2PConnect() {
  std::lock_guard lock(mu_);
  if (connecting_ || p2pConn_) return false;
  connecting_ = true;
  return true;
}

void Engine::tryConnectP2P(const common::Context& ctx) {
  if (!beginP2PConnect()) {
    logs::Errorf("Engine:tryConnectP2P:already connected or connecting");
    return;
  }
  auto [attemptCtx, cancel] = common::WithCancel(ctx);
  auto peer = connector_->Connect(attemptCtx);
  cancel();
  if (!peer) {
    logs::Errorf("Engine:tryConnectP2P:connect: %v", peer.error());
  } else if (!*peer) {
    logs::Errorf("Engine:tryConnectP2P:connector returned no connection");
  } else {
    setP2PConn(std::move(*peer));
  }
  std::lock_guard lock(mu_);
  connecting_ = false;
}

void Engine::setP2PConn(std::shared_ptr<client::Connection> peer) {
  {
    std::lock_guard lock(mu_);
    if (cancelWs_) {
      p2pConn_ = std::move(peer);
      return;
    }
  }
  closeConn(peer, "Engine:setP2PConn");
}

void Engine::stopP2P() {
  std::shared_ptr<client::Connection> peer;
  bool selected = false;
  {
    std::lock_guard lock(mu_);
    peer = std::exchange(p2pConn_, nullptr);
    selected = current_ == kP2P;
  }
  if (!peer) {
    logs::Errorf("Engine:stopP2P:not connected");
    return;
  }
  if (selected) selectWs();
  closeConn(peer, "Engine:stopP2P");
}

void Engine::switchTransport(const std::string& name) {
  std::string current;
  std::shared_ptr<client::Connection> peer;
  {
    std::lock_guard lock(mu_);
    current = current_;
    peer = p2pConn_;
  }
  if (name.empty()) {
    logs::Errorf("Engine:switchTransport:transport is empty");
  } else if (name == current) {
    logs::Errorf("Engine:switchTransport:switch transport to current");
  } else if (name == kWs) {
    selectWs();
  } else if (name == kP2P) {
    if (peer) {
      selectP2P(std::move(peer));
    } else {
      logs::Errorf("Engine:switchTransport:switch to p2p: not connected");
    }
  } else {
    logs::Errorf("Engine:switchTransport:unknown transport type: %s", name);
  }
}

void Engine::selectWs() {
  std::shared_ptr<client::Connection> view = remoteClient_->Connection();
  std::shared_ptr<client::Connection> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(wsConn_, view);
    current_ = kWs;
  }
  connection_->SwitchTo(view);
  if (old) closeConn(old, "Engine:selectWs");
}

void Engine::selectP2P(std::shared_ptr<client::Connection> peer) {
  std::shared_ptr<client::Connection> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(wsConn_, nullptr);
    current_ = kP2P;
  }
  connection_->SwitchTo(std::move(peer));
  if (old) closeConn(old, "Engine:selectP2P");
}

void Engine::closeConn(const std::shared_ptr<client::Connection>& conn, const char* caller) {
  if (auto st = conn->Close(); !st) {
    logs::Errorf("%s:close connection: %v", caller, st.error());
  }
}

void Engine::Stop() {
  common::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = std::exchange(cancelWs_, nullptr);
  }
  if (cancel) {
    cancel();
    std::jthread listener;
    {
      std::lock_guard lock(tasksMu_);
      listener = std::move(listener_);
    }
    if (listener.joinable()) listener.join();
  }
  joinAttempts(false);
  connection_->SwitchTo(nullptr);
  std::shared_ptr<client::Connection> ws, peer;
  {
    std::lock_guard lock(mu_);
    ws = std::exchange(wsConn_, nullptr);
    peer = std::exchange(p2pConn_, nullptr);
  }
  if (ws) closeConn(ws, "Engine:Stop");
  if (peer) closeConn(peer, "Engine:Stop");
}

void Engine::ObservePong(int64_t unixMs) {
  std::shared_ptr<client::Connection> peer;
  {
    std::lock_guard lock(mu_);
    peer = p2pConn_;
  }
  if (auto meter = std::dynamic_pointer_cast<dataHandler::SessionMeter>(peer)) {
    meter->ObservePong(unixMs);
  }
}

void Engine::SubscribeStats(bool on) {
  std::shared_ptr<client::Connection> peer;
  {
    std::lock_guard lock(mu_);
    peer = p2pConn_;
  }
  if (!peer) {
    logs::Errorf("Engine:SubscribeStats:no p2p connection");
    return;
  }
  if (auto meter = std::dynamic_pointer_cast<dataHandler::SessionMeter>(peer)) {
    meter->SubscribeStats(on);
  }
}

}  // namespace vesk::client::connection
