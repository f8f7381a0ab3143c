/*
 * Carries messages, pings and statistics over a WebRTC data channel. Incoming bytes go from the
 * channel's callback through msgChan_ to NextReader, and outgoing ones from WriteMessage to the
 * current channel. Two tickers post ping and reportOnce to the peer connection's event task, where
 * the last pong and the subscription flag are also updated. mu_ guards the current channel and the
 * tickers. The peer has to be set before the data channel, because the statistics source takes its
 * peer pointer when the channel is set.
 */
#include "vesk/internal/webRTC/connection.hpp"

#include "common/format.hpp"
#include "vesk/pkg/cloudCommands/inter_command.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::webRTC {

using common::Fail;
using common::Result;
using common::Status;

// The statistics of one channel's link: the peer connection's and that channel's buffer.
class Conn::channelSource final : public LinkSource {
 public:
  channelSource(PeerConnection* pc, std::shared_ptr<DataChannel> dc)
      : pc_(pc), dc_(std::move(dc)) {}
  Result<LinkStats> Stats() override {
    if (pc_ == nullptr) return Fail(ErrPeerClosed);
    return pc_->GetStats();
  }
  uint64_t BufferedBytes() override { return dc_ ? dc_->BufferedAmount() : 0; }

 private:
  // Borrowed from Conn, and null when the channel was set before a peer.
  PeerConnection* pc_;
  std::shared_ptr<DataChannel> dc_;
};

// What one channel's statistics records are made from; used on the event task only.
struct Conn::channelStats {
  channelStats(PeerConnection* pc, std::shared_ptr<DataChannel> dc)
      : source(pc, std::move(dc)), sampler(source) {}
  // Declared before sampler because members are built in this order and sampler is constructed
  // from source.
  channelSource source;
  statsSampler sampler;
};

Conn::Conn(std::unique_ptr<PeerConnection> pc, Config config)
    : config_(std::move(config)), pc_(std::move(pc)) {
  std::tie(closeCtx_, closeCancel_) = common::WithCancel(common::Context::Background());
}

Conn::Conn() : Conn(nullptr, Config{}) {}

Conn::~Conn() { (void)Close(); }

// Drops fn when there is no peer, unlike onEventTask, which then runs it at once.
void Conn::post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (pc_) pc_->Post(std::move(fn));
}

// Without a peer, fn runs with mu_ held, so it should stay as small as the single assignments
// passed here.
void Conn::onEventTask(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (pc_) {
    pc_->Post(std::move(fn));
    return;
  }
  // No event task yet: SetPeerConnection, which makes one the owner, waits for this.
  fn();
}

void Conn::SetPeerConnection(std::unique_ptr<PeerConnection> pc) {
  std::lock_guard lock(mu_);
  pc_ = std::move(pc);
}

// The pointer is borrowed, and ends with the peer when SetPeerConnection replaces it or Conn is
// destroyed.
PeerConnection* Conn::Peer() const {
  std::lock_guard lock(mu_);
  return pc_.get();
}

Status Conn::Close() {
  std::call_once(closeOnce_, [this] {
    // Cancelled before mu_ is taken. A SetDataChannel that gets the lock later sees this and
    // returns, and the tickers of one that got it earlier are moved out below, so none are left
    // running.
    closeCancel_();
    std::shared_ptr<DataChannel> dc;
    std::unique_ptr<common::Ticker> pingTicker, statsTicker;
    {
      std::lock_guard lock(mu_);
      dc = dc_;
      // Moved out here and destroyed after the lock is released, because a tick calls post, which
      // needs mu_.
      pingTicker = std::move(pingTicker_);
      statsTicker = std::move(statsTicker_);
    }
    // No tick posts from here on; the peer connection's close drops what they posted.
    pingTicker.reset();
    statsTicker.reset();
    // The library reports no failure of either close; a channel closes even when the peer is gone.
    if (dc) dc->Close();
    if (pc_) pc_->Close();
    // This ends the reader: NextReader turns the closed channel into ErrEOF.
    msgChan_.Close();
  });
  return {};
}

void Conn::Interrupt() { interrupt_.Fire(); }

Result<client::Message> Conn::NextReader() {
  Result<std::string> got = client::NextFrom(interrupt_, msgChan_);
  if (!got) {
    if (common::Is(got.error(), common::ErrClosed)) return Fail(ErrEOF);
    return Fail(got.error());
  }
  // The type is always 0, since the OnMessage handler drops the text or binary flag.
  return client::Message{static_cast<client::MessageType>(0), std::move(*got)};
}

Status Conn::WriteMessage(client::MessageType type, std::string_view data) {
  if (type != client::MessageType::Text && type != client::MessageType::Binary) {
    return Fail(common::Sprintf("invalid message type %d", static_cast<int32_t>(type)));
  }
  // The shared pointer keeps the channel alive during Send, which runs without mu_.
  std::shared_ptr<DataChannel> dc = channel();
  if (!dc) return Fail(ErrChannelNotOpen);
  return dc->Send(data, type == client::MessageType::Binary);
}

void Conn::ObservePong(int64_t timestampMs) {
  int64_t now = config_.nowUnixMs();
  int64_t rtt = now - timestampMs;
  // A negative time means the stamp lies ahead of this clock, and one over the limit is too old to
  // count; both are ignored. With now 10000 and a stamp of 9960, 40 ms is kept.
  if (rtt < 0 || rtt > kMaxPongAgeMs) return;
  onEventTask([this, pong = pongSample{rtt, now}] { lastPong_ = pong; });
}

void Conn::SubscribeStats(bool on) {
  onEventTask([this, on] { statsSubscribed_ = on; });
}

bool Conn::HasDataChannel() const { return channel() != nullptr; }

bool Conn::AwaitDataChannel(common::Duration limit) const {
  std::unique_lock lock(mu_);
  // Returns at once if a channel is already set, and false if none has come within limit. The
  // predicate also covers spurious wake-ups.
  return channelSet_.wait_for(lock, limit, [&] { return dc_ != nullptr; });
}

std::shared_ptr<DataChannel> Conn::channel() const {
  std::lock_guard lock(mu_);
  return dc_;
}

void Conn::deliver(std::string bytes) {
  // TrySend does not wait for the reader, so the channel's callback is not held up. A message that
  // finds the queue full is dropped with a warning, and one arriving after Close is dropped
  // silently.
  if (!msgChan_.TrySend(std::move(bytes))) {
    if (!msgChan_.Closed()) logs::Warnf("msgChan is full");
  }
}

void Conn::SetDataChannel(std::shared_ptr<DataChannel> channel,
                          std::function<void(const common::Error&)> alsoOnError) {
  // The handlers are attached before dc_ is published, so whoever finds the channel through Conn
  // gets one that already delivers.
  channel->OnMessage([this](bool, std::string bytes) { deliver(std::move(bytes)); });
  channel->OnError([this, alsoOnError](const common::Error& err) {
    // The owner hears of the error before Close tears the connection down.
    if (alsoOnError) alsoOnError(err);
    logs::Errorf("Conn:SetDataChannel:data channel error: %v", err);
    (void)Close();
  });
  channel->OnClosed([] { logs::Debugf("DataChannel close"); });
  // Declared outside the locked block so that replaced tickers are destroyed after mu_ is
  // released, as in Close.
  std::unique_ptr<common::Ticker> oldPing, oldStats;
  {
    std::lock_guard lock(mu_);
    if (closeCtx_.Done()) return;
    dc_ = channel;
    // Each channel gets its own sampler. It is shared with the posted calls, so a report still
    // queued when the ticker is replaced keeps its sampler and channel alive.
    auto stats = std::make_shared<channelStats>(pc_.get(), channel);
    common::Clock& clock = *config_.clock;
    oldPing = std::exchange(pingTicker_,
                            std::make_unique<common::Ticker>(clock, config_.pingInterval,
                                                             [this] { post([this] { ping(); }); }));
    oldStats = std::exchange(
        statsTicker_, std::make_unique<common::Ticker>(clock, config_.statsInterval, [this, stats] {
          post([this, stats] { (void)reportOnce(stats->sampler, config_.clock->Now()); });
        }));
  }
  channelSet_.notify_all();
}

void Conn::OnIceConnectionState(IceConnectionState state) {
  switch (state) {
    case IceConnectionState::Checking:
    case IceConnectionState::Connected:
    case IceConnectionState::Completed:
    case IceConnectionState::Disconnected:
    case IceConnectionState::Failed:
    case IceConnectionState::Closed:
      return;  // the owner decides what a lost link means
    default:
      logs::Errorf("unknown connection state %v", IceConnectionStateName(state));
  }
}

void Conn::ping() {
  std::shared_ptr<DataChannel> dc = channel();
  if (!dc) return;
  // The literal text the user's application parses: one blank after the first comma.
  std::string text =
      common::Sprintf("{\"event\":\"ping\", \"data\":{\"timestamp\":%d}}", config_.nowUnixMs());
  // A failed ping is only logged; the connection stays open.
  if (Status st = dc->Send(text, false); !st) logs::Errorf("ping error: %s", st.error().Message());
}

SessionStats Conn::reportOnce(statsSampler& sampler, common::TimePoint t) {
  SessionStats s = sampler.sample(t);
  // Until a pong has arrived, both fields stay as the sampler set them. A pong stored at 10000 and
  // reported at 12500 has an age of 2500 ms.
  if (lastPong_) {
    s.AppRttMs = lastPong_->rttMs;
    s.PongAgeMs = config_.nowUnixMs() - lastPong_->atMs;
  }
  logs::Debugf("Conn:reportStats:%s", s.GetJson().value_or(""));
  if (statsSubscribed_) {
    std::string text = cloudCommands::CreateCommandJson(s);
    // Captures nothing, so the outbox can call it after this function has returned.
    auto written = [](const Status& st) {
      if (!st) logs::Errorf("Conn:reportStats:write stats: %v", st.error());
    };
    // With an outbox the write is queued and its outcome reaches written from there; without one
    // the text is sent directly. Empty text is not sent either way.
    if (!text.empty() && config_.outbox) {
      config_.outbox->Post("p2p_stats", client::MessageType::Text, std::move(text), written);
    } else if (!text.empty()) {
      written(WriteMessage(client::MessageType::Text, text));
    }
  }
  return s;
}

}  // namespace vesk::webRTC
