// kindrel, the background service and the tool that manages it: the command line runs the
// service body (work) or one of the management commands and exits with its code.

#include <cstdlib>

#include "common/signal.hpp"
#include "kindrel/internal/cmd/cmd.hpp"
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
  return kindrel::cmd::Execute(argc, argv, env);
}
