#pragma once
// The session coordinator: turns the cloud link's states into the service's cloud state, runs
// the device report (a scan and a "device-list" every checkEvery, 1 s) while the link is up, and
// carries out the cloud's commands: "start-connection" launches one vesk after the ban, busy and
// sharing checks, "device-blocked" bans the device and stops its vesk.
// Threads: the state task, the command task, one device report loop per connected period and
// one task per received command (a start keeps its task for the life of its vesk), all owned by
// the Kindrel and joined when it is destroyed. Public methods are thread-safe.

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <variant>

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

inline const common::Error ErrBanned{"device is banned by remote server"};
inline const common::Error ErrNoSerial{"command without device serial"};

using models::LocationFinder;

class StartHandler {
 public:
  StartHandler(std::shared_ptr<vesk::VeskRunner> runner,
               std::shared_ptr<const service::sharing::SharingChecker> sharing,
               std::shared_ptr<models::AvailableDevices> scan,
               std::shared_ptr<models::BanChecker> banned);
  // Blocks for the life of the launched vesk.
  [[nodiscard]] common::Status Handle(const common::Context& ctx,
                                      const client::cloud::commands::Start& start);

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
  [[nodiscard]] common::Status Handle(const common::Context& ctx,
                                      const client::cloud::commands::DeviceBlocked& blocked);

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
          common::Duration checkEvery = kCheckEvery);
  // Cancels and joins every task.
  ~Kindrel() override;
  Kindrel(const Kindrel&) = delete;
  Kindrel& operator=(const Kindrel&) = delete;

  // Starts the cloud link, then the state and command tasks; once only.
  void Start(const common::Context& ctx) override;
  State GetState() const override;
  models::AvailableDevices& Scanner() { return *scan_; }
  client::cloud::Communicator& Client() { return *client_; }

 private:
  struct tick {};
  using reportEvent = std::variant<tick, models::Location>;
  struct task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  void handleClientState(const common::Context& ctx);
  void checkAvailableDevices(const common::Context& ctx);
  void handleReceivedCommands(const common::Context& ctx);
  void dispatch(const common::Context& ctx, const client::cloud::commands::Incoming& message);
  void stopLoop();

  std::shared_ptr<client::cloud::Communicator> client_;
  std::shared_ptr<models::AvailableDevices> scan_;
  std::shared_ptr<LocationFinder> finder_;
  std::shared_ptr<StartHandler> start_;
  std::shared_ptr<BanHandler> ban_;
  const common::Duration checkEvery_;
  mutable std::shared_mutex mu_;  // guards: state_, loop_, loopStop_
  State state_ = State::Connecting;
  common::CancelFunc loopStop_;
  std::jthread loop_;
  std::mutex tasksMu_;  // guards: dispatches_
  std::list<task> dispatches_;
  common::CancelFunc stop_;
  std::jthread stateTask_;
  std::jthread commandTask_;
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
