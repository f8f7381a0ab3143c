// vesk, the radio server: one process per radio and user session.
// Exit codes: 0 after a clean stop or -v; 1 on any error of start-up or of the session; 2 for a
// malformed command line (0 for -h).

#include <cstdio>
#include <cstdlib>

#include "common/error.hpp"
#include "common/format.hpp"
#include "common/writer.hpp"
#include "vesk/internal/core/logs.hpp"
#include "vesk/internal/flag/args.hpp"
#include "vesk/internal/flag/runtime.hpp"
#include "vesk/pkg/logs/buffer.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace {

// logSetup keeps the log's writers, which the logger uses until main ends.
common::Status StartApp(vesk::logs::Buffer& buffer, common::Writer& errorOut,
                        vesk::core::LogSetup& logSetup) {
  const char* levelText = std::getenv("VESK_LOG_LEVEL");
  logSetup = vesk::core::setupLogs(vesk::logs::Std(), buffer, errorOut, levelText ? levelText : "");
  if (logSetup.err) (void)errorOut.Write(common::Sprintf("vesk: %v\n", *logSetup.err));

  common::Result<vesk::flag::Args> args = vesk::flag::NewArgs();
  if (!args) return common::Fail(common::Errorf("read args: %w", args.error()));
  // The session itself (relay, engine, driver, watchdog) joins here.
  return common::Ok();
}

}  // namespace

int main(int argc, char** argv) {
  vesk::flag::InitCommandLine(argc, argv);
  common::FileWriter errorOut(stderr);
  vesk::logs::Buffer buffer;
  vesk::core::LogSetup logSetup;
  common::Status run = StartApp(buffer, errorOut, logSetup);
  int code = 0;
  if (!run) {
    if (common::Is(run.error(), vesk::flag::ErrVersionRequested)) {
      vesk::flag::BuildInfo build = vesk::flag::Compile();
      std::printf("vesk %s, build %s\n", build.version.c_str(), build.buildDate.c_str());
    } else {
      vesk::logs::Errorf("main:%v", run.error());
      (void)errorOut.Write(common::Sprintf("vesk: %v\n", run.error()));
      code = 1;
    }
  }
  // The buffer and the writers end with main; nothing may log into them after this.
  vesk::logs::Std().SetOutput(nullptr);
  return code;
}
