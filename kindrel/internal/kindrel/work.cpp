/*
 * Runs the service from start-up to shutdown on the caller's thread. The components are built one
 * after another, later ones fed with earlier ones, partly through raw pointers whose owners are
 * locals of Work. Work then blocks until a value arrives in the one-slot restart channel or a
 * signal ends the wait. Both ways lead through the same shutdown and differ only in the last step,
 * where a restart calls the exit hook.
 */
#include "kindrel/internal/kindrel/work.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/chan.hpp"
#include "common/format.hpp"
#include "common/planner_lock.hpp"
#include "common/signal.hpp"
#include "kindrel/logs/logger.hpp"

namespace kindrel::kindrel {
namespace {

struct restartRequest {};

std::string signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return common::Sprintf("signal %d", sig);
  }
}

}  // namespace

// std::_Exit need not write out stdio buffers, so both streams are flushed first.
void ExitProcess(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

void Work(const WorkOptions& options, Components& components) {
  common::FileWriter standardError(stderr);
  common::Writer& errorOut = options.errorOut ? *options.errorOut : standardError;

  logs::SetLogsState(options.logs);
  logs::SetLevel(options.logLevel);

  std::string installDir;
  // Without an install directory installDir stays empty, which skips the boot check here and the
  // planner step at shutdown; start-up goes on.
  if (auto dir = components.InstallDir(); !dir) {
    logs::Errorf("Work: %v", dir.error());
  } else {
    installDir = std::move(*dir);
    auto rolledBack = components.Boot(installDir, options.version);
    if (!rolledBack) {
      logs::Errorf("Work: update boot check: %v", rolledBack.error());
    } else if (*rolledBack) {
      logs::Errorf(
          "Work: new version kept failing to start, rolled back. Restarting on the previous "
          "version");
      // The exit hook may return, as a test's does, so the return below is needed to keep the rest
      // of start-up from running.
      options.exit(kRestartExitCode);
      return;
    }
  }

  auto config = components.ReadConfig();
  // Goes to errorOut rather than the log, so it shows even with logging off.
  if (!config) (void)errorOut.Write(common::Sprintf("Work: read config: %v\n", config.error()));

  Local local = components.BuildLocal();
  service::events::Broadcaster broadcaster;
  std::shared_ptr<Sessions> runner = components.BuildRunner(local);

  std::shared_ptr<Coordinator> coordinator;
  std::shared_ptr<StateReporter> reporter;
  std::string cloudUrl;
  if (config) {
    coordinator = components.BuildCloud(*config, local, broadcaster);
    reporter = coordinator;
    cloudUrl = config->CloudUrl;
  } else {
    reporter = std::make_shared<FixedState>(ConfigState(config.error()));
  }

  // One slot: a request made while one is pending is dropped, so the hook never blocks.
  auto restarts = std::make_shared<common::Chan<restartRequest>>(1);
  std::string healthUrl = common::Sprintf("http://127.0.0.1:%d/api/version", options.webPort);
  std::shared_ptr<Updater> updater = components.BuildUpdater(UpdaterArgs{
      installDir, options.version, cloudUrl, healthUrl,
      [restarts] { restarts->TrySend(restartRequest{}); }, runner.get(), local.settings.get()});
  std::shared_ptr<WebServer> web = components.BuildWeb(
      WebArgs{options.webPort, local.registry.get(), reporter.get(), local.location.get(),
              &broadcaster, updater.get(), std::chrono::system_clock::now()});

  auto [root, cancelRoot] = common::WithCancel(common::Context::Background());
  if (coordinator) coordinator->Start(root);
  // Start blocks while it serves, hence a thread of its own.
  std::jthread webTask([&] {
    if (auto st = web->Start(); !st) {
      logs::Errorf("Work: %v", st.error());
      options.exit(1);
    }
  });
  std::jthread updaterTask;
  if (updater) updaterTask = std::jthread([&, root = root] { updater->Run(root); });

  bool restart = false;
  {
    common::SignalContext signals(common::Context::Background());
    if (options.waiting) options.waiting();
    // A request queued while the components were being built is received here at once; an empty
    // result means that a signal ended the context.
    if (restarts->Recv(signals.Ctx())) {
      logs::Infof("Work: restarting to apply update...");
      restart = true;
    } else {
      logs::Infof("Work: got %v, gracefully shutting down...", signalName(signals.Received()));
    }
  }

  cancelRoot();
  if (auto st = runner->StopAll(); !st) logs::Errorf("Work: stop vesks: %v", st.error());
  // A planner child that a session left to finish ends with the service.
  if (!installDir.empty()) {
    if (auto st = common::EndPlanner(common::PlannerLockIn(installDir), common::kPlannerEndWait);
        !st) {
      logs::Errorf("Work: end the FFT planner: %v", st.error());
    }
  }
  // Stop has to come before the join: Start serves until Stop is called, so joining first would
  // wait forever.
  web->Stop();
  webTask.join();
  if (updaterTask.joinable()) updaterTask.join();
  if (restart) options.exit(kRestartExitCode);
}

}  // namespace kindrel::kindrel
