#include "vesk/internal/webRTC/wait_dialer.hpp"

#include "common/defer.hpp"
#include "common/format.hpp"
#include "common/text.hpp"
#include "vesk/pkg/cloudCommands/inter_command.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::webRTC {

using common::Fail;
using common::Result;
using common::Status;

IceServerConfig IceServerEntry(const IceServer& server) {
  const std::string type = common::AsciiLower(server.type);
  IceServerConfig entry;
  entry.urls.push_back(common::Sprintf("%s:%s:%d", type, server.host, server.port));
  entry.username = server.username;
  entry.credential = server.password;
  return entry;
}

WaitDialer::WaitDialer(SignalChannel& channel, const std::vector<IceServer>& servers, Config config)
    : channel_(channel),
      config_(std::move(config)),
      received_(std::make_shared<SignalChannel::Queue>(kReceivedSize)) {
  for (const IceServer& s : servers) {
    IceServerConfig entry = IceServerEntry(s);
    std::string urls = "[";
    for (size_t i = 0; i < entry.urls.size(); ++i) urls += (i ? " " : "") + entry.urls[i];
    urls += "]";
    logs::Infof("NewWaitDialer:ice server %v, with credentials %v", urls, !entry.username.empty());
    pcConfig_.iceServers.push_back(std::move(entry));
  }
  pcConfig_.allowLoopback = config_.allowLoopback;
  pcConfig_.loopbackOnly = config_.loopbackOnly;
  pcConfig_.joiner = joiner_;
  sorting_ = received_->OnSend([this] { handleMessages(); });
  (void)channel_.Receive(received_);  // refuses only an absent queue
  PeerConnection::Prepare();          // while no user waits for an offer's answer
}

WaitDialer::WaitDialer(std::shared_ptr<SignalChannel> channel,
                       const std::vector<IceServer>& servers, Config config)
    : WaitDialer(*channel, servers, std::move(config)) {
  owned_ = std::move(channel);
}

WaitDialer::~WaitDialer() {
  channel_.StopReceiving(received_);
  sorting_.Release();  // waits for a sorting that runs
  signals_.Close();
  joiner_->Join();
}

std::shared_ptr<WaitDialer> NewWaitDialer(SignalChannel& channel,
                                          const std::vector<IceServer>& servers,
                                          WaitDialer::Config config) {
  return std::make_shared<WaitDialer>(channel, servers, std::move(config));
}

std::shared_ptr<WaitDialer> NewWaitDialer(std::shared_ptr<client::CloudClient> cloud,
                                          const std::vector<IceServer>& servers,
                                          WaitDialer::Config config) {
  return std::make_shared<WaitDialer>(std::make_shared<CloudSignalChannel>(std::move(cloud)),
                                      servers, std::move(config));
}

Result<client::connection::PeerLink> WaitDialer::Connect(const common::Context& ctx) {
  Result<std::shared_ptr<Conn>> conn = ConnectPeer(ctx);
  if (!conn) return Fail(conn.error());
  return client::connection::PeerLink{*conn, *conn};
}

Result<std::shared_ptr<Conn>> WaitDialer::ConnectPeer(const common::Context& ctx) {
  if (pcConfig_.iceServers.empty()) return Fail(ErrNoIceServers);
  // What this attempt left unread is its own: the next attempt starts from what comes after.
  common::Defer finish([this] { dropSignals(); });
  Result<Sdp> offer = waitSdpCommand(ctx);
  if (!offer) return Fail(offer.error());
  return StartP2PConnection(ctx, *offer);
}

Result<std::optional<WaitDialer::Record>> WaitDialer::DecodeSignal(std::string_view message) {
  // No signalling is that long, nor other than an envelope (user traffic over the relay may
  // be): not even decoded.
  if (message.size() > kSignalBytes || !cloudCommands::MayBeEnvelope(message)) {
    return std::nullopt;
  }
  auto cmd = common::json::Decode<cloudCommands::InterCommand>(message);
  if (!cmd) return Fail(cmd.error());
  Record rec;
  rec.event = cmd->event;
  rec.bytes = message.size();
  const std::string& data = cmd->data.Text();
  Status decoded = common::Ok();
  if (cmd->event == "sdp") {
    decoded = common::json::DecodeInto(data, rec.sdp);
  } else if (cmd->event == "ice-candidate") {
    decoded = common::json::DecodeInto(data, rec.ice);
  } else {
    return std::nullopt;
  }
  if (!decoded) {
    logs::Debugf("unmarshal sdp err: %v", decoded.error());
    return std::nullopt;
  }
  return rec;
}

void WaitDialer::handleMessages() {
  while (std::optional<client::RelayMessage> raw = received_->TryRecv()) {
    if (!*raw) continue;
    Result<std::optional<Record>> decoded = DecodeSignal(**raw);
    if (!decoded) {
      logs::Errorf("unmarshal inter cmd err: %v", decoded.error());
      continue;
    }
    if (!*decoded) continue;
    Record rec = std::move(**decoded);
    logs::Debugf("WaitDialer:handleMessages:created command %v", rec.event);
    const std::string event = rec.event;
    if (!signals_.TrySendWithin(std::move(rec))) {
      logs::Errorf("WaitDialer:handleMessages:signalling is full, dropping %v", event);
    }
  }
}

void WaitDialer::dropSignals() {
  while (signals_.TryRecv()) {
  }
}

Result<Sdp> WaitDialer::waitSdpCommand(const common::Context& ctx) {
  auto [timed, cancel] = common::WithTimeout(ctx, config_.offerWait, *config_.clock);
  common::Defer stopTimer([&cancel] { cancel(); });
  for (;;) {
    Result<Record> rec = signals_.Recv(timed);
    if (!rec) {
      if (common::Is(rec.error(), common::ErrDeadlineExceeded)) {
        return Fail(common::Sprintf("no offer from the client in %v", config_.offerWait));
      }
      return Fail(ErrSignalClosed);
    }
    if (rec->event == "sdp") {
      logs::Infof("WaitDialer:waitSdpCommand:offer received");
      return std::move(rec->sdp);
    }
    // Candidates that come before the offer have no connection to go to.
  }
}

// What the peer connection's callbacks share with the waiting attempt. The callbacks live as long
// as the connection, so they find the attempt finished (timer stopped) after Connect returns.
struct WaitDialer::attempt {
  common::Chan<bool> dataChannel{1};  // a channel was announced
  // The timer's expiry, posted by its callback, which holds no share of the attempt: the last
  // share is never dropped inside the callback, whose timer it would destroy.
  std::shared_ptr<common::Chan<bool>> expired = std::make_shared<common::Chan<bool>>(1);
  common::Context wake;  // ends on an announced channel or on the timer
  common::CancelFunc wakeUp;
  // Armed before the peer connection exists and kept until the attempt goes; the connected state
  // re-arms it on the event task (the timer's own calls are thread-safe).
  std::unique_ptr<common::Timer> timer;
  std::weak_ptr<Conn> conn;
};

Result<std::shared_ptr<Conn>> WaitDialer::StartP2PConnection(const common::Context& ctx,
                                                             const Sdp& offer) {
  auto a = std::make_shared<attempt>();
  std::tie(a->wake, a->wakeUp) = common::WithCancel(ctx);
  const common::Duration wait = config_.channelWait;
  a->timer = config_.clock->AfterFunc(wait, [expired = a->expired, wakeUp = a->wakeUp] {
    (void)expired->TrySend(true);
    wakeUp();
  });
  common::Defer finish([&a] {
    a->timer->Stop();
    a->wakeUp();
  });

  auto conn = std::make_shared<Conn>(nullptr, config_.conn);
  a->conn = conn;
  std::weak_ptr<attempt> weakAttempt = a;
  std::weak_ptr<Conn> weakConn = conn;
  SignalChannel* relay = &channel_;

  PeerConnection::Callbacks cb;
  cb.onIceConnectionState = [weakAttempt, weakConn, wait](IceConnectionState state) {
    logs::Infof("ICE Connection State has changed: %s", IceConnectionStateName(state));
    auto c = weakConn.lock();
    if (state == IceConnectionState::Connected && c && !c->HasDataChannel()) {
      if (auto at = weakAttempt.lock()) {
        // An expiry that comes between the look and the re-arm has ended the wait already.
        if (at->expired->Len() == 0) (void)at->timer->Reset(wait);
      }
    }
    if (c) c->OnIceConnectionState(state);
  };
  cb.onSelectedPair = [](const CandidatePair& pair) {
    logs::Infof("WaitDialer:StartP2PConnection:selected candidate pair %s", FormatValue(pair));
  };
  cb.onDataChannel = [weakAttempt, weakConn](std::shared_ptr<DataChannel> dc) {
    if (auto at = weakAttempt.lock()) {
      if (at->dataChannel.TrySend(true)) {
        logs::Debugf("have connected");
      } else {
        logs::Debugf("have default");
      }
      at->wakeUp();
    }
    // A peer may open channel after channel: their lines are limited sites.
    logs::Infof("New data channel: %v", dc->Id());
    auto onError = [](const common::Error& err) { logs::Errorf("Error data channel: %v", err); };
    dc->OnError(onError);
    dc->OnOpen([weakConn, dc, onError] {
      logs::Infof("Data channel was opened: %v", dc->Id());
      if (auto c = weakConn.lock()) c->SetDataChannel(dc, onError);
    });
  };
  cb.onLocalCandidate = [relay](const IceCandidateInit& candidate) {
    logs::Infof("WaitDialer:StartP2PConnection:local candidate %s", candidate.candidate);
    Ice ice;
    ice.Candidate = candidate;
    std::string text = cloudCommands::CreateCommandJson(ice);
    if (Status st = relay->WriteMessage(text); !st) {
      logs::Errorf("WaitDialer:StartP2PConnection:write ice candidate: %v", st.error());
    }
  };

  Result<std::unique_ptr<PeerConnection>> pc = PeerConnection::Create(pcConfig_, std::move(cb));
  if (!pc) return Fail(pc.error());
  conn->SetPeerConnection(std::move(*pc));
  PeerConnection& peer = *conn->Peer();
  auto fail = [&conn](common::Error err) -> Result<std::shared_ptr<Conn>> {
    (void)conn->Close();
    return Fail(std::move(err));
  };

  if (Status st = peer.SetRemoteDescription(offer.SessionDescription); !st) {
    logs::Errorf("set remote description err: %v", st.error());
    return fail(st.error());
  }
  Result<SessionDescription> answer = peer.CreateAnswer();
  if (!answer) {
    logs::Errorf("create answer err: %v", answer.error());
    return fail(answer.error());
  }
  if (Status st = peer.SetLocalDescription(*answer); !st) {
    logs::Errorf("set local description err: %v", st.error());
    return fail(st.error());
  }
  Sdp local;
  local.SessionDescription = peer.LocalDescription().value_or(*answer);
  if (Status st = channel_.WriteMessage(cloudCommands::CreateCommandJson(local)); !st) {
    logs::Errorf("write message err: %v", st.error());
    return fail(st.error());
  }
  logs::Infof("WaitDialer:StartP2PConnection:answer sent");

  for (;;) {
    if (a->dataChannel.TryRecv()) return conn;
    if (a->expired->Len() != 0) break;
    Result<Record> rec = signals_.Recv(a->wake);
    if (!rec) {
      if (common::Is(rec.error(), common::ErrClosed)) return fail(ErrSignalClosed);
      if (ctx.Done()) return fail(ErrSignalClosed);
      continue;  // woken: a channel or the timer, checked above
    }
    if (rec->event != "ice-candidate") continue;
    if (Status st = peer.AddIceCandidate(rec->ice.Candidate); !st) {
      logs::Errorf("add ice candidate err: %v", st.error());
    } else {
      logs::Infof("WaitDialer:StartP2PConnection:remote candidate %s",
                  rec->ice.Candidate.candidate);
    }
  }
  if (conn->HasDataChannel()) return conn;
  return fail(common::Errorf("no data channel in %v after the answer", wait));
}

}  // namespace vesk::webRTC
