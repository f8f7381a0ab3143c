#include "vesk/internal/core/init.hpp"

#include <cstdlib>
#include <string_view>

#include "common/defer.hpp"
#include "common/format.hpp"
#include "common/signal.hpp"
#include "vesk/internal/client/connection/connection_engine.hpp"
#include "vesk/internal/flag/args.hpp"
#include "vesk/pkg/bcClient/client.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::core {
namespace {

// The engine as Core sees it. Stopping it closes the relay link too: the run is over then, and a
// write to a relay that stopped reading is freed only by the close.
class engineView final : public ConnectionEngine {
 public:
  engineView(client::connection::Engine& engine, bcClient::BroadcastClient& relay,
             device::outbox::Outbox& outbox)
      : engine_(engine), relay_(relay), conn_(engine.Connection()), outbox_(outbox) {}
  client::Connection& Connection() override { return *conn_; }
  device::outbox::Outbox& Outbox() override { return outbox_; }
  void ObservePong(int64_t unixMs) override { engine_.ObservePong(unixMs); }
  common::Context ShutdownChan() override { return engine_.ShutdownChan(); }
  common::Status Start(const common::Context& ctx) override { return engine_.Start(ctx); }
  common::Feed<client::State>& States() override { return engine_.States(); }
  void Stop() override {
    engine_.Stop();
    (void)relay_.Close();  // always succeeds
  }
  void SubscribeStats(bool on) override { engine_.SubscribeStats(on); }

 private:
  client::connection::Engine& engine_;
  bcClient::BroadcastClient& relay_;
  std::shared_ptr<client::Connection> conn_;
  device::outbox::Outbox& outbox_;
};

std::vector<webRTC::IceServer> iceServers(const std::vector<flag::IceServer>& servers) {
  std::vector<webRTC::IceServer> out;
  out.reserve(servers.size());
  for (const auto& s : servers) {
    out.push_back(webRTC::IceServer{s.host, s.port, s.username, s.password, s.type});
  }
  return out;
}

}  // namespace

void ReadEnvironment(AppOptions& options) {
  if (const char* level = std::getenv("VESK_LOG_LEVEL")) options.logLevel = level;
  const char* loopback = std::getenv("VESK_ICE_LOOPBACK");
  options.dialer.allowLoopback = loopback != nullptr && std::string_view(loopback) == "1";
}

App::App(AppOptions options, common::Writer& errorOut)
    : options_(std::move(options)), errorOut_(errorOut) {}

App::~App() {
  // Nothing may log into the buffer or its fan-out once they are gone.
  logs::Std().SetOutput(nullptr);
}

common::Status App::StartApp(const common::Context& parent) {
  logSetup_ = setupLogs(logs::Std(), buffer_, errorOut_, options_.logLevel);
  if (logSetup_.err) (void)errorOut_.Write(common::Sprintf("vesk: %v\n", *logSetup_.err));

  auto args = flag::NewArgs();
  if (!args) return common::Fail(common::Errorf("read args: %w", args.error()));
  const flag::FileArgs& file = args->file;

  // Declared in start-up order, so they unwind in the reverse: the relay client closes before
  // the signal context is released, last of all.
  common::SignalContext signals(parent);
  const common::Context& ctx = signals.Ctx();
  // Before every source of messages for the user, which the peer link and the session are.
  device::outbox::Outbox outbox;

  auto relay = bcClient::NewBroadCastClient(std::make_shared<bcClient::WebsocketDialerAdapter>(),
                                            file.connectionUrl, options_.relayTimings);
  common::Defer closeRelay([&relay] {
    if (auto closed = relay->Close(); !closed) {
      logs::Errorf("StartApp:close cloud client: %v", closed.error());
    }
  });

  webRTC::WaitDialer::Config dialerConfig = options_.dialer;
  dialerConfig.conn.outbox = &outbox;
  auto dialer = webRTC::NewWaitDialer(relay, iceServers(file.iceServers), dialerConfig);

  auto engine = client::connection::NewEngine(relay, dialer);
  if (!engine) return common::Fail(common::Errorf("new engine: %w", engine.error()));
  common::Defer stopEngine([e = engine->get()] { e->Stop(); });
  engineView view(**engine, *relay, outbox);

  auto core = newCore(view, buffer_, *logSetup_.levels, options_.builders, options_.timeouts,
                      *options_.clock);
  if (auto started = core->Start(ctx, file); !started) {
    if (!logSetup_.fromEnvironment) dumpLogs(buffer_, errorOut_);
    return started;
  }
  logs::Infof("StartApp:gracefully stopped");
  return {};
}

}  // namespace vesk::core
