#include "kindrel/internal/kindrel/kindrel.hpp"

#include <set>

#include "common/format.hpp"
#include "kindrel/internal/kindrel/cloud_side.hpp"
#include "kindrel/logs/logger.hpp"

namespace kindrel::kindrel {
namespace {

namespace commands = client::cloud::commands;

State stateOf(const client::cloud::LinkState& link) {
  if (!link) return State::Ok;
  using namespace client::cloud;
  if (common::Is(*link, ErrConflict)) return State::Conflict;
  if (common::Is(*link, ErrAuthentication)) return State::Config;
  if (common::Is(*link, ErrUnauthorized)) return State::Unauthorized;
  if (common::Is(*link, ErrOutdated)) return State::Outdated;
  if (common::Is(*link, ErrTooManyRequests)) return State::RateLimited;
  if (common::Is(*link, ErrConnection)) return State::Connection;
  return State::Config;
}

// The first device of each serial, in scan order.
std::vector<commands::DeviceInfo> uniqueDevices(const std::vector<models::LockableDevice>& scan) {
  std::set<std::string> seen;
  std::vector<commands::DeviceInfo> devices;
  for (const auto& d : scan) {
    if (seen.insert(d.Serial).second) devices.push_back({d.Serial, d.Ip, d.Port, d.IsBusy});
  }
  return devices;
}

}  // namespace

StartHandler::StartHandler(std::shared_ptr<vesk::VeskRunner> runner,
                           std::shared_ptr<const service::sharing::SharingChecker> sharing,
                           std::shared_ptr<models::AvailableDevices> scan,
                           std::shared_ptr<models::BanChecker> banned)
    : runner_(std::move(runner)),
      sharing_(std::move(sharing)),
      scan_(std::move(scan)),
      banned_(std::move(banned)) {}

common::Status StartHandler::Handle(const common::Context& ctx, const commands::Start& start) {
  const std::string& serial = start.DeviceId;
  if (banned_->IsBanned(serial)) {
    return common::Fail(common::Errorf("start device(%v): %w", serial, ErrBanned));
  }
  if (scan_->IsStarted(serial)) {
    return common::Fail(
        common::Errorf("attempted to start the device that was started(%v)", serial));
  }
  vesk::StartArgs args;
  args.Restrictions.TxEnabled = true;
  if (start.IsSharing()) {
    if (auto st = sharing_->Check(ctx, *start.Token, start.Url); !st) {
      return common::Fail(common::Errorf("sharing: %w", st.error()));
    }
    args.Restrictions = {start.Options->Tx, true, std::nullopt};
    if (*start.Mode == "MULTIPLE") args.Restrictions.SharingMode = true;
  }
  bool found = false;
  for (const auto& d : scan_->GetLastDevices()) {
    if (d.Serial != serial) continue;
    args.DeviceInfo = {d.Serial, d.Ip, d.Port, d.IsBusy, false, false};
    found = true;
  }
  if (!found || serial.empty()) {
    return common::Fail(common::Errorf("could not find a device with serial number(%v)", serial));
  }
  args.Url = start.Url;
  args.IceServers = start.IceServers;
  // A ban that arrived during the sharing check (up to 3 s) must not be followed by a session.
  if (banned_->IsBanned(serial)) {
    return common::Fail(common::Errorf("start device(%v): %w", serial, ErrBanned));
  }
  return runner_->Run(ctx, args);
}

BanHandler::BanHandler(std::shared_ptr<models::DeviceBanner> banner,
                       std::shared_ptr<vesk::VeskStopper> stopper,
                       service::events::Broadcaster& notifier)
    : banner_(std::move(banner)), stopper_(std::move(stopper)), notifier_(notifier) {}

common::Status BanHandler::Handle(const common::Context&, const commands::DeviceBlocked& blocked) {
  const std::string& serial = blocked.Serial;
  if (serial.empty()) {
    return common::Fail(common::Errorf("%w: %v", ErrNoSerial, commands::kDeviceBlockedEvent));
  }
  if (banner_->Ban(serial)) {
    logs::Warnf("BanHandler: device(%v) banned by remote server", serial);
  } else {
    logs::Debugf("BanHandler: device(%v) is already banned", serial);
  }
  notifier_.NotifyBanned(serial);
  if (auto st = stopper_->Stop(serial); !st) {
    return common::Fail(common::Errorf("stop banned device(%v): %w", serial, st.error()));
  }
  return common::Ok();
}

Kindrel::Kindrel(std::shared_ptr<client::cloud::Communicator> client,
                 std::shared_ptr<models::AvailableDevices> scan,
                 std::shared_ptr<LocationFinder> finder, std::shared_ptr<StartHandler> start,
                 std::shared_ptr<BanHandler> ban, common::Duration checkEvery)
    : client_(std::move(client)),
      scan_(std::move(scan)),
      finder_(std::move(finder)),
      start_(std::move(start)),
      ban_(std::move(ban)),
      checkEvery_(checkEvery) {}

Kindrel::~Kindrel() {
  if (stop_) stop_();
  stateTask_ = {};
  commandTask_ = {};
  stopLoop();
  std::lock_guard lock(tasksMu_);
  dispatches_.clear();
}

void Kindrel::Start(const common::Context& parent) {
  auto [ctx, stop] = common::WithCancel(parent);
  stop_ = stop;
  client_->StartConnect(ctx);
  stateTask_ = std::jthread([this, ctx = ctx] { handleClientState(ctx); });
  commandTask_ = std::jthread([this, ctx = ctx] { handleReceivedCommands(ctx); });
}

State Kindrel::GetState() const {
  std::shared_lock lock(mu_);
  return state_;
}

void Kindrel::stopLoop() {
  common::CancelFunc stop;
  std::jthread loop;
  {
    std::unique_lock lock(mu_);
    stop = std::move(loopStop_);
    loop = std::move(loop_);
  }
  if (stop) stop();
}

void Kindrel::handleClientState(const common::Context& ctx) {
  for (;;) {
    auto link = client_->StateChannel().Recv(ctx);
    if (!link) break;
    State state = stateOf(*link);
    stopLoop();
    std::unique_lock lock(mu_);
    state_ = state;
    if (state == State::Ok) {
      auto [loopCtx, loopStop] = common::WithCancel(ctx);
      loopStop_ = loopStop;
      loop_ = std::jthread([this, loopCtx = loopCtx] { checkAvailableDevices(loopCtx); });
    }
  }
  stopLoop();
}

void Kindrel::checkAvailableDevices(const common::Context& ctx) {
  // One inbox for the ticks and the new locations; a tick that comes while one waits (a scan
  // is running) is dropped, as a ticker with one slot does.
  common::Chan<reportEvent> inbox(2);
  std::atomic<bool> tickPending{false};
  auto& locations = finder_->Locations();
  std::jthread ticker([&] {
    while (common::Sleep(ctx, checkEvery_)) {
      if (!tickPending.exchange(true)) (void)inbox.Send(ctx, tick{});
    }
  });
  std::jthread forwarder([&] {
    for (;;) {
      auto location = locations.Recv(ctx);
      if (!location || !inbox.Send(ctx, *location)) return;
    }
  });
  std::optional<models::Location> current;
  if (auto saved = finder_->GetLocation(ctx); saved.Valid()) current = saved;
  int sent = 0;
  for (;;) {
    auto event = inbox.Recv(ctx);
    if (!event) break;
    if (auto* location = std::get_if<models::Location>(&*event)) {
      current = *location;
      sent = 0;
      continue;
    }
    auto devices = uniqueDevices(scan_->Scan(ctx));
    tickPending = false;
    if (ctx.Done()) break;
    client_->WriteMessage(
        commands::DeviceList(std::move(devices), sent < kLocationReports ? current : std::nullopt));
    ++sent;
  }
}

void Kindrel::handleReceivedCommands(const common::Context& ctx) {
  for (;;) {
    auto message = client_->Received().Recv(ctx);
    if (!message) return;
    std::lock_guard lock(tasksMu_);
    dispatches_.remove_if([](const task& t) { return t.finished->load(); });
    auto finished = std::make_shared<std::atomic<bool>>(false);
    dispatches_.push_back(task{std::jthread([this, ctx, finished, message = std::move(*message)] {
                                 dispatch(ctx, message);
                                 *finished = true;
                               }),
                               finished});
  }
}

void Kindrel::dispatch(const common::Context& ctx, const commands::Incoming& message) {
  if (const auto* blocked = std::get_if<commands::DeviceBlocked>(&message)) {
    if (auto st = ban_->Handle(ctx, *blocked); !st) {
      logs::Errorf("Kindrel: handle %v command(%v)", blocked->Event(), st.error());
    }
    return;
  }
  const auto& start = std::get<commands::Start>(message);
  auto st = start_->Handle(ctx, start);
  if (st) return;
  if (common::Is(st.error(), ErrBanned)) {
    logs::Warnf("Kindrel: start of device(%v) rejected(%v)", start.DeviceId, st.error());
    client_->WriteMessage(commands::StartRejected(start.DeviceId));
    return;
  }
  logs::Errorf("Kindrel: handle %v command(%v)", start.Event(), st.error());
}

std::shared_ptr<Kindrel> newCloudKindrel(const config::Config& config,
                                         std::shared_ptr<models::Registry> registry,
                                         std::shared_ptr<LocationFinder> location,
                                         std::shared_ptr<vesk::Runner> runner,
                                         service::events::Broadcaster& broadcaster,
                                         const std::string& version, const std::string& build,
                                         const std::string& extraRoots) {
  CloudSide side = NewCloudSide(config, version, build, extraRoots);
  auto start = std::make_shared<StartHandler>(runner, side.checker, registry, registry);
  auto ban = std::make_shared<BanHandler>(registry, runner, broadcaster);
  return std::make_shared<Kindrel>(side.client, registry, std::move(location), std::move(start),
                                   std::move(ban));
}

}  // namespace kindrel::kindrel
