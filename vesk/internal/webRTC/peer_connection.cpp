#include "vesk/internal/webRTC/peer_connection.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "api/create_peerconnection_factory.h"
#include "api/data_channel_interface.h"
#include "api/jsep.h"
#include "api/peer_connection_interface.h"
#include "api/sctp_transport_interface.h"
#include "api/stats/rtc_stats_collector_callback.h"
#include "api/stats/rtcstats_objects.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "api/transport/field_trial_based_config.h"
#include "common/chan.hpp"
#include "common/clock.hpp"
#include "common/format.hpp"
#include "p2p/base/port.h"
#include "pc/srtp_session.h"
#include "rtc_base/logging.h"
#include "rtc_base/network_constants.h"
#include "rtc_base/ssl_adapter.h"
#include "rtc_base/ssl_stream_adapter.h"
#include "rtc_base/thread.h"
#include "vesk/pkg/logs/logger.hpp"

// The library's classes are laid out as its build saw them, checks on: with them off here (NDEBUG
// in an optimised build) an object this file makes, such as prepareSrtp's session, is smaller
// than the library's constructor writes.
static_assert(RTC_DCHECK_IS_ON, "the library's headers must be read with its checks on");

namespace vesk::webRTC {
namespace {

using common::Error;
using common::Fail;
using common::Result;
using common::Status;

// The library's own log lines, from WARNING up, go to our logger; the rest is dropped, and nothing
// goes to standard error behind the logger's back. A peer's datagrams and candidates reach many
// of the library's lines (one for each datagram from an address it does not know), so each place
// in the library's code is a limited site of ours.
class LogRouter final : public rtc::LogSink {
 public:
  void OnLogMessage(const rtc::LogLineRef& line) override {
    route(line.DefaultLogLine(), line.severity(),
          common::Sprintf("%s:%d", std::string(line.filename()), line.line()));
  }
  void OnLogMessage(const std::string& message) override {
    route(message, rtc::LS_WARNING, siteOf(message));
  }
  void OnLogMessage(const std::string& message, rtc::LoggingSeverity severity) override {
    route(message, severity, siteOf(message));
  }
  void OnLogMessage(absl::string_view message, rtc::LoggingSeverity severity) override {
    std::string text(message);
    route(text, severity, siteOf(text));
  }

 private:
  // The place a line of the library's own form names: "(port.cc:123): text".
  static std::string siteOf(std::string_view message) {
    const size_t end = message.find("): ");
    if (!message.starts_with('(') || end == std::string_view::npos) return {};
    return std::string(message.substr(1, end - 1));
  }
  static void route(std::string message, rtc::LoggingSeverity severity, const std::string& site) {
    if (severity < rtc::LS_WARNING) return;
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
      message.pop_back();
    // One place here logs for every place of the library's: each of those is a site, named
    // "WebRTC:library:port.cc:123" in the count of its lines left out.
    const std::string name = "WebRTC:library:" + site;
    const logs::SiteLimit limit(name);
    logs::Std().Logf(severity >= rtc::LS_ERROR ? logs::Level::ERROR : logs::Level::WARN, limit,
                     "WebRTC:library:%s", message);
  }
};

// The library starts libsrtp (its cipher self-tests: 55-60 ms on a quiet core, several times that
// on a busy one) when the first connection's DTLS handshake completes, between the handshake and
// the SCTP association, and stops it again when its last session ends; so every connection that
// found none alive paid for it on the way to its data channel's open, though a data-channel-only
// connection never protects a packet. One send session made here and kept for the process pays
// it once, from Prepare or beside the first connection's signalling and ICE checks; a handshake
// that completes first waits for it under the library's own lock.
void prepareSrtp() {
  static cricket::SrtpSession* const kept = new cricket::SrtpSession();
  const uint8_t key[30] = {};  // an AES-CM master key and salt, never used on a packet
  if (!kept->SetSend(rtc::kSrtpAes128CmSha1_80, key, sizeof key, {}))
    logs::Warnf("WebRTC:prepare SRTP failed; the first connection's handshake prepares it");
}

void initLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The limiter of the library's lines times its reports on the system clock: made before
    // the router, and before any object of the library's, it outlives whatever logs at exit.
    (void)common::SystemClock();
    rtc::InitializeSSL();
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    rtc::LogMessage::SetLogToStderr(false);
    static LogRouter router;  // lives for the process: the library keeps the pointer
    rtc::LogMessage::AddLogToStream(&router, rtc::LS_WARNING);
    common::ProcessJoiner().Adopt(std::thread(prepareSrtp));
  });
}

// Takes the event thread of a connection that ended on it when its owner gave no joiner.
std::shared_ptr<common::Joiner> processJoiner() {
  return std::shared_ptr<common::Joiner>(std::shared_ptr<void>(), &common::ProcessJoiner());
}

Error rtcError(std::string_view step, const webrtc::RTCError& err) {
  return Error(common::Sprintf("%s: %s", step, std::string(err.message())));
}

std::string candidateType(const std::string& libraryType) {
  if (libraryType == cricket::LOCAL_PORT_TYPE) return "host";
  if (libraryType == cricket::STUN_PORT_TYPE) return "srflx";
  if (libraryType == cricket::PRFLX_PORT_TYPE) return "prflx";
  if (libraryType == cricket::RELAY_PORT_TYPE) return "relay";
  return libraryType;
}

CandidateInfo candidateInfo(const cricket::Candidate& c) {
  return CandidateInfo{candidateType(c.type()), c.protocol(), c.address().ipaddr().ToString(),
                       c.address().port()};
}

IceConnectionState fromLibrary(webrtc::PeerConnectionInterface::IceConnectionState s) {
  using S = webrtc::PeerConnectionInterface::IceConnectionState;
  switch (s) {
    case S::kIceConnectionNew:
      return IceConnectionState::New;
    case S::kIceConnectionChecking:
      return IceConnectionState::Checking;
    case S::kIceConnectionConnected:
      return IceConnectionState::Connected;
    case S::kIceConnectionCompleted:
      return IceConnectionState::Completed;
    case S::kIceConnectionFailed:
      return IceConnectionState::Failed;
    case S::kIceConnectionDisconnected:
      return IceConnectionState::Disconnected;
    case S::kIceConnectionClosed:
      return IceConnectionState::Closed;
    default:
      return IceConnectionState::Unknown;
  }
}

// The event task: callbacks queued from the library's threads run here one at a time, in order.
// Unbounded on purpose: every item is an event the library reported once and will not repeat
// (a message, a candidate, a state), and the consumers only hand them to bounded queues of ours.
class EventTask {
 public:
  explicit EventTask(std::shared_ptr<common::Joiner> joiner)
      : joiner_(std::move(joiner)),
        items_(std::make_shared<Items>(std::numeric_limits<size_t>::max())),
        thread_([items = items_] { run(*items); }) {}
  // Destroyed on the task itself (the last owner let go inside a callback), the thread cannot join
  // itself: it holds its own share of the queue, ends as soon as that callback returns, and goes
  // to the joiner, whose owner joins it.
  ~EventTask() {
    Stop();
    if (thread_.joinable()) joiner_->Adopt(std::move(thread_));
  }

  void Post(std::function<void()> fn) { (void)items_->TrySend(std::move(fn)); }

  bool OnThisTask() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Drops queued callbacks and joins, after the one that runs now. From the task itself it only
  // stops; the join happens in the destructor.
  void Stop() {
    items_->Close();
    while (items_->TryRecv()) {
    }
    if (thread_.joinable() && !OnThisTask()) thread_.join();
  }

 private:
  using Items = common::Chan<std::function<void()>>;

  static void run(Items& items) {
    for (;;) {
      Result<std::function<void()>> fn = items.Recv(common::Context());
      // A callback taken just as the queue closed is dropped with the others.
      if (!fn || items.Closed()) return;
      (*fn)();
    }
  }

  const std::shared_ptr<common::Joiner> joiner_;
  const std::shared_ptr<Items> items_;
  std::thread thread_;
};

// Whether the connection's library objects may still be called. Every call into the library holds
// the shared lock for its whole length; teardown marks closed (which wakes every wait for a
// result) and then takes the exclusive lock, so no call is in flight while the threads stop.
struct Liveness {
  std::shared_mutex mu;  // guards: the library's objects against their teardown; every public
  // call holds it shared for its whole length, the closing task exclusive while it stops the
  // library's threads
  std::mutex waitMu;  // guards: closed, channels, every Pending's value; the callers waiting for
  // a result, the library's threads that deliver results and announce channels, and the closing
  // task meet here
  std::condition_variable changed;  // a result arrived or the connection closed
  bool closed = false;
  std::vector<std::weak_ptr<DataChannel::Impl>> channels;  // the wrappers teardown detaches

  // True for the one call that closed it.
  bool Close() {
    {
      std::lock_guard lock(waitMu);
      if (closed) return false;
      closed = true;
    }
    changed.notify_all();
    return true;
  }
  bool Closed() {
    std::lock_guard lock(waitMu);
    return closed;
  }
  // False, and the channel not kept, once closed.
  bool Keep(std::weak_ptr<DataChannel::Impl> channel) {
    std::lock_guard lock(waitMu);
    if (closed) return false;
    channels.push_back(std::move(channel));
    return true;
  }
  std::vector<std::shared_ptr<DataChannel::Impl>> TakeChannels() {
    std::vector<std::shared_ptr<DataChannel::Impl>> alive;
    std::lock_guard lock(waitMu);
    for (auto& w : channels) {
      if (auto c = w.lock()) alive.push_back(std::move(c));
    }
    channels.clear();
    return alive;
  }
};

// A result that the library delivers once, on one of its threads.
template <typename R>
class Pending {
 public:
  explicit Pending(std::shared_ptr<Liveness> live) : live_(std::move(live)) {}
  void Set(R result) {
    {
      std::lock_guard lock(live_->waitMu);
      if (!value_) value_ = std::move(result);
    }
    live_->changed.notify_all();
  }
  // Waits at most limit, and no longer than the connection stays open: a closed connection may
  // never deliver the result.
  R Await(std::chrono::milliseconds limit) {
    std::unique_lock lock(live_->waitMu);
    live_->changed.wait_for(lock, limit, [&] { return value_.has_value() || live_->closed; });
    if (value_) return std::move(*value_);
    if (live_->closed) return Fail(ErrPeerClosed);
    return Fail(ErrOperationTimeout);
  }

 private:
  const std::shared_ptr<Liveness> live_;
  std::optional<R> value_;
};

class SetRemoteObserver : public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  explicit SetRemoteObserver(std::shared_ptr<Liveness> live) : done(std::move(live)) {}
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override {
    if (error.ok()) {
      done.Set(Status{});
    } else {
      done.Set(Fail(rtcError("set remote description", error)));
    }
  }
  Pending<Status> done;
};

class SetLocalObserver : public webrtc::SetLocalDescriptionObserverInterface {
 public:
  explicit SetLocalObserver(std::shared_ptr<Liveness> live) : done(std::move(live)) {}
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override {
    if (error.ok()) {
      done.Set(Status{});
    } else {
      done.Set(Fail(rtcError("set local description", error)));
    }
  }
  Pending<Status> done;
};

class CreateObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  explicit CreateObserver(std::shared_ptr<Liveness> live) : done(std::move(live)) {}
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
    std::unique_ptr<webrtc::SessionDescriptionInterface> owned(desc);
    SessionDescription out;
    out.type = owned->type();
    owned->ToString(&out.sdp);
    done.Set(std::move(out));
  }
  void OnFailure(webrtc::RTCError error) override {
    done.Set(Fail(rtcError("create answer", error)));
  }
  Pending<Result<SessionDescription>> done;
};

class StatsObserver : public webrtc::RTCStatsCollectorCallback {
 public:
  explicit StatsObserver(std::shared_ptr<Liveness> live) : done(std::move(live)) {}
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    done.Set(report);
  }
  Pending<Result<rtc::scoped_refptr<const webrtc::RTCStatsReport>>> done;
};

std::optional<CandidateInfo> candidateStats(const webrtc::RTCStatsReport& report,
                                            const std::string& id) {
  const webrtc::RTCStats* s = report.Get(id);
  if (s == nullptr) return std::nullopt;
  if (s->type() != std::string_view(webrtc::RTCLocalIceCandidateStats::kType) &&
      s->type() != std::string_view(webrtc::RTCRemoteIceCandidateStats::kType)) {
    return std::nullopt;
  }
  const auto& c = static_cast<const webrtc::RTCIceCandidateStats&>(*s);
  CandidateInfo info;
  info.type = c.candidate_type.ValueOrDefault(std::string());
  info.protocol = c.protocol.ValueOrDefault(std::string());
  info.address = c.address.is_defined() ? *c.address : c.ip.ValueOrDefault(std::string());
  info.port = c.port.ValueOrDefault(0);
  return info;
}

}  // namespace

std::string_view IceConnectionStateName(IceConnectionState state) {
  switch (state) {
    case IceConnectionState::New:
      return "new";
    case IceConnectionState::Checking:
      return "checking";
    case IceConnectionState::Connected:
      return "connected";
    case IceConnectionState::Completed:
      return "completed";
    case IceConnectionState::Failed:
      return "failed";
    case IceConnectionState::Disconnected:
      return "disconnected";
    case IceConnectionState::Closed:
      return "closed";
    case IceConnectionState::Unknown:
      break;
  }
  return "unknown";
}

std::string FormatValue(const CandidatePair& pair) {
  return common::Sprintf("%s %s %s:%d -> %s %s %s:%d", pair.local.type, pair.local.protocol,
                         pair.local.address, pair.local.port, pair.remote.type,
                         pair.remote.protocol, pair.remote.address, pair.remote.port);
}

// ---------------------------------------------------------------------------------------------
// DataChannel

struct DataChannel::Impl final : public webrtc::DataChannelObserver {
  Impl(std::shared_ptr<EventTask> events, std::shared_ptr<Liveness> live,
       rtc::scoped_refptr<webrtc::DataChannelInterface> channel,
       rtc::scoped_refptr<webrtc::SctpTransportInterface> sctp)
      : events_(std::move(events)),
        live_(std::move(live)),
        channel_(std::move(channel)),
        sctp_(std::move(sctp)),
        id_(channel_->id()),
        label_(channel_->label()) {}

  // Library side, on its signalling thread.
  void OnStateChange() override {
    rtc::scoped_refptr<webrtc::DataChannelInterface> ch = channelRef();
    if (!ch) return;
    auto state = ch->state();
    if (state == webrtc::DataChannelInterface::kOpen) {
      postOpen();
    } else if (state == webrtc::DataChannelInterface::kClosed) {
      webrtc::RTCError err = ch->error();
      postClosed(err.ok() ? std::nullopt : std::optional<Error>(rtcError("data channel", err)));
    }
  }
  void OnMessage(const webrtc::DataBuffer& buffer) override {
    std::string bytes(buffer.data.cdata<char>(), buffer.data.size());
    bool binary = buffer.binary;
    std::weak_ptr<Impl> self = weak_;
    events_->Post([self, binary, bytes = std::move(bytes)]() mutable {
      if (auto s = self.lock()) s->deliver(binary, std::move(bytes));
    });
  }

  void postOpen() {
    {
      std::lock_guard lock(mu_);
      if (openReported_) return;
      openReported_ = true;
    }
    std::weak_ptr<Impl> self = weak_;
    events_->Post([self] {
      if (auto s = self.lock()) {
        std::function<void()> fn;
        {
          std::lock_guard lock(s->mu_);
          fn = s->onOpen_;
        }
        if (fn) fn();
      }
    });
  }

  void postClosed(std::optional<Error> err) {
    {
      std::lock_guard lock(mu_);
      if (closedReported_) return;
      closedReported_ = true;
    }
    std::weak_ptr<Impl> self = weak_;
    events_->Post([self, err = std::move(err)] {
      auto s = self.lock();
      if (!s) return;
      std::function<void(const Error&)> onError;
      std::function<void()> onClosed;
      {
        std::lock_guard lock(s->mu_);
        onError = s->onError_;
        onClosed = s->onClosed_;
      }
      if (err && onError) onError(*err);
      if (onClosed) onClosed();
    });
  }

  // On the event task. Messages keep their order: while any wait for OnMessage, later ones queue
  // behind them.
  void deliver(bool binary, std::string bytes) {
    std::function<void(bool, std::string)> fn;
    {
      std::lock_guard lock(mu_);
      if (!onMessage_ || !pending_.empty()) {
        pending_.emplace_back(binary, std::move(bytes));
        return;
      }
      fn = onMessage_;
    }
    fn(binary, std::move(bytes));
  }

  void flush() {
    for (;;) {
      std::function<void(bool, std::string)> fn;
      std::pair<bool, std::string> msg;
      {
        std::lock_guard lock(mu_);
        if (!onMessage_ || pending_.empty()) return;
        fn = onMessage_;
        msg = std::move(pending_.front());
        pending_.pop_front();
      }
      fn(msg.first, std::move(msg.second));
    }
  }

  rtc::scoped_refptr<webrtc::DataChannelInterface> channelRef() const {
    std::lock_guard lock(mu_);
    return channel_;
  }

  // Called by the connection's Close while the library's threads still run: after this the
  // wrapper holds nothing of the library, whoever keeps it.
  // The callbacks go too: one that holds its own channel would otherwise keep it alive forever.
  void detach() {
    rtc::scoped_refptr<webrtc::DataChannelInterface> ch;
    std::function<void()> onOpen, onClosed;
    std::function<void(const Error&)> onError;
    std::function<void(bool, std::string)> onMessage;
    {
      std::lock_guard lock(mu_);
      ch = std::move(channel_);
      channel_ = nullptr;
      sctp_ = nullptr;
      onOpen = std::move(onOpen_);
      onClosed = std::move(onClosed_);
      onError = std::move(onError_);
      onMessage = std::move(onMessage_);
      onOpen_ = nullptr;
      onClosed_ = nullptr;
      onError_ = nullptr;
      onMessage_ = nullptr;
      pending_.clear();
    }
    if (ch) {
      ch->UnregisterObserver();
      ch->Close();
    }
  }

  const std::shared_ptr<EventTask> events_;
  const std::shared_ptr<Liveness> live_;
  std::weak_ptr<Impl> weak_;
  mutable std::mutex mu_;  // guards: channel_, sctp_, callbacks, pending_, the reported flags;
  // the library's signalling thread, the event task, the public methods' callers and teardown
  // meet here
  rtc::scoped_refptr<webrtc::DataChannelInterface> channel_;
  rtc::scoped_refptr<webrtc::SctpTransportInterface> sctp_;
  const int id_;
  const std::string label_;
  std::function<void()> onOpen_;
  std::function<void()> onClosed_;
  std::function<void(const Error&)> onError_;
  std::function<void(bool, std::string)> onMessage_;
  std::deque<std::pair<bool, std::string>> pending_;
  bool openReported_ = false;
  bool closedReported_ = false;
};

DataChannel::DataChannel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
DataChannel::~DataChannel() = default;

void DataChannel::OnOpen(std::function<void()> fn) {
  std::lock_guard lock(impl_->mu_);
  impl_->onOpen_ = std::move(fn);
}
void DataChannel::OnClosed(std::function<void()> fn) {
  std::lock_guard lock(impl_->mu_);
  impl_->onClosed_ = std::move(fn);
}
void DataChannel::OnError(std::function<void(const Error&)> fn) {
  std::lock_guard lock(impl_->mu_);
  impl_->onError_ = std::move(fn);
}
void DataChannel::OnMessage(std::function<void(bool binary, std::string bytes)> fn) {
  {
    std::lock_guard lock(impl_->mu_);
    impl_->onMessage_ = std::move(fn);
  }
  // The waiting messages are handed over on the event task, behind what is queued there already.
  std::weak_ptr<Impl> self = impl_;
  impl_->events_->Post([self] {
    if (auto s = self.lock()) s->flush();
  });
}

Status DataChannel::Send(std::string_view bytes, bool binary) {
  std::shared_lock live(impl_->live_->mu);
  if (impl_->live_->Closed()) return Fail(ErrChannelNotOpen);
  rtc::scoped_refptr<webrtc::DataChannelInterface> ch;
  rtc::scoped_refptr<webrtc::SctpTransportInterface> sctp;
  {
    std::lock_guard lock(impl_->mu_);
    ch = impl_->channel_;
    sctp = impl_->sctp_;
  }
  if (!ch || ch->state() != webrtc::DataChannelInterface::kOpen) return Fail(ErrChannelNotOpen);
  if (sctp) {
    absl::optional<double> max = sctp->Information().MaxMessageSize();
    if (max && *max > 0 && static_cast<double>(bytes.size()) > *max) {
      return Fail(
          common::Errorf("send %d bytes, at most %v: %w", bytes.size(), *max, ErrMessageTooLarge));
    }
  }
  if (ch->buffered_amount() + bytes.size() > webrtc::DataChannelInterface::MaxSendQueueSize()) {
    return Fail(ErrSendBufferFull);
  }
  webrtc::DataBuffer buffer(rtc::CopyOnWriteBuffer(bytes.data(), bytes.size()), binary);
  if (!ch->Send(buffer)) return Fail("data channel send failed");
  return {};
}

void DataChannel::Close() {
  std::shared_lock live(impl_->live_->mu);
  if (impl_->live_->Closed()) return;
  if (auto ch = impl_->channelRef()) ch->Close();
}

int DataChannel::Id() const { return impl_->id_; }
std::string DataChannel::Label() const { return impl_->label_; }
bool DataChannel::IsOpen() const {
  std::shared_lock live(impl_->live_->mu);
  if (impl_->live_->Closed()) return false;
  auto ch = impl_->channelRef();
  return ch && ch->state() == webrtc::DataChannelInterface::kOpen;
}
uint64_t DataChannel::BufferedAmount() const {
  std::shared_lock live(impl_->live_->mu);
  if (impl_->live_->Closed()) return 0;
  auto ch = impl_->channelRef();
  return ch ? ch->buffered_amount() : 0;
}
std::optional<uint64_t> DataChannel::MaxMessageSize() const {
  std::shared_lock live(impl_->live_->mu);
  if (impl_->live_->Closed()) return std::nullopt;
  rtc::scoped_refptr<webrtc::SctpTransportInterface> sctp;
  {
    std::lock_guard lock(impl_->mu_);
    sctp = impl_->sctp_;
  }
  if (!sctp) return std::nullopt;
  absl::optional<double> max = sctp->Information().MaxMessageSize();
  if (!max) return std::nullopt;
  return static_cast<uint64_t>(*max);
}

// ---------------------------------------------------------------------------------------------
// PeerConnection

struct PeerConnection::Impl final : public webrtc::PeerConnectionObserver {
  Impl(Config config, Callbacks callbacks)
      : config_(std::move(config)),
        callbacks_(std::move(callbacks)),
        events_(std::make_shared<EventTask>(config_.joiner ? config_.joiner : processJoiner())),
        live_(std::make_shared<Liveness>()) {}

  ~Impl() override { shutdown(); }

  Status start() {
    // One thread is both the network and the signalling thread. With two, the library's
    // connection, torn down after a failed DTLS handshake, checks a weak pointer made on the
    // network thread from the signalling thread and aborts the process; a data-channel-only
    // connection loses nothing by sharing the thread.
    network_ = rtc::Thread::CreateWithSocketServer();
    worker_ = rtc::Thread::Create();
    network_->SetName("webrtc-network", nullptr);
    worker_->SetName("webrtc-worker", nullptr);
    if (!network_->Start() || !worker_->Start()) return Fail("start webrtc threads");
    signaling_ = network_.get();

    // Data channels only: no media engine, no call, no audio device.
    webrtc::PeerConnectionFactoryDependencies deps;
    deps.network_thread = network_.get();
    deps.worker_thread = worker_.get();
    deps.signaling_thread = signaling_;
    deps.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
    deps.trials = std::make_unique<webrtc::FieldTrialBasedConfig>();
    factory_ = webrtc::CreateModularPeerConnectionFactory(std::move(deps));
    if (!factory_) return Fail("create peer connection factory");

    webrtc::PeerConnectionFactoryInterface::Options options;
    if (config_.loopbackOnly) {
      options.network_ignore_mask = rtc::ADAPTER_TYPE_ETHERNET | rtc::ADAPTER_TYPE_WIFI |
                                    rtc::ADAPTER_TYPE_CELLULAR | rtc::ADAPTER_TYPE_VPN |
                                    rtc::ADAPTER_TYPE_CELLULAR_2G | rtc::ADAPTER_TYPE_CELLULAR_3G |
                                    rtc::ADAPTER_TYPE_CELLULAR_4G | rtc::ADAPTER_TYPE_CELLULAR_5G;
    } else if (config_.allowLoopback) {
      options.network_ignore_mask = 0;
    }
    factory_->SetOptions(options);

    webrtc::PeerConnectionInterface::RTCConfiguration rtc;
    for (const IceServerConfig& s : config_.iceServers) {
      webrtc::PeerConnectionInterface::IceServer server;
      server.urls = s.urls;
      server.username = s.username;
      server.password = s.credential;
      rtc.servers.push_back(std::move(server));
    }
    webrtc::PeerConnectionDependencies pcDeps(this);
    auto pc = factory_->CreatePeerConnectionOrError(rtc, std::move(pcDeps));
    if (!pc.ok()) return Fail(rtcError("create peer connection", pc.error()));
    pc_ = pc.MoveValue();
    return {};
  }

  void shutdown() {
    if (!live_->Close()) return;
    // No callback starts from here on; one that runs now finishes first (unless we are it).
    events_->Stop();
    std::unique_lock noCalls(live_->mu);
    for (auto& c : live_->TakeChannels()) c->detach();
    if (pc_) pc_->Close();
    pc_ = nullptr;
    factory_ = nullptr;
    // Each thread's Stop drains and joins.
    signaling_ = nullptr;
    worker_.reset();
    network_.reset();
  }

  // PeerConnectionObserver, on the library's signalling thread: copy, queue, return.
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnRenegotiationNeeded() override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}

  void OnStandardizedIceConnectionChange(
      webrtc::PeerConnectionInterface::IceConnectionState s) override {
    IceConnectionState state = fromLibrary(s);
    events_->Post([this, state] {
      if (callbacks_.onIceConnectionState) callbacks_.onIceConnectionState(state);
    });
  }

  void OnIceSelectedCandidatePairChanged(const cricket::CandidatePairChangeEvent& event) override {
    CandidatePair pair{candidateInfo(event.selected_candidate_pair.local_candidate()),
                       candidateInfo(event.selected_candidate_pair.remote_candidate())};
    events_->Post([this, pair = std::move(pair)] {
      if (callbacks_.onSelectedPair) callbacks_.onSelectedPair(pair);
    });
  }

  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
    if (candidate == nullptr) return;
    IceCandidateInit init;
    if (!candidate->ToString(&init.candidate) || init.candidate.empty()) return;
    init.sdpMid = candidate->sdp_mid();
    init.sdpMLineIndex = candidate->sdp_mline_index();
    init.usernameFragment = candidate->candidate().username();
    events_->Post([this, init = std::move(init)] {
      if (callbacks_.onLocalCandidate) callbacks_.onLocalCandidate(init);
    });
  }

  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override {
    // Here, on the signalling thread, the observer goes on before the library can deliver a
    // message, and a channel that is already open reports it before any message.
    auto impl = std::make_shared<DataChannel::Impl>(events_, live_, channel,
                                                    pc_ ? pc_->GetSctpTransport() : nullptr);
    impl->weak_ = impl;
    if (!live_->Keep(impl)) return;
    auto wrapper = std::make_shared<DataChannel>(impl);
    events_->Post([this, wrapper] {
      if (callbacks_.onDataChannel) callbacks_.onDataChannel(wrapper);
    });
    if (channel->state() == webrtc::DataChannelInterface::kOpen) impl->postOpen();
    channel->RegisterObserver(impl.get());
  }

  const Config config_;
  const Callbacks callbacks_;
  const std::shared_ptr<EventTask> events_;
  const std::shared_ptr<Liveness> live_;
  std::unique_ptr<rtc::Thread> network_;
  std::unique_ptr<rtc::Thread> worker_;
  rtc::Thread* signaling_ = nullptr;  // the network thread
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;
};

void PeerConnection::Prepare() { initLibraryOnce(); }

Result<std::unique_ptr<PeerConnection>> PeerConnection::Create(Config config, Callbacks callbacks) {
  initLibraryOnce();
  auto impl = std::make_shared<Impl>(std::move(config), std::move(callbacks));
  if (auto st = impl->start(); !st) return Fail(st.error());
  return std::unique_ptr<PeerConnection>(new PeerConnection(std::move(impl)));
}

PeerConnection::PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

PeerConnection::~PeerConnection() { impl_->shutdown(); }

void PeerConnection::Close() { impl_->shutdown(); }

void PeerConnection::Post(std::function<void()> fn) { impl_->events_->Post(std::move(fn)); }

Status PeerConnection::SetRemoteDescription(const SessionDescription& desc) {
  std::shared_lock live(impl_->live_->mu);
  if (impl_->live_->Closed()) return Fail(ErrPeerClosed);
  absl::optional<webrtc::SdpType> type = webrtc::SdpTypeFromString(desc.type);
  if (!type) return Fail(common::Sprintf("set remote description: unknown type %q", desc.type));
  webrtc::SdpParseError parseError;
  std::unique_ptr<webrtc::SessionDescriptionInterface> parsed =
      webrtc::CreateSessionDescription(*type, desc.sdp, &parseError);
  if (!parsed) {
    return Fail(common::Sprintf("set remote description: parse %q: %s", parseError.line,
                                parseError.description));
  }
  auto observer = rtc::make_ref_counted<SetRemoteObserver>(impl_->live_);
  impl_->pc_->SetRemoteDescription(std::move(parsed), observer);
  return observer->done.Await(impl_->config_.operationTimeout);
}

Result<SessionDescription> PeerConnection::CreateAnswer() {
  std::shared_lock live(impl_->live_->mu);
  if (impl_->live_->Closed()) return Fail(ErrPeerClosed);
  auto observer = rtc::make_ref_counted<CreateObserver>(impl_->live_);
  impl_->pc_->CreateAnswer(observer.get(),
                           webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
  return observer->done.Await(impl_->config_.operationTimeout);
}

Status PeerConnection::SetLocalDescription(const SessionDescription& desc) {
  std::shared_lock live(impl_->live_->mu);
  if (impl_->live_->Closed()) return Fail(ErrPeerClosed);
  absl::optional<webrtc::SdpType> type = webrtc::SdpTypeFromString(desc.type);
  if (!type) return Fail(common::Sprintf("set local description: unknown type %q", desc.type));
  webrtc::SdpParseError parseError;
  std::unique_ptr<webrtc::SessionDescriptionInterface> parsed =
      webrtc::CreateSessionDescription(*type, desc.sdp, &parseError);
  if (!parsed) {
    return Fail(common::Sprintf("set local description: parse %q: %s", parseError.line,
                                parseError.description));
  }
  auto observer = rtc::make_ref_counted<SetLocalObserver>(impl_->live_);
  impl_->pc_->SetLocalDescription(std::move(parsed), observer);
  return observer->done.Await(impl_->config_.operationTimeout);
}

std::optional<SessionDescription> PeerConnection::LocalDescription() const {
  std::shared_lock live(impl_->live_->mu);
  if (impl_->live_->Closed()) return std::nullopt;
  std::optional<SessionDescription> out;
  // The description object belongs to the signalling thread; read it there.
  impl_->signaling_->BlockingCall([&] {
    const webrtc::SessionDescriptionInterface* d = impl_->pc_->local_description();
    if (d == nullptr) return;
    SessionDescription sd;
    sd.type = d->type();
    d->ToString(&sd.sdp);
    out = std::move(sd);
  });
  return out;
}

Status PeerConnection::AddIceCandidate(const IceCandidateInit& c) {
  std::shared_lock live(impl_->live_->mu);
  if (impl_->live_->Closed()) return Fail(ErrPeerClosed);
  if (c.candidate.empty()) return {};  // end of candidates: nothing to add
  if (!c.sdpMid && !c.sdpMLineIndex)
    return Fail("add ice candidate: neither sdpMid nor sdpMLineIndex");
  webrtc::SdpParseError parseError;
  std::unique_ptr<webrtc::IceCandidateInterface> candidate(webrtc::CreateIceCandidate(
      c.sdpMid.value_or(std::string()), c.sdpMLineIndex.value_or(0), c.candidate, &parseError));
  if (!candidate) {
    return Fail(common::Sprintf("add ice candidate: parse %q: %s", parseError.line,
                                parseError.description));
  }
  auto done = std::make_shared<Pending<Status>>(impl_->live_);
  impl_->pc_->AddIceCandidate(std::move(candidate), [done](webrtc::RTCError err) {
    if (err.ok()) {
      done->Set(Status{});
    } else {
      done->Set(Fail(rtcError("add ice candidate", err)));
    }
  });
  return done->Await(impl_->config_.operationTimeout);
}

Result<LinkStats> PeerConnection::GetStats() {
  std::shared_lock live(impl_->live_->mu);
  if (impl_->live_->Closed()) return Fail(ErrPeerClosed);
  auto observer = rtc::make_ref_counted<StatsObserver>(impl_->live_);
  impl_->pc_->GetStats(observer.get());
  auto report = observer->done.Await(impl_->config_.operationTimeout);
  if (!report) return Fail(report.error());
  const webrtc::RTCStatsReport& r = **report;

  LinkStats out;
  for (const webrtc::RTCTransportStats* t : r.GetStatsOfType<webrtc::RTCTransportStats>()) {
    out.bytesSent += t->bytes_sent.ValueOrDefault(0);
    out.bytesReceived += t->bytes_received.ValueOrDefault(0);
    if (out.selectedPair || !t->selected_candidate_pair_id.is_defined()) continue;
    const webrtc::RTCStats* p = r.Get(*t->selected_candidate_pair_id);
    if (p == nullptr || p->type() != std::string_view(webrtc::RTCIceCandidatePairStats::kType))
      continue;
    const auto& pair = static_cast<const webrtc::RTCIceCandidatePairStats&>(*p);
    auto local = pair.local_candidate_id.is_defined() ? candidateStats(r, *pair.local_candidate_id)
                                                      : std::nullopt;
    auto remote = pair.remote_candidate_id.is_defined()
                      ? candidateStats(r, *pair.remote_candidate_id)
                      : std::nullopt;
    if (local && remote) out.selectedPair = CandidatePair{*local, *remote};
    if (pair.current_round_trip_time.is_defined())
      out.currentRttSec = *pair.current_round_trip_time;
  }
  return out;
}

}  // namespace vesk::webRTC
