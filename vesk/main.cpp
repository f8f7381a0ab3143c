// vesk, the radio server: one process per radio and user session.
// Exit codes: 0 after a clean stop or -v; 1 on any error of start-up or of the session; 2 for a
// malformed command line (0 for -h).

#include <cstdio>

#include "common/error.hpp"
#include "common/format.hpp"
#include "common/ftdi/d2xx.hpp"
#include "common/heap.hpp"
#include "common/signal.hpp"
#include "common/writer.hpp"
#include "vesk/internal/core/build.hpp"
#include "vesk/internal/core/core.hpp"
#include "vesk/internal/core/init.hpp"
#include "vesk/internal/core/user_session.hpp"
#include "vesk/internal/fftplans/plans.hpp"
#include "vesk/internal/fftplans/wisdom_cache.hpp"
#include "vesk/internal/flag/args.hpp"
#include "vesk/internal/flag/runtime.hpp"
#include "vesk/pkg/logs/logger.hpp"

int main(int argc, char** argv) {
  common::IgnoreSigpipe();
  common::KeepFreedHeap();
  vesk::flag::InitCommandLine(argc, argv);
  common::FileWriter errorOut(stderr);
  common::ftdi::SetLogHook([](std::string_view line) { vesk::logs::Warnf("%s", line); });
  // The transforms start on the plans this machine found before and add what they find.
  if (auto wisdom = vesk::fftplans::WisdomDir()) {
    vesk::fftplans::KeepWisdomIn(*wisdom);
  } else {
    vesk::logs::Warnf("main:%v", wisdom.error());
  }

  vesk::core::AppOptions options;
  vesk::core::Constructors models = vesk::core::DefaultConstructors();
  models.passportWait = vesk::core::PassportWaitFromEnvironment();
  options.builders.buildDevice = vesk::core::DeviceBuilder(std::move(models));
  options.builders.newUserSession = vesk::core::newUserSession;
  vesk::core::ReadEnvironment(options);
  vesk::core::App app(std::move(options), errorOut);

  common::Status run = app.StartApp(common::Context::Background());
  if (!run) {
    if (common::Is(run.error(), vesk::flag::ErrVersionRequested)) {
      vesk::flag::BuildInfo build = vesk::flag::Compile();
      common::FileWriter out(stdout);
      auto written =
          out.Write(common::Sprintf("vesk %s, build %s\n", build.version, build.buildDate));
      if (!written) {
        (void)errorOut.Write(common::Sprintf("vesk: version: %v\n", written.error()));
        return 1;
      }
      return 0;
    }
    // A user who left is how a session ends: the exit code tells kindrel, the log says it plainly.
    if (common::Is(run.error(), vesk::core::ErrClientLeft)) {
      vesk::logs::Infof("main:%v", run.error());
    } else {
      vesk::logs::Errorf("main:%v", run.error());
    }
    (void)errorOut.Write(common::Sprintf("vesk: %v\n", run.error()));
    return 1;
  }
  return 0;
}
