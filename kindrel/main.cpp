// kindrel, the background service and the tool that manages it: the command line runs the
// service body (work) over the service's own components, the updater among them, or one of the
// management commands and exits with its code.
// The service's settings of the environment (where discovery broadcasts, the location
// providers' addresses) are read before anything is built; one that does not parse ends work
// with code 1. Test builds (KINDREL_TEST_BUILD) shorten the updater's waits, trust the PEM file
// that KINDREL_TEST_ROOTS names for the cloud and, with KINDREL_TEST_FAIL_AFTER_BOOT, end with
// code 1 right after the boot check, as a version that never comes up would; with
// KINDREL_TEST_FAIL_BEFORE_BOOT, `work` ends with code 1 before it, as one that cannot parse
// its settings would.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/file.hpp"
#include "common/heap.hpp"
#include "common/signal.hpp"
#include "kindrel/internal/cmd/cmd.hpp"
#include "kindrel/internal/kindrel/components.hpp"
#include "kindrel/internal/kindrel/work.hpp"
#include "kindrel/internal/service/web.hpp"
#include "kindrel/internal/svcctl/systemd/systemd.hpp"
#include "kindrel/internal/updater/boot.hpp"
#include "kindrel/internal/updater/updater.hpp"

#ifndef KINDREL_VERSION
#define KINDREL_VERSION "unknown"
#endif
#ifndef KINDREL_BUILD
#define KINDREL_BUILD "unknown"
#endif
#ifndef KINDREL_SERVICE_NAME
#define KINDREL_SERVICE_NAME ""
#endif
#ifndef KINDREL_INSTALL_DIR
#define KINDREL_INSTALL_DIR "/opt/quelda-kindrel"
#endif

namespace {

namespace updater = kindrel::updater;

// True when the update was rolled back, which asks for a restart.
common::Result<bool> bootCheck(const std::string& installDir, const std::string& version) {
  auto st = updater::Boot(installDir, version);
#ifdef KINDREL_TEST_FAIL_AFTER_BOOT
  if (st) kindrel::kindrel::ExitProcess(1);
#endif
  if (st) return false;
  if (common::Is(st.error(), updater::ErrRolledBack)) return true;
  return common::Fail(st.error());
}

updater::Options updaterOptions([[maybe_unused]] const std::string& extraRoots) {
  updater::Options options;
#ifdef KINDREL_TEST_BUILD
  using namespace std::chrono_literals;
  options.timing.firstCheck = 1h;  // the tests ask for their checks
  options.timing.confirmAfter = 300ms;
  options.timing.confirmPoll = 200ms;
  options.timing.confirmDeadline = 3s;
  options.extraRoots = extraRoots;
#endif
  return options;
}

// The PEM a test build trusts besides the system's roots.
std::string testRoots() {
#ifdef KINDREL_TEST_BUILD
  if (const char* path = std::getenv("KINDREL_TEST_ROOTS"); path && *path) {
    if (auto pem = common::ReadRegularFile(path, 1 << 20)) return *pem;
  }
#endif
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  common::ReturnLargeFreedBlocks();
  common::IgnoreSigpipe();
  kindrel::cmd::Env env;
  // The install folder can be moved for tests; the service name and the version cannot.
  const char* installDir = std::getenv("KINDREL_INSTALL_DIR");
  env.build = {KINDREL_VERSION, KINDREL_BUILD, KINDREL_SERVICE_NAME,
               installDir && *installDir ? installDir : KINDREL_INSTALL_DIR};
  kindrel::svcctl::systemd::Platform systemd;
  env.platform = &systemd;
  env.unitStart = [&env](const std::string& dir) {
    if (auto st = updater::UnitStart(dir); !st) {
      std::fprintf(env.err, "boot-check: %s\n", st.error().Message().c_str());
      return 1;
    }
    return 0;
  };
  env.work = [&env](const kindrel::cmd::WorkFlags& flags) {
#ifdef KINDREL_TEST_FAIL_BEFORE_BOOT
    return 1;
#endif
    namespace core = kindrel::kindrel;
    const std::string roots = testRoots();
    std::shared_ptr<updater::Updater> updates;
    core::FrontEnds frontEnds;
    frontEnds.installDir = [] { return updater::InstallDir(); };
    frontEnds.boot = bootCheck;
    frontEnds.updater = [&](const core::UpdaterArgs& a) -> std::shared_ptr<core::Updater> {
      updates = updater::New(a.installDir, a.version, a.cloudUrl, a.healthUrl, a.restart,
                             *a.autoStore, *a.sessions, updaterOptions(roots));
      return updates;
    };
    frontEnds.web = [&](const core::WebArgs& args) -> std::shared_ptr<core::WebServer> {
      kindrel::service::WebConfig config;
      config.build = {env.build.version, env.build.build, static_cast<int64_t>(::getpid())};
      return kindrel::service::NewWeb(args, *args.devices, *args.devices, *args.location, *updates,
                                      std::move(config));
    };
    core::CoreOptions coreOptions;
    if (auto read = core::ReadEnvironment(coreOptions); !read) {
      std::fprintf(env.err, "Work: %s\n", read.error().Message().c_str());
      return 1;
    }
    coreOptions.version = env.build.version;
    coreOptions.build = env.build.build;
    coreOptions.extraRoots = roots;
    core::ServiceComponents components(std::move(coreOptions), std::move(frontEnds));
    core::WorkOptions options;
    options.logs = flags.logs;
    options.webPort = flags.http;
    options.logLevel = flags.logLevel;
    options.version = env.build.version;
    options.build = env.build.build;
    core::Work(options, components);
    return 0;
  };
  return kindrel::cmd::Execute(argc, argv, env);
}
