#pragma once
// The session coordinator: turns the cloud link's states into the service's cloud state, runs
// the device report (a scan and a "device-list" every checkEvery, 1 s) while the link is up, and
// carries out the cloud's commands: "start-connection" launches one vesk after the ban, busy and
// sharing checks, "device-blocked" bans the device and stops its vesk.
// What arrives is sorted once, on the task that queued it (the link's read loop), without
// waiting, so the link's small queue never fills behind a slow command: bans go in order to the
// one ban task, which takes every ban waiting as one batch (a burst rewrites settings.json once),
// and each start gets a task of its own for its checks and its launch, at most kMaxStarts starts
// at once (a start counts until its vesk has ended; a running vesk holds no task here). A start of
// a serial whose ban still waits is refused as banned. What cannot be taken (too many waiting, no
// task to be had) is dropped with a WARN or an ERROR, never silently and never by ending the
// process. Threads: the state task, the ban task, one device report loop per connected period (it
// waits for its beat and the new locations itself, on the injected clock) and the start tasks until
// they have launched, all owned by the Kindrel and joined when it is destroyed, which also waits
// for the end of every vesk it started. Public methods are thread-safe.

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "common/chan.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "kindrel/internal/client/cloud/client.hpp"
#include "kindrel/internal/config/config.hpp"
#include "kindrel/internal/kindrel/state.hpp"
#include "kindrel/internal/kindrel/vesk/runner.hpp"
#include "kindrel/internal/kindrel/work.hpp"
#include "kindrel/internal/models/devices.hpp"
#include "kindrel/internal/models/location.hpp"
#include "kindrel/internal/service/events/broadcaster.hpp"
#include "kindrel/internal/service/sharing/checker.hpp"

namespace kindrel::kindrel {

inline constexpr auto kCheckEvery = std::chrono::seconds(1);
// Reports after a connect or a new location that carry the location.
inline constexpr int kLocationReports = 5;

// Starts that may run at once: one per radio, with room to spare.
inline constexpr size_t kMaxStarts = 32;
// Bans received and not yet carried out; far more than a cloud sends in one burst.
inline constexpr size_t kMaxWaitingBans = 8192;

inline const common::Error ErrBanned{"device is banned by remote server"};
inline const common::Error ErrNoSerial{"command without device serial"};

using models::LocationFinder;

class StartHandler {
 public:
  StartHandler(std::shared_ptr<vesk::VeskRunner> runner,
               std::shared_ptr<const service::sharing::SharingChecker> sharing,
               std::shared_ptr<models::AvailableDevices> scan,
               std::shared_ptr<models::BanChecker> banned);
  // The checks, then the launch: a refusal or a failed launch is returned, else ended is called
  // once with the end of the vesk (as VeskRunner::Launch).
  common::Status Handle(const common::Context& ctx, const client::cloud::commands::Start& start,
                        vesk::EndFunc ended);

 private:
  std::shared_ptr<vesk::VeskRunner> runner_;
  std::shared_ptr<const service::sharing::SharingChecker> sharing_;
  std::shared_ptr<models::AvailableDevices> scan_;
  std::shared_ptr<models::BanChecker> banned_;
};

class BanHandler {
 public:
  BanHandler(std::shared_ptr<models::DeviceBanner> banner,
             std::shared_ptr<vesk::VeskStopper> stopper, service::events::Broadcaster& notifier);
  common::Status Handle(const common::Context& ctx,
                        const client::cloud::commands::DeviceBlocked& blocked);
  // Bans a batch with one save, then tells local listeners and stops the vesk of each serial;
  // the failures, one per serial that had one.
  std::vector<common::Error> HandleAll(const common::Context& ctx,
                                       const std::vector<std::string>& serials);

 private:
  std::shared_ptr<models::DeviceBanner> banner_;
  std::shared_ptr<vesk::VeskStopper> stopper_;
  service::events::Broadcaster& notifier_;
};

class Kindrel final : public Coordinator {
 public:
  Kindrel(std::shared_ptr<client::cloud::Communicator> client,
          std::shared_ptr<models::AvailableDevices> scan, std::shared_ptr<LocationFinder> finder,
          std::shared_ptr<StartHandler> start, std::shared_ptr<BanHandler> ban,
          common::Duration checkEvery = kCheckEvery, common::Clock& clock = common::SystemClock());
  // Cancels and joins every task.
  ~Kindrel() override;
  Kindrel(const Kindrel&) = delete;
  Kindrel& operator=(const Kindrel&) = delete;

  // Starts the state and ban tasks, then the cloud link; once only.
  void Start(const common::Context& ctx) override;
  State GetState() const override;
  models::AvailableDevices& Scanner() { return *scan_; }
  // Bans received and not yet carried out (those being carried out included).
  size_t WaitingBans();
  // Calls fn after every change of the state or of the waiting bans, on the task that made it,
  // while the listening lives; one listener at a time. fn must not call the coordinator or wait.
  [[nodiscard]] common::WakeListener::Listening OnChange(std::function<void()> fn);
  client::cloud::Communicator& Client() { return *client_; }

 private:
  struct task {
    bool finished = false;  // under mu_
    std::jthread thread;    // after finished, which its task sets at its end
  };

  void handleClientState(const common::Context& ctx);
  void checkAvailableDevices(const common::Context& ctx);
  // Takes every command waiting in the link's queue and hands it on without waiting.
  void sortReceived();
  void queueBan(const std::string& serial);
  void handleBans(const common::Context& ctx);
  bool banWaiting(const std::string& serial);
  void startTask(const common::Context& ctx, client::cloud::commands::Start start);
  void handleStart(const common::Context& ctx, const client::cloud::commands::Start& start);
  // The end of a start: refused, failed to launch, or its vesk ended. Takes mu_.
  void startEnded(const std::string& serial, std::string_view event, const common::Status& st);
  // On the state task, or once it has ended.
  void stopLoop();

  std::shared_ptr<client::cloud::Communicator> client_;
  std::shared_ptr<models::AvailableDevices> scan_;
  std::shared_ptr<LocationFinder> finder_;
  std::shared_ptr<StartHandler> start_;
  std::shared_ptr<BanHandler> ban_;
  const common::Duration checkEvery_;
  common::Clock& clock_;
  mutable std::mutex mu_;  // guards: state_, waitingBans_, dispatches_, starts_, each task's
                           // finished; the state task, the sorting, the ban task, the start
                           // tasks, the ends of the vesk, the destructor and the readers of what
                           // the coordinator shows meet there, each for steps that never wait
  std::condition_variable startEnd_;
  State state_ = State::Connecting;
  std::multiset<std::string> waitingBans_;  // queued or being carried out
  common::CancelFunc loopStop_;             // owned by the state task
  std::jthread loop_;                       // owned by the state task
  std::list<task> dispatches_;
  size_t starts_ = 0;  // from the dispatch until its vesk has ended
  common::Chan<std::string> bans_{kMaxWaitingBans};
  common::WakeListener changeWatch_;
  common::Context ctx_;  // set by Start before the sorting begins
  common::CancelFunc stop_;
  common::WakeListener::Listening sorting_;
  std::jthread stateTask_;
  std::jthread banTask_;
};

// The cloud side over the credentials: the sharing checker (3 s HTTP time-out), the handlers,
// the signed cloud link (10 s beat, 5 s ping) and the coordinator. Nothing is started.
// extraRoots: PEM trusted besides the system's store.
std::shared_ptr<Kindrel> newCloudKindrel(const config::Config& config,
                                         std::shared_ptr<models::Registry> registry,
                                         std::shared_ptr<LocationFinder> location,
                                         std::shared_ptr<vesk::Runner> runner,
                                         service::events::Broadcaster& broadcaster,
                                         const std::string& version, const std::string& build,
                                         const std::string& extraRoots = "");

}  // namespace kindrel::kindrel
