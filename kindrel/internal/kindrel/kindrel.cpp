/*
 * Carries out what the cloud asks of the devices and keeps it told which ones are there. Received
 * messages are sorted at once: a ban joins a queue that one task works off in batches, a start
 * gets a task of its own that checks bans, running sessions and sharing before it launches vesk.
 * Another task follows the link's state and, while the link is up, runs a loop that scans and
 * sends device lists. The mutex mu_ guards the state, the waiting bans and the count of starts,
 * and destruction waits until that count is zero.
 */
#include "kindrel/internal/kindrel/kindrel.hpp"

#include <set>
#include <system_error>
#include <utility>

#include "common/defer.hpp"
#include "common/format.hpp"
#include "kindrel/internal/kindrel/cloud_side.hpp"
#include "kindrel/internal/kindrel/vesk/launcher.hpp"
#include "kindrel/logs/logger.hpp"

namespace kindrel::kindrel {
namespace {

namespace commands = client::cloud::commands;

// An empty link value means connected. The tests run in order and the first match decides, so the
// order matters for an error that wraps several of these.
State stateOf(const client::cloud::LinkState& link) {
  if (!link) return State::Ok;
  using namespace client::cloud;
  if (common::Is(*link, ErrConflict)) return State::Conflict;
  if (common::Is(*link, ErrAuthentication)) return State::Config;
  if (common::Is(*link, ErrUnauthorized)) return State::Unauthorized;
  if (common::Is(*link, ErrOutdated)) return State::Outdated;
  if (common::Is(*link, ErrTooManyRequests)) return State::RateLimited;
  if (common::Is(*link, ErrConnection)) return State::Connection;
  // An error that matches none of the tests shows as Config, like a failed authentication.
  return State::Config;
}

// The first device of each serial, in scan order.
std::vector<commands::DeviceInfo> uniqueDevices(const std::vector<models::LockableDevice>& scan) {
  std::set<std::string> seen;
  std::vector<commands::DeviceInfo> devices;
  for (const auto& d : scan) {
    // insert() reports false for a serial already seen: a scan of A, B, A gives A, B, with the
    // address and busy mark of the first A.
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

// A failed status means that no session was launched here and that the caller reports the end
// itself, so the returns before Launch leave ended uncalled. Calling it there too would count one
// start down twice.
common::Status StartHandler::Handle(const common::Context& ctx, const commands::Start& start,
                                    vesk::EndFunc ended) {
  const std::string& serial = start.DeviceId;
  // Comes before the sharing check, so a banned device costs no wait. ErrBanned is wrapped with %w
  // because startEnded looks for it to answer the cloud with a rejection.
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
    // Token, Options and Mode are dereferenced in this branch, which relies on IsSharing() being
    // true only when they are set.
    if (auto st = sharing_->Check(ctx, *start.Token, start.Url); !st) {
      return common::Fail(common::Errorf("sharing: %w", st.error()));
    }
    // Replaces the restrictions as a whole, so the TxEnabled set above does not survive: a shared
    // session transmits only if its options say so.
    args.Restrictions = {start.Options->Tx, true, std::nullopt};
    if (*start.Mode == "MULTIPLE") args.Restrictions.SharingMode = true;
  }
  bool found = false;
  // The command names just the serial; the address and port come from the last scan, so a device
  // that scan did not list cannot be started.
  for (const auto& d : scan_->GetLastDevices()) {
    if (d.Serial != serial) continue;
    args.DeviceInfo = {d.Serial, d.Ip, d.Port, d.IsBusy, false, false};
    found = true;
  }
  // An empty serial is refused even if the scan listed a device without one.
  if (!found || serial.empty()) {
    return common::Fail(common::Errorf("could not find a device with serial number(%v)", serial));
  }
  args.Url = start.Url;
  args.IceServers = start.IceServers;
  // A ban that arrived during the sharing check (up to 3 s) must not be followed by a session.
  if (banned_->IsBanned(serial)) {
    return common::Fail(common::Errorf("start device(%v): %w", serial, ErrBanned));
  }
  return runner_->Launch(ctx, args, std::move(ended));
}

BanHandler::BanHandler(std::shared_ptr<models::DeviceBanner> banner,
                       std::shared_ptr<vesk::VeskStopper> stopper,
                       service::events::Broadcaster& notifier)
    : banner_(std::move(banner)), stopper_(std::move(stopper)), notifier_(notifier) {}

common::Status BanHandler::Handle(const common::Context& ctx,
                                  const commands::DeviceBlocked& blocked) {
  // One serial yields at most one failure, either a missing serial or a failed stop, so the front
  // is the whole result.
  auto failures = HandleAll(ctx, {blocked.Serial});
  if (!failures.empty()) return common::Fail(failures.front());
  return common::Ok();
}

// A failure does not end the batch: the remaining serials are still banned, announced and stopped,
// and the failures are returned together. The context is not used, so cancelling it does not cut a
// batch short.
std::vector<common::Error> BanHandler::HandleAll(const common::Context&,
                                                 const std::vector<std::string>& serials) {
  std::vector<common::Error> failures;
  std::vector<std::string> named;
  for (const std::string& serial : serials) {
    if (serial.empty()) {
      failures.push_back(common::Errorf("%w: %v", ErrNoSerial, commands::kDeviceBlockedEvent));
    } else {
      named.push_back(serial);
    }
  }
  // The whole batch is banned before the first stop, so a start for a later serial is already
  // refused while an earlier session is being stopped.
  std::vector<std::string> fresh = banner_->BanAll(named);
  std::set<std::string> isFresh(fresh.begin(), fresh.end());
  for (const std::string& serial : named) {
    // Erasing makes a serial fresh once per batch: for A, A with A newly banned, the first erase
    // returns 1 and warns, the second returns 0 and logs at debug level.
    if (isFresh.erase(serial) > 0) {
      logs::Warnf("BanHandler: device(%v) banned by remote server", serial);
    } else {
      logs::Debugf("BanHandler: device(%v) is already banned", serial);
    }
    // Done for a device already banned too, and ahead of the stop, so a stop that fails does not
    // hold the event back.
    notifier_.NotifyBanned(serial);
    if (auto st = stopper_->Stop(serial); !st) {
      failures.push_back(common::Errorf("stop banned device(%v): %w", serial, st.error()));
    }
  }
  return failures;
}

Kindrel::Kindrel(std::shared_ptr<client::cloud::Communicator> client,
                 std::shared_ptr<models::AvailableDevices> scan,
                 std::shared_ptr<LocationFinder> finder, std::shared_ptr<StartHandler> start,
                 std::shared_ptr<BanHandler> ban, common::Duration checkEvery, common::Clock& clock)
    : client_(std::move(client)),
      scan_(std::move(scan)),
      finder_(std::move(finder)),
      start_(std::move(start)),
      ban_(std::move(ban)),
      checkEvery_(checkEvery),
      clock_(clock) {}

Kindrel::~Kindrel() {
  // The sorting ends first: it waits for a sort that runs, after which no start task is made.
  sorting_.Release();
  // Empty if Start was never called.
  if (stop_) stop_();
  // Assigning an empty jthread joins the old one. This task must be gone before stopLoop(), since
  // it sets loop_ and loopStop_ without a lock.
  stateTask_ = {};
  banTask_ = {};
  stopLoop();
  std::list<task> dispatches;
  {
    // The entries are moved out under the lock and joined outside it: a start task takes mu_ to
    // mark itself finished, so joining while holding mu_ would deadlock.
    std::lock_guard lock(mu_);
    dispatches.swap(dispatches_);
  }
  dispatches.clear();  // joins them: a start task ends its start itself when it takes mu_
  std::unique_lock lock(mu_);
  // A start's task returns once vesk is launched, but the session's end callback still uses this
  // object. The wait lasts until the last one has reported.
  startEnd_.wait(lock, [&] { return starts_ == 0; });
}

// The order is fixed: first the tasks that consume, then the listening, then what is already
// queued, and the connection last, so nothing arrives before there is someone to take it.
void Kindrel::Start(const common::Context& parent) {
  auto [ctx, stop] = common::WithCancel(parent);
  ctx_ = ctx;
  stop_ = stop;
  try {
    banTask_ = std::jthread([this, ctx = ctx] { handleBans(ctx); });
    stateTask_ = std::jthread([this, ctx = ctx] { handleClientState(ctx); });
  } catch (const std::system_error& e) {
    // Without its tasks the coordinator would take commands it never carries out: the link
    // stays down and the local API shows it.
    logs::Errorf("Kindrel: start the cloud tasks: %v", e.what());
    // Also ends the ban task if it was the second thread that could not be made.
    stop();
    return;
  }
  sorting_ = client_->Received().OnSend([this] { sortReceived(); });
  sortReceived();  // what came before the listening
  client_->StartConnect(ctx);
}

State Kindrel::GetState() const {
  std::lock_guard lock(mu_);
  return state_;
}

// Cancels before joining, as the loop ends only on its context. The exchange makes a repeated call
// harmless. No lock is needed: the state task calls this, and the destructor does so after joining
// that task.
void Kindrel::stopLoop() {
  if (auto stop = std::exchange(loopStop_, nullptr)) stop();
  loop_ = {};
}

// Each link change ends the running report loop, and Ok starts a fresh one. So after a reconnect
// the beat and the count of location reports begin anew, and two loops never run side by side.
void Kindrel::handleClientState(const common::Context& ctx) {
  for (;;) {
    auto link = client_->StateChannel().Recv(ctx);
    if (!link) break;
    State state = stateOf(*link);
    stopLoop();
    {
      std::lock_guard lock(mu_);
      state_ = state;
    }
    if (state == State::Ok) {
      auto [loopCtx, loopStop] = common::WithCancel(ctx);
      loopStop_ = loopStop;
      try {
        loop_ = std::jthread([this, loopCtx = loopCtx] { checkAvailableDevices(loopCtx); });
      } catch (const std::system_error& e) {
        logs::Errorf("Kindrel: start the device report: %v", e.what());
      }
    }
    // Comes after the state is stored and mu_ is released, so a listener can call GetState() and
    // sees the new value.
    changeWatch_.Notify();
  }
  stopLoop();
}

void Kindrel::checkAvailableDevices(const common::Context& ctx) {
  // The beat is a grid of checkEvery from the start; a tick that falls due while a scan runs is
  // dropped. The loop waits for the next tick or a new location, whichever comes first, so
  // neither the beat nor the locations need a task of their own.
  common::Clock& clock = clock_;
  auto& locations = finder_->Locations();
  std::optional<models::Location> current;
  if (auto saved = finder_->GetLocation(ctx); saved.Valid()) current = saved;
  int sent = 0;
  common::TimePoint nextTick = clock.Now() + checkEvery_;
  for (;;) {
    auto [untilTick, endWait] = common::WithTimeout(ctx, nextTick - clock.Now(), clock);
    // A closed location queue leaves the beat alone.
    if (locations.Closed()) {
      untilTick.Wait();
    } else if (auto location = locations.Recv(untilTick)) {
      endWait();
      // A new location sends nothing by itself: it resets the count, so the next kLocationReports
      // lists carry it, and leaves nextTick as it was.
      current = *location;
      sent = 0;
      continue;
    }
    endWait();
    if (ctx.Done()) break;
    // The wait can also end because the location queue was closed; the next round then waits for
    // the tick alone.
    if (!untilTick.Done()) continue;
    auto devices = uniqueDevices(scan_->Scan(ctx));
    // Skips to the first grid point after now. With a period of 10 s, a tick due at 10 and a scan
    // that ends at 34, nextTick goes 20, 30, 40, and the ticks at 20 and 30 are dropped.
    for (common::TimePoint now = clock.Now(); nextTick <= now;) nextTick += checkEvery_;
    if (ctx.Done()) break;
    client_->WriteMessage(
        commands::DeviceList(std::move(devices), sent < kLocationReports ? current : std::nullopt));
    ++sent;
  }
}

// Empties the queue in order without carrying anything out itself. A ban is thus marked as waiting
// before a start that came after it gets its task.
void Kindrel::sortReceived() {
  while (auto message = client_->Received().TryRecv()) {
    if (auto* blocked = std::get_if<commands::DeviceBlocked>(&*message)) {
      queueBan(blocked->Serial);
    } else {
      // Takes whatever is not a ban for a start; a further command type needs its own branch,
      // since std::get throws on a mismatch.
      startTask(ctx_, std::get<commands::Start>(std::move(*message)));
    }
  }
}

void Kindrel::queueBan(const std::string& serial) {
  {
    // Sending and inserting share one lock. Otherwise the ban task could finish the ban and look
    // for its entry before it is there, and erase an end iterator.
    std::lock_guard lock(mu_);
    if (!bans_.TrySend(serial)) {
      logs::Warnf("Kindrel: %d bans waiting, ban of device(%v) dropped", bans_.Len(), serial);
      return;
    }
    waitingBans_.insert(serial);
  }
  changeWatch_.Notify();
}

size_t Kindrel::WaitingBans() {
  std::lock_guard lock(mu_);
  return waitingBans_.size();
}

common::WakeListener::Listening Kindrel::OnChange(std::function<void()> fn) {
  return changeWatch_.Listen(std::move(fn));
}

bool Kindrel::banWaiting(const std::string& serial) {
  std::lock_guard lock(mu_);
  return waitingBans_.contains(serial);
}

void Kindrel::handleBans(const common::Context& ctx) {
  for (;;) {
    auto first = bans_.Recv(ctx);
    if (!first) return;
    std::vector<std::string> batch{std::move(*first)};
    while (auto next = bans_.TryRecv()) batch.push_back(std::move(*next));
    for (const auto& err : ban_->HandleAll(ctx, batch)) {
      logs::Errorf("Kindrel: handle %v command(%v)", commands::kDeviceBlockedEvent, err);
    }
    {
      std::lock_guard lock(mu_);
      // Comes after HandleAll, so a serial still counts as waiting until it has been through the
      // ban list. Erasing by iterator removes one entry: a serial queued again meanwhile stays
      // waiting.
      for (const auto& serial : batch) waitingBans_.erase(waitingBans_.find(serial));
    }
    changeWatch_.Notify();
  }
}

void Kindrel::startTask(const common::Context& ctx, commands::Start start) {
  std::lock_guard lock(mu_);
  // A finished task has taken mu_ for the last time: joining it here waits for its return.
  dispatches_.remove_if([](const task& t) { return t.finished; });
  // starts_ counts from the task's creation to the session's end, so running sessions take up
  // places too. A start dropped here is logged and the cloud gets no answer.
  if (starts_ >= kMaxStarts) {
    logs::Warnf("Kindrel: %d starts running, start of device(%v) dropped", starts_, start.DeviceId);
    return;
  }
  // Copied because start is moved into the task, and the catch below still needs the serial.
  std::string serial = start.DeviceId;
  // The list keeps its entries in place, so the task marks its own entry; it takes mu_ for
  // that only after this returns.
  task& t = dispatches_.emplace_back();
  try {
    t.thread = std::jthread([this, ctx, &t, start = std::move(start)] {
      handleStart(ctx, start);
      std::lock_guard ended(mu_);
      t.finished = true;
    });
    // mu_ is still held, so even a start that fails at once cannot count down before this counts
    // up.
    ++starts_;
  } catch (const std::system_error& e) {
    // The last entry is this call's own, as mu_ has been held since it was added.
    dispatches_.pop_back();
    logs::Errorf("Kindrel: start of device(%v) dropped: no task(%v)", serial, e.what());
  }
}

void Kindrel::handleStart(const common::Context& ctx, const commands::Start& start) {
  // A ban that came before this start but is still being carried out counts already.
  auto st =
      banWaiting(start.DeviceId)
          ? common::Fail(common::Errorf("start device(%v): %w", start.DeviceId, ErrBanned))
          : start_->Handle(ctx, start,
                           [this, serial = start.DeviceId, event = std::string(start.Event())](
                               common::Status end) { startEnded(serial, event, end); });
  // Each counted start must reach startEnded exactly once: here on a failure, otherwise through
  // the callback when the session ends.
  if (!st) startEnded(start.DeviceId, start.Event(), st);
}

void Kindrel::startEnded(const std::string& serial, std::string_view event,
                         const common::Status& st) {
  // Declared first so that it runs last, on each return path. Once the count is zero the
  // destructor may go on, so no member may be used for this start after it except to wake that
  // wait.
  common::Defer counted([&] {
    {
      std::lock_guard lock(mu_);
      --starts_;
    }
    startEnd_.notify_all();
  });
  if (st) return;
  if (common::Is(st.error(), ErrBanned)) {
    logs::Warnf("Kindrel: start of device(%v) rejected(%v)", serial, st.error());
    // Only a banned device is answered with a rejection; other failures are just logged.
    client_->WriteMessage(commands::StartRejected(serial));
    return;
  }
  // A session that ended with vesk's own error code was told of by vesk on the log output (a
  // user who left ends that way too): here it is the end of the run, not a second error.
  if (const auto* end = common::As<vesk::ExitStatus>(st.error());
      end && end->code == vesk::kVeskSessionError) {
    logs::Infof("Kindrel: handle %v command(%v)", event, st.error());
    return;
  }
  logs::Errorf("Kindrel: handle %v command(%v)", event, st.error());
}

// The one registry serves as scan, ban list and ban check, and the one runner both launches and
// stops. That sharing lets a start see a ban and a ban find the session. The result is idle until
// its Start is called.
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
