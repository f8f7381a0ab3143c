/*
 * Runs Execute with argument lists, as a user would, and checks the exit code and the text on both
 * streams. The fixture has a scripted service manager (script_ behind platform_) and a real web
 * server on a reserved port (web_). The two are not linked, so a test ties them together in
 * onStart and onStop, where it sets the next states and calls serve or stopService. Each call of
 * run empties the two temporary files first and leaves the new text in out and err, so a result
 * must be checked before the next run.
 */
#include "kindrel/internal/cmd/cmd.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/test_ports.hpp"
#include "common/testing.hpp"
#include "kindrel/internal/service/testing.hpp"
#include "kindrel/internal/service/web.hpp"
#include "kindrel/internal/svcctl/testing.hpp"

namespace kindrel::cmd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using svcctl::testing::Script;
using svcctl::testing::Step;

// The running service as the commands see it: a real local API over doubles, started and
// stopped as the scripted manager starts and stops the service.
class ServiceCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = std::tmpfile();
    err_ = std::tmpfile();
    env_.build = {"2.0.0", "202612041223", "quelda-kindrel", "/nonexistent"};
    env_.out = out_;
    env_.err = err_;
    env_.platform = &platform_;
    env_.managerTiming.poll = 1ms;
    env_.timing.poll = 5ms;
    env_.timing.readyLimit = 2s;
    env_.timing.grace = 100ms;
    env_.timing.downLimit = 300ms;
    env_.timing.watchEvery = 10ms;
    // With a context set here Execute creates no SignalContext, so a test can end a command by
    // cancelling a context in place of a real Ctrl+C.
    env_.interrupt = common::Context();
    // A port that nothing serves until a service is started on it.
    port_ = webPort_.First();
  }
  void TearDown() override {
    stopService();
    std::fclose(out_);
    std::fclose(err_);
  }

  // emplace destroys a server still held before it builds the new one on the same port. A failed
  // ASSERT ends serve itself, not the test that called it.
  void serve() {
    service::WebConfig config;
    config.build = {"2.0.0", "202612041223", 4242};
    web_.emplace(d_, port_, config);
    ASSERT_TRUE(web_->Listening());
  }
  void stopService() { web_.reset(); }

  int run(std::vector<std::string> args) {
    std::vector<std::string> all{"kindrel"};
    all.insert(all.end(), args.begin(), args.end());
    // run({"status"}) becomes "kindrel status --port N" with the test's port; a bare update-config
    // is passed as it is, to test the missing argument. args must not be empty, since front() is
    // read.
    if (args.front() != "update-config" || args.size() > 1) {
      all.push_back("--port");
      all.push_back(std::to_string(port_));
    }
    std::vector<const char*> argv;
    for (auto& a : all) argv.push_back(a.c_str());
    // Both the position and the length go back to zero. Truncating alone would leave the position
    // at the end of the last run, and the next write would put a gap of zero bytes before its
    // text.
    std::rewind(out_);
    std::rewind(err_);
    (void)::ftruncate(::fileno(out_), 0);
    (void)::ftruncate(::fileno(err_), 0);
    int code = Execute(int(argv.size()), argv.data(), env_);
    out = read(out_);
    err = read(err_);
    return code;
  }
  // C requires a flush or a repositioning between writing and reading on one stream; the flush
  // also brings buffered output into the file.
  static std::string read(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    return text;
  }

  service::testing::Doubles d_;
  service::testing::SettableState& state_ = d_.state;
  std::optional<service::testing::RunningWeb> web_;
  const common::testing::ReservedPorts webPort_;
  int port_ = 0;
  Script script_;
  // Reads script_, so a change a test makes there shows in the manager's next answers.
  svcctl::testing::FakePlatform platform_{script_};
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
  Env env_;
  std::string out, err;
};

// Goes through the three exit codes: 3 with the manager saying stopped, 1 with a running service
// whose API is silent or whose cloud is still connecting, 0 once the cloud is online.
TEST_F(ServiceCommandsTest, StatusExitCodes) {
  script_.states = {svcctl::kStateStopped};
  EXPECT_EQ(run({"status"}), 3);
  EXPECT_NE(out.find("Service   ○ stopped · quelda-kindrel"), std::string::npos) << out;

  script_.states = {svcctl::kStateRunning};
  EXPECT_EQ(run({"status"}), 1);
  EXPECT_NE(out.find("not responding on port " + std::to_string(port_)), std::string::npos);

  serve();
  state_.Set(kindrel::State::Connecting);
  EXPECT_EQ(run({"status"}), 1);
  EXPECT_NE(out.find("Cloud     ● connecting"), std::string::npos) << out;
  state_.Set(kindrel::State::Ok);
  EXPECT_EQ(run({"status"}), 0);
  EXPECT_NE(out.find("Cloud     ● online"), std::string::npos) << out;
  EXPECT_NE(out.find("v2.0.0 · build 202612041223"), std::string::npos) << out;

  // Ctrl+C ends the watch with code 0; a file gets no clear-screen codes. The interrupt comes
  // once the first screen is written, however long gathering it takes.
  auto [interrupt, cancel] = common::WithCancel(common::Context());
  env_.interrupt = interrupt;
  // pread reads from offset 0 without moving the file position, which Execute is using for its own
  // writes to the same file at that moment.
  std::jthread ctrlC([&, cancel = cancel] {
    common::testing::WaitUntil([&] {
      char text[4096];
      ssize_t n = ::pread(::fileno(out_), text, sizeof text, 0);
      return n > 0 && std::string_view(text, size_t(n)).find("Refreshing") != std::string::npos;
    });
    cancel();
  });
  EXPECT_EQ(run({"status", "--watch"}), 0);
  ctrlC.join();
  EXPECT_NE(out.find("  Refreshing every 2s, Ctrl+C to exit\n"), std::string::npos);
  EXPECT_EQ(out.find("\x1b"), std::string::npos);
}

// The terminal is not the test's standard input, where its answers would come, so it is never
// asked for its background, whatever terminal runs the test.
TEST_F(ServiceCommandsTest, WatchOnATerminalClearsTheScreen) {
  // The slave end makes isatty true for Execute, and what it writes there is read from the master
  // end.
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::FILE* tty = ::fdopen(slave, "w");
  env_.out = tty;
  env_.timing.watchEvery = 10s;  // one screen, read before the next
  // Ctrl+C once the first screen is out. It is read while the terminal is still open: a pty may
  // drop what is left once its last writer closes, and it hands the bytes on in steps.
  auto [interrupt, cancel] = common::WithCancel(common::Context());
  env_.interrupt = interrupt;
  std::string screen;
  std::jthread reader([&, cancel = cancel] {
    char buf[4096];
    pollfd p{master, POLLIN, 0};
    // The poll has a limit so that a screen that does not come ends the loop too; cancel() then
    // still runs and Execute can return.
    const int limit = int(std::chrono::milliseconds(common::testing::kDeadline).count());
    while (screen.find("Ctrl+C to exit") == std::string::npos && ::poll(&p, 1, limit) == 1) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      screen.append(buf, size_t(n));
    }
    cancel();
  });
  std::vector<const char*> argv{"kindrel", "status", "--watch", "--port", "1"};
  EXPECT_EQ(Execute(int(argv.size()), argv.data(), env_), 0);
  reader.join();
  std::fclose(tty);
  ::close(master);
  EXPECT_TRUE(screen.starts_with("\x1b[H\x1b[2J")) << screen.substr(0, 40);
  EXPECT_NE(screen.find("Refreshing every 2s, Ctrl+C to exit"), std::string::npos);
}

// Checks how absent values are written: a pid of 0 is left out, while a missing answer of the
// service stays as a null under "kindrel" and its reason goes to "error".
TEST_F(ServiceCommandsTest, StatusJsonNotInstalled) {
  script_.installed = false;
  EXPECT_EQ(run({"status", "--json"}), 3);
  auto doc = nlohmann::json::parse(out);
  EXPECT_EQ(doc["service"]["state"], "not-installed");
  EXPECT_EQ(doc["service"]["name"], "quelda-kindrel");
  EXPECT_FALSE(doc["service"].contains("pid"));
  EXPECT_TRUE(doc["kindrel"].is_null());
  EXPECT_EQ(doc["port"], port_);
  EXPECT_TRUE(std::string(doc["error"]).starts_with("request status: GET http://127.0.0.1:"));
  EXPECT_TRUE(out.starts_with("{\n  \"service\": {\n    \"name\""));
  EXPECT_TRUE(out.ends_with("}\n"));

  serve();
  script_.installed = true;
  script_.states = {svcctl::kStateRunning};
  EXPECT_EQ(run({"status", "--json"}), 0);
  doc = nlohmann::json::parse(out);
  EXPECT_EQ(doc["kindrel"]["cloud"], "ok");
  EXPECT_EQ(doc["service"]["pid"], 77);
  EXPECT_FALSE(doc.contains("error"));
}

TEST_F(ServiceCommandsTest, StartStopRestart) {
  serve();
  EXPECT_EQ(run({"start"}), 0);
  EXPECT_NE(err.find("● Already running"), std::string::npos) << err;
  // An answer on the port is enough for "Already running"; the manager is not asked to start
  // anything.
  EXPECT_EQ(script_.starts, 0);
  stopService();

  script_.states = {svcctl::kStateStopped};
  // The manager reports pending and then running, and the server comes up at the same moment, so
  // its start is not older than the command and waitReady accepts its answer.
  script_.onStart = [&] {
    script_.states = {svcctl::kStateStartPending, svcctl::kStateRunning};
    serve();
  };
  EXPECT_EQ(run({"start"}), 0) << err;
  EXPECT_NE(err.find("● Starting quelda-kindrel…"), std::string::npos) << err;
  EXPECT_NE(err.find("● Started in "), std::string::npos) << err;
  EXPECT_NE(out.find("Cloud     ● online"), std::string::npos);

  // The manager says stopped, but the API keeps answering.
  script_.states = {svcctl::kStateStopPending, svcctl::kStateStopped};
  // onStop is not set yet, so the server stays up while the manager reports stopped, and waitDown
  // runs through its whole 300 ms.
  EXPECT_EQ(run({"stop"}), 1);
  EXPECT_NE(err.find("○ Failed to stop: kindrel still answers on port " + std::to_string(port_) +
                     " after 300ms"),
            std::string::npos)
      << err;

  script_.onStop = [&] {
    script_.states = {svcctl::kStateStopPending, svcctl::kStateStopped};
    stopService();
  };
  EXPECT_EQ(run({"restart"}), 0) << err;
  EXPECT_NE(err.find("● Restarting quelda-kindrel…"), std::string::npos);
  EXPECT_NE(err.find("● Restarted in "), std::string::npos) << err;

  EXPECT_EQ(run({"stop"}), 0) << err;
  EXPECT_NE(err.find("● Stopped in "), std::string::npos) << err;

  // The manager has nothing to stop: the command says so and took no time to tell.
  script_.stopError = svcctl::kErrServiceNotActive;
  EXPECT_EQ(run({"stop"}), 0) << err;
  EXPECT_NE(err.find("● quelda-kindrel was not running\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("Stopped in"), std::string::npos) << err;
}

// A restart on a busy computer: the manager takes longer to stop and start the service than
// the waits of a manager without limits of its own, within the unit's own limits.
TEST_F(ServiceCommandsTest, RestartWaitsAsLongAsTheUnitLets) {
  // These limits are for a unit that has none of its own. At a poll of 1 ms, 50 pending steps take
  // about 50 ms or more, so a wait held to 10 ms would give up before the last step.
  env_.managerTiming.startLimit = 10ms;
  env_.managerTiming.stopLimit = 10ms;
  script_.startLimit = 60s;
  script_.stopLimit = 60s;
  serve();
  script_.states = {svcctl::kStateRunning};
  script_.onStop = [&] {
    script_.states = std::deque<Step>(50, svcctl::kStateStopPending);
    script_.states.push_back(svcctl::kStateStopped);
    stopService();
  };
  script_.onStart = [&] {
    script_.states = std::deque<Step>(50, svcctl::kStateStartPending);
    script_.states.push_back(svcctl::kStateRunning);
    serve();
  };
  EXPECT_EQ(run({"restart"}), 0) << err;
  EXPECT_NE(err.find("● Restarted in "), std::string::npos) << err;
  // 50 stop-pending answers and one stopped, then 50 start-pending and one running: 102 queries at
  // least if the restart followed both lists to the end.
  EXPECT_GE(script_.queries, 102);
}

// A unit made to fail: the restart ends in the manager's words, whether its wait sees the
// failure or the service is seen running first and the failure comes while its API is awaited
// (then the screen follows, as after every wait for the API that fails).
TEST_F(ServiceCommandsTest, ARestartThatFailsSaysWhatTheManagerSays) {
  const std::string words =
      "activating (auto-restart) (Result: exit-code), main process code=exited, status=1";
  // The state is still start-pending, as with a unit waiting for its automatic restart; the
  // failure shows in the words and the flag, not in the state.
  const Step failed(svcctl::kStateStartPending, words, true);
  struct Case {
    const char* name;
    std::deque<Step> afterStart;
    bool screen;
  };
  // In the first case manager_.Restart itself fails and fail() ends the command without a screen.
  // In the second it returns on running, and waitReady learns of the failure from CheckStarted, as
  // no server answers on the port; waitAndReport then adds the screen.
  const Case cases[] = {
      {"in the start's wait", {svcctl::kStateStartPending, failed}, false},
      {"after it was seen running", {svcctl::kStateRunning, svcctl::kStateRunning, failed}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_.states = {svcctl::kStateStopped};
    script_.onStart = [&] { script_.states = c.afterStart; };
    EXPECT_EQ(run({"restart"}), 1);
    EXPECT_NE(err.find("  ○ Failed to restart: service quelda-kindrel stopped right after start: " +
                       words + "; see service.log\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("The service started"), std::string::npos) << err;
    EXPECT_EQ(out.find("Service   ") != std::string::npos, c.screen) << out;
  }
}

TEST_F(ServiceCommandsTest, FailuresOfTheManager) {
  script_.states = {svcctl::kStateStopped};
  script_.onStart = [&] { script_.states = {svcctl::kStateStartPending, svcctl::kStateStopped}; };
  EXPECT_EQ(run({"start"}), 1);
  EXPECT_NE(err.find("○ Failed to start: service quelda-kindrel stopped right after start, see "
                     "service.log"),
            std::string::npos)
      << err;

  script_.denied = true;
  EXPECT_EQ(run({"start"}), 1);
  EXPECT_NE(err.find("○ Not enough privileges to start the service\n"
                     "    Run: sudo kindrel start\n"),
            std::string::npos)
      << err;

  script_.denied = false;
  script_.installed = false;
  EXPECT_EQ(run({"stop"}), 1);
  EXPECT_NE(err.find("○ Service quelda-kindrel is not installed\n"
                     "    Install it from the source folder: sudo make install\n"),
            std::string::npos)
      << err;
  // installed is still false here; the lack of a manager changes just the hint, through the
  // NoManager type in the error.
  script_.manager = false;
  EXPECT_EQ(run({"start"}), 1);
  EXPECT_NE(err.find("○ Service quelda-kindrel is not installed\n"
                     "    No service manager runs here: run kindrel work by hand"),
            std::string::npos)
      << err;
  script_.manager = true;

  // An empty name is how a debug build looks. restart fails on it, while status still prints its
  // screen and returns 3.
  env_.build.serviceName = "";
  EXPECT_EQ(run({"restart"}), 1);
  EXPECT_NE(err.find("This debug build does not know the service name\n"
                     "    Use a release build (make release) to manage the service."),
            std::string::npos)
      << err;
  EXPECT_EQ(run({"status"}), 3);
  EXPECT_NE(out.find("○ unknown · debug build, no service name"), std::string::npos) << out;
}

// The path is checked before the stop, so a wrong one leaves a running service alone: the manager
// counts no stop.
TEST_F(ServiceCommandsTest, UpdateConfigOfADirectoryStopsNothing) {
  std::string dir = fs::temp_directory_path().string();
  EXPECT_EQ(run({"update-config", dir}), 1);
  EXPECT_NE(err.find("○ Failed to update the config: " + dir + " is a directory"),
            std::string::npos)
      << err;
  EXPECT_EQ(script_.stops, 0);
  // The missing argument is caught as the parser's RequiredError and the extra one by the count in
  // Execute; both must give the same form of message.
  EXPECT_EQ(run({"update-config"}), 1);
  EXPECT_EQ(err, "Error: accepts 1 arg(s), received 0\n");
  EXPECT_EQ(run({"update-config", "a.qkf", "b.qkf"}), 1);
  EXPECT_EQ(err, "Error: accepts 1 arg(s), received 2\n");
  EXPECT_EQ(run({"update-config", "--help"}), 0);
  EXPECT_NE(out.find("Usage: kindrel update-config [OPTIONS] <new-config-path>\n"),
            std::string::npos)
      << out;
}

TEST_F(ServiceCommandsTest, UpdateConfigReplacesAndRestarts) {
  fs::path root = fs::temp_directory_path() / ("kindrel-update-" + std::to_string(::getpid()));
  fs::create_directories(root / "install");
  fs::create_directories(root / "elsewhere");
  auto write = [](const fs::path& p, const std::string& text) { std::ofstream(p) << text; };
  // The old file has another name than config.qkf, so the folder listing below shows that the
  // replacement also removes an earlier .qkf file and does not just overwrite one.
  write(root / "install" / "old.qkf", "old");
  write(root / "elsewhere" / "new.qkf", "new");
  env_.build.installDir = (root / "install").string();
  serve();
  script_.states = {svcctl::kStateRunning};
  script_.onStop = [&] {
    script_.states = {svcctl::kStateStopPending, svcctl::kStateStopped};
    stopService();
  };
  script_.onStart = [&] {
    script_.states = {svcctl::kStateStartPending, svcctl::kStateRunning};
    serve();
  };
  auto read = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  EXPECT_EQ(run({"update-config", (root / "elsewhere" / "new.qkf").string()}), 0) << err;
  std::vector<std::string> qkf;
  for (const auto& e : fs::directory_iterator(root / "install")) qkf.push_back(e.path().filename());
  EXPECT_EQ(qkf, std::vector<std::string>{"config.qkf"});
  EXPECT_EQ(read(root / "install" / "config.qkf"), "new");
  EXPECT_NE(err.find("● Replacing the config…"), std::string::npos) << err;
  size_t started = err.find("● Started in ");
  EXPECT_NE(started, std::string::npos) << err;
  EXPECT_EQ(err.find("● Started in ", started + 1), std::string::npos) << err;

  // A replacement that fails (config.qkf cannot be replaced: it is a directory) starts the
  // service again and keeps the old credentials.
  fs::remove(root / "install" / "config.qkf");
  write(root / "install" / "old.qkf", "old");
  // The folder x makes config.qkf a non-empty directory, which a plain remove cannot delete as it
  // could an empty one.
  fs::create_directories(root / "install" / "config.qkf" / "x");
  EXPECT_EQ(run({"update-config", (root / "elsewhere" / "new.qkf").string()}), 1);
  EXPECT_NE(err.find("○ Failed to update the config: "), std::string::npos) << err;
  EXPECT_NE(err.find("● Starting quelda-kindrel again…"), std::string::npos) << err;
  EXPECT_NE(err.find("● Started in "), std::string::npos) << err;
  EXPECT_EQ(read(root / "install" / "old.qkf"), "old");
  fs::remove_all(root);
}

}  // namespace
}  // namespace kindrel::cmd
