#pragma once
// The body of the background service: switches logging, runs the update boot check, reads the
// credentials, builds the components in a fixed order and wires them, starts the cloud side,
// the local web server and the updater, then waits for a restart request or SIGINT/SIGTERM and
// shuts down: the root context is canceled first (so no new vesk can start), then every vesk is
// stopped and waited for, then the web server. A restart request ends the process with exit
// code 75, which asks the service host to start it again.
// Work fixes the order; each component is built by the Components that the command line hands
// it, through the interfaces below, so every component's own code wires itself in and tests put
// doubles in their place.
// Threads: Work runs on its caller's thread and starts the web server and the updater loop on
// tasks of its own, joined before it returns.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/writer.hpp"
#include "kindrel/internal/config/config.hpp"
#include "kindrel/internal/kindrel/state.hpp"
#include "kindrel/internal/kindrel/vesk/runner.hpp"
#include "kindrel/internal/scanner/registry.hpp"
#include "kindrel/internal/service/events/broadcaster.hpp"
#include "kindrel/internal/service/location/location.hpp"
#include "kindrel/internal/settings/settings.hpp"

namespace kindrel::kindrel {

inline constexpr int kRestartExitCode = 75;
inline constexpr int kDefaultWebPort = 5531;

// The session coordinator: the cloud side, started once the service runs.
class Coordinator : public StateReporter {
 public:
  virtual void Start(const common::Context& ctx) = 0;
};

using vesk::Sessions;

class Updater {
 public:
  virtual ~Updater() = default;
  // The updater loop; returns when ctx ends.
  virtual void Run(const common::Context& ctx) = 0;
};

class WebServer {
 public:
  virtual ~WebServer() = default;
  // Serves until Stop; an error when it cannot listen.
  virtual common::Status Start() = 0;
  virtual void Stop() = 0;
};

// What steps 5 to 7 build: the settings file, the device registry over it and the location
// service over it.
struct Local {
  std::shared_ptr<settings::Settings> settings;
  std::shared_ptr<scanner::Scanner> registry;
  std::shared_ptr<service::location::Service> location;
};

struct UpdaterArgs {
  std::string installDir;
  std::string version;
  std::string cloudUrl;           // empty without credentials
  std::string healthUrl;          // http://127.0.0.1:<web port>/api/version
  std::function<void()> restart;  // never blocks; a request while one is pending is dropped
  Sessions* sessions;
  models::AutoStore* autoStore;
};

struct WebArgs {
  int port;
  scanner::Scanner* devices;  // as AllDevices and Blocker
  StateReporter* reporter;
  service::location::Service* location;
  service::events::Broadcaster* subscriber;
  Updater* updater;  // nullptr without an updater
  std::chrono::system_clock::time_point started;
};

// The builders of the components, called by Work in its order. Each returns what Work keeps.
class Components {
 public:
  virtual ~Components() = default;
  virtual common::Result<std::string> InstallDir() = 0;
  // True when the update was rolled back.
  virtual common::Result<bool> Boot(const std::string& installDir, const std::string& version) = 0;
  virtual common::Result<config::Config> ReadConfig() = 0;
  // The settings file, the device registry and the location service.
  virtual Local BuildLocal() = 0;
  // The vesk launcher and the runner over the registry.
  virtual std::shared_ptr<Sessions> BuildRunner(const Local& local) = 0;
  // The cloud side over the credentials and the runner BuildRunner made (newCloudKindrel);
  // nothing is started.
  virtual std::shared_ptr<Coordinator> BuildCloud(const config::Config& config, const Local& local,
                                                  service::events::Broadcaster& broadcaster) = 0;
  // nullptr: no updater loop runs.
  virtual std::shared_ptr<Updater> BuildUpdater(const UpdaterArgs& args) = 0;
  virtual std::shared_ptr<WebServer> BuildWeb(const WebArgs& args) = 0;
};

// Ends the process at once with code: output flushed, no static destructors run (tasks of the
// components may still be alive).
[[noreturn]] void ExitProcess(int code);

struct WorkOptions {
  bool logs = false;
  int webPort = kDefaultWebPort;
  std::string logLevel = "INFO";
  std::string version;
  std::string build;
  common::Writer* errorOut = nullptr;  // the credentials line; nullptr: standard error
  std::function<void(int code)> exit = ExitProcess;
  // Called once start-up is done and Work waits (tests send their signal then).
  std::function<void()> waiting;
};

void Work(const WorkOptions& options, Components& components);

}  // namespace kindrel::kindrel
