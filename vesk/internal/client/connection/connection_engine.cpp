/*
 * Keeps one user-facing connection pointed at either the relay or a direct peer, on orders that
 * arrive as relay messages. Start selects the relay and runs the listener thread, which takes
 * messages and link states and, through handleCommand, starts attempts, switches transports or
 * drops the peer. An attempt runs on its own thread and hands its result back through the inbox,
 * so it is handled in turn with the orders. A switch swaps pointers under mu_, then redirects
 * connection_, and closes the old transport last. Stop joins the listener before it touches the
 * state the listener keeps without a lock.
 */
#include "vesk/internal/client/connection/connection_engine.hpp"

#include <algorithm>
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
  // On failure the engine is destroyed on the way out, so its destructor calls StopReceiving even
  // for a queue that was never accepted.
  if (auto st = engine->remoteClient_->Receive(engine->received_); !st) {
    return common::Fail(common::Errorf("subscribe to cloud client: %w", st.error()));
  }
  return engine;
}

// Stop comes first because the listener and the attempt use the members. The relay client is
// shared and may outlive the engine, so the queue has to be taken off its fan-out.
Engine::~Engine() {
  Stop();
  remoteClient_->StopReceiving(received_);
}

common::Status Engine::Start(const common::Context& ctx) {
  auto [child, cancel] = common::WithCancel(ctx);
  {
    std::lock_guard lock(mu_);
    // A set cancelWs_ is the mark of a running engine: Start sets it, Stop takes it away, and
    // setP2PConn reads it to decide whether a peer may still be kept.
    if (cancelWs_) {
      cancel();
      return common::Fail(ErrAlreadyStarted);
    }
    cancelWs_ = cancel;
  }
  remoteClient_->StartConnect(child);
  // Selected before the listener exists, so the first echo has a transport to be answered on and
  // the first switch order finds current_ set.
  selectWs();
  std::lock_guard lock(mu_);
  listener_ = std::jthread([this, child = child] { listenWebsocket(child); });
  return common::Ok();
}

void Engine::listenWebsocket(const common::Context& ctx) {
  logs::Debugf("Engine:listenWebsocket:start");
  // The relay's queue and its link state post wake-ups into the inbox, and the listener takes
  // their items itself: the relay's own 64 places are where a flood of messages is dropped.
  common::Feed<bool>& linkStates = remoteClient_->StateChannel();
  // Both hooks are in place before the first look at the queue and the feed: an item that came
  // earlier is found by that look, a later one posts a wake-up.
  auto onMessage = received_->OnSend([this] { inbox_.TrySend(RelayWoke{}); });
  auto onLinkState = linkStates.OnPublish([this] { inbox_.TrySend(RelayWoke{}); });
  while (!ctx.Done()) {
    // Taken before the inbox is waited on, so an item whose wake-up a full inbox dropped is
    // still handled; one message per round, so a flood does not hold up an attempt's end.
    if (auto up = linkStates.TryRecv()) setWebsocketState(*up);
    std::optional<Event> event;
    // With three messages queued, three rounds take one each and only poll the inbox; the fourth
    // finds none and waits. Wake-ups left over from those messages then cost an empty round each.
    if (auto msg = received_->TryRecv()) {
      if (*msg) handleCommand(ctx, **msg);
      event = inbox_.TryRecv();
    } else if (auto next = inbox_.Recv(ctx)) {
      event = std::move(*next);
    } else {
      break;
    }
    if (auto* done = event ? std::get_if<AttemptDone>(&*event) : nullptr) {
      endAttempt(std::move(*done));
    }
  }
  logs::Debugf("Engine:listenWebsocket:end");
}

void Engine::handleCommand(const common::Context& ctx, const std::string& message) {
  // The user's frames (transmit audio) pass the relay too while it is the transport: not ours.
  if (!cloudCommands::MayBeEnvelope(message)) return;
  auto cmd = common::json::Decode<cloudCommands::InterCommand>(message);
  if (!cmd) {
    logs::Errorf("Engine:handleCommand:unmarshal inter command: %v", cmd.error());
    return;
  }
  const std::string& event = cmd->event;
  if (std::find(kLinkEvents.begin(), kLinkEvents.end(), event) == kLinkEvents.end()) {
    // A user command on its way to the user session; the engine has nothing to do with it.
    logs::Debugf("Engine:handleCommand:event %q from user", event);
    return;
  }
  // Counts for the engine's whole life. After 70 pongs there are 64 lines, but all 70 are acted
  // on.
  if (eventsLogged_ < kEventsLogged) {
    ++eventsLogged_;
    logs::Infof("Engine:handleCommand:event %q from cloud", event);
  }
  if (event == "echo") {
    setPeerState(true);
    std::string reply = client::user::dataHandler::EchoReply(cmd->data.Text());
    // Goes out on the selected transport, so after a switch to p2p the relay's echo is answered to
    // the peer.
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
    auto payload =
        common::json::Decode<client::user::dataHandler::SwitchTransport>(cmd->data.Text());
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
  state_.Websocket = up;
  // Presence is learned from relay events, so it can't outlast the link: {up, present} becomes
  // {down, absent}, and a redial gives {up, absent} until the next event.
  if (!up) state_.Peer = false;
  publish(state_);
}

void Engine::setPeerState(bool present) {
  state_.Peer = present;
  publish(state_);
}

// Latest wins: an unread value is replaced without waiting.
void Engine::publish(State state) { states_.Publish(state); }

// Refuses while an attempt runs or a peer is held, even one that is not selected. connecting_
// needs no lock because it belongs to the listener; p2pConn_ is shared and does.
void Engine::startAttempt(const common::Context& ctx) {
  bool connected;
  {
    std::lock_guard lock(mu_);
    connected = p2pConn_.conn != nullptr;
  }
  if (connecting_ || connected) {
    logs::Errorf("Engine:tryConnectP2P:already connected or connecting");
    return;
  }
  connecting_ = true;
  // The attempt before this one has ended: its end was handled.
  if (attempt_.joinable()) attempt_.join();
  attempt_ = std::jthread([this, ctx] {
    auto [attemptCtx, cancel] = common::WithCancel(ctx);
    auto peer = connector_->Connect(attemptCtx);
    // The attempt's context ends as soon as Connect returns, so a connector must not tie the life
    // of the returned connection to it.
    cancel();
    // With the engine stopping the result may find no room; what is queued Stop closes.
    common::Result<PeerLink> left = peer;
    // The move empties peer whether or not the inbox takes it, so the copy is what still reaches
    // the connection when Send fails.
    if (inbox_.Send(ctx, AttemptDone{std::move(peer)})) return;
    if (left && left->conn) closeConn(left->conn, "Engine:tryConnectP2P");
  });
}

void Engine::endAttempt(AttemptDone done) {
  // Cleared on every outcome, so a failed attempt lets the next start_p2p through.
  connecting_ = false;
  if (attempt_.joinable()) attempt_.join();
  if (!done.peer) {
    logs::Errorf("Engine:tryConnectP2P:connect: %v", done.peer.error());
  } else if (!done.peer->conn) {
    logs::Errorf("Engine:tryConnectP2P:connector returned no connection");
  } else {
    setP2PConn(std::move(*done.peer));
  }
}

void Engine::setP2PConn(PeerLink peer) {
  {
    std::lock_guard lock(mu_);
    // Once Stop has taken cancelWs_, a peer stored here could miss its cleanup, so it is closed
    // instead.
    if (cancelWs_) {
      p2pConn_ = std::move(peer);
      return;
    }
  }
  closeConn(peer.conn, "Engine:setP2PConn");
}

void Engine::stopP2P() {
  std::shared_ptr<client::Connection> peer;
  bool selected = false;
  {
    std::lock_guard lock(mu_);
    peer = std::exchange(p2pConn_, {}).conn;
    selected = current_ == kP2P;
  }
  if (!peer) {
    logs::Errorf("Engine:stopP2P:not connected");
    return;
  }
  // The user link moves back to the relay before the peer closes, so a reader is redirected rather
  // than left on a closed connection.
  if (selected) selectWs();
  closeConn(peer, "Engine:stopP2P");
}

void Engine::switchTransport(const std::string& name) {
  std::string current;
  std::shared_ptr<client::Connection> peer;
  {
    std::lock_guard lock(mu_);
    current = current_;
    peer = p2pConn_.conn;
  }
  if (name.empty()) {
    logs::Errorf("Engine:switchTransport:transport is empty");
  } else if (name == current) {
    logs::Errorf("Engine:switchTransport:switch transport to current");
  } else if (name == kWs) {
    // The peer stays in p2pConn_, so a later switch to p2p needs no new attempt.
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
    // The relay view is given up here; selectWs asks the client for a new one on the way back.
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
  std::jthread listener;
  {
    std::lock_guard lock(mu_);
    cancel = std::exchange(cancelWs_, nullptr);
    // Moved out under the lock but joined after it, since the listener may itself be waiting for
    // mu_.
    if (cancel) listener = std::move(listener_);
  }
  if (cancel) {
    cancel();
    if (listener.joinable()) listener.join();
  }
  // attempt_ belongs to the listener, so it is touched only after that join. The cancel above also
  // reaches a Connect in progress, whose context derives from the same one.
  if (attempt_.joinable()) attempt_.join();
  connecting_ = false;
  // Left unread by the listener: a peer that an attempt handed over just then is closed too.
  while (auto event = inbox_.TryRecv()) {
    if (auto* done = std::get_if<AttemptDone>(&*event); done && done->peer && done->peer->conn) {
      closeConn(done->peer->conn, "Engine:Stop");
    }
  }
  // Detached before the closes below, so users get the no-connection error instead of a closing
  // transport.
  connection_->SwitchTo(nullptr);
  std::shared_ptr<client::Connection> ws, peer;
  {
    std::lock_guard lock(mu_);
    ws = std::exchange(wsConn_, nullptr);
    peer = std::exchange(p2pConn_, {}).conn;
  }
  if (ws) closeConn(ws, "Engine:Stop");
  if (peer) closeConn(peer, "Engine:Stop");
}

// Hands out a shared copy, so the meter is called without mu_ and survives a stopP2P in between.
// Null without a peer or when the peer has no meter.
std::shared_ptr<client::user::dataHandler::SessionMeter> Engine::peerMeter() {
  std::lock_guard lock(mu_);
  return p2pConn_.conn ? p2pConn_.meter : nullptr;
}

void Engine::ObservePong(int64_t unixMs) {
  if (auto meter = peerMeter()) meter->ObservePong(unixMs);
}

void Engine::SubscribeStats(bool on) {
  std::shared_ptr<client::Connection> peer;
  std::shared_ptr<client::user::dataHandler::SessionMeter> meter;
  {
    std::lock_guard lock(mu_);
    peer = p2pConn_.conn;
    meter = p2pConn_.meter;
  }
  if (!peer) {
    logs::Errorf("Engine:SubscribeStats:no p2p connection");
    return;
  }
  if (meter) meter->SubscribeStats(on);
}

}  // namespace vesk::client::connection
