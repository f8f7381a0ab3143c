#pragma once
// The bodies of the management commands over the service manager and the status client; each
// returns nothing for exit code 0 or an exitCodeError.
// Owned by one command's run: not shared between tasks.

#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "kindrel/internal/cmd/cmd.hpp"
#include "kindrel/internal/cmd/ui/screen.hpp"
#include "kindrel/internal/svcctl/svcctl.hpp"

namespace kindrel::cmd {

class ServiceCommands {
 public:
  // command is the command's path ("kindrel update-config") and args its positional arguments,
  // for the hint that tells how to run it with the rights it lacks; screen says whether the
  // command draws the status screen (not stop, not status --json).
  ServiceCommands(Env& env, const common::Context& ctx, int portFlag, std::string command,
                  std::vector<std::string> args, bool screen);

  common::Status Status(bool json, bool watch);
  common::Status Start();
  common::Status Stop();
  common::Status Restart();
  common::Status UpdateConfig(const std::string& path);

  ui::Report collect();
  int resolvePort();
  common::Result<Fetched> waitReady(int port, std::chrono::system_clock::time_point start,
                                    common::Duration limit, common::Duration grace);
  common::Status waitDown(int port, common::Duration limit);

 private:
  common::Status startAndWait(std::chrono::system_clock::time_point start);
  // verb names the command in a failure line ("restart"), done its success ("Restarted").
  common::Status waitAndReport(std::chrono::system_clock::time_point start, std::string_view verb,
                               std::string_view done);
  common::Result<svcctl::Stopped> stopAndWait();
  common::Status fail(std::string_view verb, const common::Error& err);
  void printScreen(const ui::Report& r);
  void console(const std::string& line);

  Env& env_;
  common::Context ctx_;
  int portFlag_;
  std::string command_;
  std::vector<std::string> args_;
  svcctl::Manager manager_;
  ui::Themes themes_;
};

}  // namespace kindrel::cmd
