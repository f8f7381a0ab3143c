/*
 * Builds the command-line parser, picks the one command given and turns its outcome into a process
 * exit code. Execute lets the parser fill its local variables and then answers in a fixed order:
 * version, help, the two hidden commands through the hooks in Env, the bare call, and last the
 * commands that ServiceCommands runs. Only that last group gets a context that an interrupt can
 * end. Failures come back as common::Status; one that carries an ExitCode has already been told to
 * the user, so Execute returns its code without printing.
 */
#include "kindrel/internal/cmd/cmd.hpp"

#include <CLI/CLI.hpp>
#include <memory>
#include <vector>

#include "common/format.hpp"
#include "common/signal.hpp"
#include "kindrel/internal/cmd/service_commands.hpp"
#include "kindrel/logs/logger.hpp"

namespace kindrel::cmd {
namespace {

constexpr const char* kRootLong =
    "kindrel is a command-line utility to control and manage the QueldaKindrel background "
    "service.\nIt supports checking status, starting, stopping, restarting and updating the "
    "configuration file.";
constexpr const char* kStatusLong =
    "Shows whether the service is running, its connection to QueldaCloud,\nthe update state and "
    "the devices found in the local network.\n\nDoes not require administrator "
    "privileges.\n\nExit codes:\n  0  running and connected to the cloud\n  1  running, but "
    "there is a problem (no cloud connection, invalid config, ...)\n  3  the service is not "
    "running\n\nExamples:\n  kindrel status\n  kindrel status --watch\n  kindrel status --json";
constexpr const char* kRestartLong =
    "Restarts the service: active devices are stopped, the configuration file\nis read again "
    "from the program directory and the service starts with it.\nWaits until the kindrel answers "
    "and shows its status.";
constexpr const char* kUpdateConfigLong =
    "Replaces the current .qkf file in the program directory with a new one\nprovided by the "
    "user, then restarts the service to apply changes.";
constexpr const char* kWorkLong =
    "Used internally for automated tasks. Not intended for manual use.";
constexpr const char* kPortHelp =
    "Web port of the running kindrel (detected from the service settings by default)";

}  // namespace

// The ExitCode travels as the typed part of the error, where Execute finds it again with
// common::As. The text "exit status 3" is not printed on that path.
common::Error exitCodeError(int code) {
  return common::Error::Typed(common::Sprintf("exit status %d", code), ExitCode{code});
}

int Execute(int argc, const char* const* argv, Env& env) {
  CLI::App app{"CLI tool for managing QueldaKindrel service", "kindrel"};
  app.footer(kRootLong);
  // Zero commands must be allowed for "kindrel --version" and for the bare "kindrel", which prints
  // the help; a second command is a parse error.
  app.require_subcommand(0, 1);
  bool versionFlag = false;
  app.add_flag("--version", versionFlag, "Print the version of QueldaKindrel service");

  // Zero stands for a --port that was not given; ServiceCommands then asks the service settings.
  // One variable serves all the commands, since at most one of them is parsed.
  int port = 0;
  bool json = false, watch = false;
  WorkFlags work;
  auto addPort = [&](CLI::App* c) { c->add_option("--port", port, kPortHelp); };

  CLI::App* version = app.add_subcommand("version", "Print the version of QueldaKindrel service");
  CLI::App* status = app.add_subcommand(
      "status", "Show the state of the QueldaKindrel service, cloud connection and devices");
  status->footer(kStatusLong);
  addPort(status);
  CLI::Option* jsonFlag = status->add_flag("--json", json, "Print the status as JSON");
  CLI::Option* watchFlag =
      status->add_flag("-w,--watch", watch, "Refresh the status every 2 seconds");
  jsonFlag->excludes(watchFlag);
  CLI::App* start = app.add_subcommand("start", "Start the QueldaKindrel service");
  addPort(start);
  CLI::App* stop = app.add_subcommand("stop", "Stop the QueldaKindrel service");
  addPort(stop);
  CLI::App* restart = app.add_subcommand("restart", "Restart the QueldaKindrel service");
  restart->footer(kRestartLong);
  addPort(restart);
  CLI::App* updateConfig = app.add_subcommand(
      "update-config", "Replace the .qkf configuration file and restart the service");
  updateConfig->footer(kUpdateConfigLong);
  // Extra files are left to the count check below, so that a missing or an extra file gets the
  // one message.
  std::string configFile;
  // A missing path is thrown as RequiredError, which the handler below turns into the same
  // "accepts 1 arg(s)" wording as the count check.
  updateConfig->add_option("<new-config-path>", configFile, "The new .qkf file")->required();
  updateConfig->allow_extras();
  addPort(updateConfig);
  CLI::App* workCmd = app.add_subcommand("work", "Internal maintenance command");
  workCmd->group("");  // hidden from help
  workCmd->footer(kWorkLong);
  workCmd->allow_extras();
  workCmd->add_flag("-l,--logs", work.logs, "Print logs to stdout");
  workCmd->add_option("--http", work.http, "Number of http port to listen on");
  // CLI11 takes an empty string from a check as approval and other text as the error to show. The
  // level is parsed here just to test it; the flag keeps the text as typed.
  workCmd
      ->add_option("--log-level", work.logLevel, "Set log level (DEBUG,INFO,WARNING,ERROR,FATAL)")
      ->check([](const std::string& text) {
        logs::LogLevel level;
        auto st = level.Set(text);
        return st ? std::string() : st.error().Message();
      });

  std::string helpTopic;
  CLI::App* helpCmd = app.add_subcommand("help", "Help about any command");
  helpCmd->add_option("command", helpTopic, "The command to explain");

  std::string bootDir;
  CLI::App* bootCmd = app.add_subcommand("boot-check", "Internal maintenance command");
  bootCmd->group("");  // the service unit's step before each start
  bootCmd->add_option("dir", bootDir, "Install folder of the service")->required();

  auto printError = [&](const std::string& text) {
    std::fprintf(env.err, "Error: %s\n", text.c_str());
    std::fflush(env.err);
  };
  // CallForHelp and RequiredError derive from ParseError, so their handlers must stand before the
  // general one or it would take them.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // The root's help is that of the command given, under its whole path ("kindrel start").
    std::fputs(app.help().c_str(), env.out);
    return 0;
  } catch (const CLI::RequiredError& e) {
    // boot-check has a required argument too; its absence keeps CLI11's own message.
    if (!updateConfig->parsed()) {
      printError(e.what());
      return 1;
    }
    printError(common::Sprintf("accepts %d arg(s), received %d", 1, 0));
    return 1;
  } catch (const CLI::ParseError& e) {
    printError(e.what());
    return 1;
  }

  // Tested first, so "kindrel --version status" prints the version and does not run status.
  if (version->parsed() || versionFlag) {
    // The updater reads the first word after "Current version:", so the line break a terminal
    // needs costs it nothing.
    std::fprintf(env.out, "Current version: %s Build:%s\n", env.build.version.c_str(),
                 env.build.build.c_str());
    std::fflush(env.out);
    return 0;
  }
  if (helpCmd->parsed()) {
    if (helpTopic.empty()) {
      // Not app.help(), which would explain the help command itself.
      std::fputs(
          app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal).c_str(),
          env.out);
      return 0;
    }
    // The hidden work and boot-check are not in this list, so asking for help on them gives the
    // unknown command error.
    for (const CLI::App* c : {version, status, start, stop, restart, updateConfig}) {
      if (c->get_name() == helpTopic) {
        std::fputs(c->help(app.get_name()).c_str(), env.out);
        return 0;
      }
    }
    printError(common::Sprintf("unknown command %q for \"kindrel help\"", helpTopic));
    return 1;
  }
  if (workCmd->parsed()) {
    if (!env.work) {
      printError("work: this program has no service body");
      return 1;
    }
    return env.work(work);
  }
  if (bootCmd->parsed()) {
    if (!env.unitStart) {
      printError("boot-check: this program has no update boot check");
      return 1;
    }
    return env.unitStart(bootDir);
  }
  if (app.get_subcommands().empty()) {
    std::fputs(app.help().c_str(), env.out);
    return 0;
  }

  // Lives until Execute returns, because ctx comes from it while the command runs. It is created
  // when the caller gave no context, and after work and boot-check have returned, so those two run
  // without it.
  std::optional<common::SignalContext> signals;
  common::Context ctx;
  if (env.interrupt) {
    ctx = *env.interrupt;
  } else {
    signals.emplace(common::Context::Background());
    ctx = signals->Ctx();
  }
  CLI::App* ran = app.get_subcommands().front();
  std::vector<std::string> args = ran->remaining();
  // The parser put the first path in configFile and left the others in remaining(). Joined again,
  // "update-config a.qkf b.qkf" has two arguments and fails with "received 2".
  if (ran == updateConfig) args.insert(args.begin(), configFile);
  if (ran == updateConfig && args.size() != 1) {
    printError(common::Sprintf("accepts %d arg(s), received %d", 1, args.size()));
    return 1;
  }
  // stop and "status --json" are the two runs that print no status screen.
  const bool screen = ran != stop && !(ran == status && json);
  ServiceCommands commands(env, ctx, port, "kindrel " + ran->get_name(), args, screen);
  common::Status result;
  if (ran == status) {
    result = commands.Status(json, watch);
  } else if (ran == start) {
    result = commands.Start();
  } else if (ran == stop) {
    result = commands.Stop();
  } else if (ran == restart) {
    result = commands.Restart();
  } else {
    result = commands.UpdateConfig(args.front());
  }
  if (result) return 0;
  // An error with an ExitCode was narrated by the command or, for status, shown as its result, so
  // just the code is handed on; other errors are printed here.
  if (const ExitCode* code = common::As<ExitCode>(result.error())) return code->code;
  printError(result.error().Message());
  return 1;
}

}  // namespace kindrel::cmd
