// kindrel, the background service and the tool that manages it: the command line runs the
// service body (work) over the service's own components or one of the management commands and
// exits with its code.

#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "common/file.hpp"
#include "common/signal.hpp"
#include "kindrel/internal/cmd/cmd.hpp"
#include "kindrel/internal/kindrel/components.hpp"
#include "kindrel/internal/kindrel/work.hpp"
#include "kindrel/internal/service/web.hpp"
#include "kindrel/internal/svcctl/systemd/systemd.hpp"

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

int main(int argc, char** argv) {
  common::IgnoreSigpipe();
  kindrel::cmd::Env env;
  // The install folder can be moved for tests; the service name and the version cannot.
  const char* installDir = std::getenv("KINDREL_INSTALL_DIR");
  env.build = {KINDREL_VERSION, KINDREL_BUILD, KINDREL_SERVICE_NAME,
               installDir && *installDir ? installDir : KINDREL_INSTALL_DIR};
  kindrel::svcctl::systemd::Platform systemd;
  env.platform = &systemd;
  env.work = [&env](const kindrel::cmd::WorkFlags& flags) {
    namespace core = kindrel::kindrel;
    // This build has no updater: the update API answers that updates are disabled.
    kindrel::service::DisabledUpdater noUpdates(env.build.version);
    core::FrontEnds frontEnds;
    frontEnds.installDir = [] { return common::ExecutableDir(); };
    frontEnds.web = [&](const core::WebArgs& args) -> std::shared_ptr<core::WebServer> {
      kindrel::service::WebConfig config;
      config.build = {env.build.version, env.build.build, static_cast<int64_t>(::getpid())};
      return kindrel::service::NewWeb(args, *args.devices, *args.devices, *args.location, noUpdates,
                                      std::move(config));
    };
    core::CoreOptions coreOptions;
    coreOptions.version = env.build.version;
    coreOptions.build = env.build.build;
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
