// The service commands of the real binary against a service manager: the simulated manager
// (tools/svcsim) stands in for systemd on a bus of its own and runs the service, the real
// `kindrel work` or a stand-in, as the unit would. Everything runs in a network namespace of
// the test's own, so the service's discovery and look-ups never leave this computer.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/context.hpp"
#include "common/testing.hpp"
#include "kindrel/internal/cmd/cmd.hpp"
#include "kindrel/internal/kindrel/cloud_side.hpp"
#include "kindrel/process_testing.hpp"
#include "tools/fakecloud/fake_cloud.hpp"
#include "tools/svcsim/harness.hpp"

namespace kindrel::testing {
namespace {

const std::string kKey = "k-service";

// Enters the namespace before the first test runs, because the move must come before this process
// starts a thread. The result is dropped here: the call remembers it, and the fixture's SetUp asks
// again and skips the test on false.
class LoopbackNetwork : public ::testing::Environment {
 public:
  void SetUp() override { (void)EnterLoopbackNamespace(); }
};
// GoogleTest owns and deletes the environment. The variable exists so that the registration runs
// during static initialisation, ahead of the test run.
const auto* const kNetwork = ::testing::AddGlobalTestEnvironment(new LoopbackNetwork);

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search resumes one character after the last hit, so overlapping hits count too: "aa" is
  // found twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::vector<std::string> qkfNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".qkf") names.push_back(e.path().filename().string());
  }
  // Directory iteration has no defined order; sorting lets a test compare the whole list with an
  // exact one.
  std::sort(names.begin(), names.end());
  return names;
}

// One install folder, web port, fake cloud and simulated manager per test. A test writes the
// credentials first, then calls manage to put a command under the manager, and only then runs
// kindrel, which needs the address of that manager's bus.
class ManagedService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!EnterLoopbackNamespace()) GTEST_SKIP() << "no network namespace of our own";
    install_ = TempDir("kindrel-service");
    fs::copy_file(kKindrel, install_ / "kindrel");
    // The service trusts the fake cloud's CA alone; the commands make no TLS request.
    std::ofstream(install_ / "ca.pem") << tools::fakecloud::FakeCloud::CaPem();
    ::setenv("SSL_CERT_FILE", (install_ / "ca.pem").c_str(), 1);
    ::setenv("VESK_KEY_FILE", (install_ / "start.key").c_str(), 1);
    ::setenv("KINDREL_INSTALL_DIR", install_.c_str(), 1);
    port_ = webPort_.emplace().First();
  }
  // Runs after a skipped SetUp as well, when install_ is still empty and there is no folder to
  // remove. The manager stops first because its service runs from that folder.
  void TearDown() override {
    sim_.Stop();
    cloud_.Stop();
    for (const char* name : {"SSL_CERT_FILE", "VESK_KEY_FILE", "KINDREL_INSTALL_DIR"}) {
      ::unsetenv(name);
    }
    if (!install_.empty()) fs::remove_all(install_);
  }

  std::string credentials(const std::string& url, const std::string& id = "kid-service") {
    nlohmann::json c = {{"url", url}, {"apiKey", kKey}, {"kindrelId", id}};
    return common::Base64Encode(c.dump());
  }
  void trustedCloud() {
    ASSERT_TRUE(cloud_.Start(kKey));
    std::ofstream(install_ / "site.qkf") << credentials(cloud_.Url("/kindrel"));
  }
  std::vector<std::string> work() {
    return {(install_ / "kindrel").string(), "work", "--logs", "--http", std::to_string(port_)};
  }
  // Serves nothing on the port, which its parameters name.
  std::vector<std::string> silent() {
    // The "sh" after the script becomes $0, so --http and the port are mere positional parameters
    // that sleep never sees, yet they stand on the command line for the service commands to read.
    // exec puts sleep in the shell's place, leaving one process to signal.
    return {"/bin/sh", "-c", "exec sleep 600", "sh", "--http", std::to_string(port_)};
  }
  // Ends the manager of an earlier case and clears its folder, so a test can call this repeatedly.
  // Unless flags hold --start, the unit stays stopped until a command starts it.
  void manage(const std::vector<std::string>& flags, const std::vector<std::string>& command) {
    sim_.Stop();
    fs::remove_all(install_ / "svc");
    ASSERT_TRUE(sim_.Start((install_ / "svc").string(), flags, command));
  }
  Outcome kindrel(const std::string& args) {
    // The address is quoted because a bus address may hold characters the shell would act on, such
    // as a semicolon. The limit of 60 seconds replaces the default 20 and leaves room for commands
    // that wait on the service, such as the 10 seconds of a failing stop.
    return RunKindrel(args, "env DBUS_SYSTEM_BUS_ADDRESS='" + sim_.Address() + "' timeout 60");
  }
  // The link's first attempt comes one reconnect period after the start.
  bool cloudIs(const std::string& word) {
    return common::testing::WaitUntil(
        [&] {
          auto f = cmd::fetchStatus(common::Context(), port_, std::chrono::seconds(2));
          return f && f->status.cloud == word;
        },
        kindrel::kReconnectEvery + common::testing::kDeadline);
  }

  fs::path install_;
  // Optional so that a test can trade the reservation for a new port between cases.
  std::optional<common::testing::ReservedPorts> webPort_;
  int port_ = 0;
  tools::fakecloud::FakeCloud cloud_;
  tools::svcsim::SvcSim sim_;
};

// The status command exits with 0 when the service runs and its link is ok, with 1 when it runs
// but is silent or still connecting, and with 3 when it is stopped.
TEST_F(ManagedService, StatusExitCodes) {
  // A cloud whose port takes the connection and never answers keeps the link connecting.
  HeldPort hold;
  ASSERT_NE(hold.Port(), 0);
  // The kernel completes the TCP connection from the listen backlog although nothing accepts it,
  // so the client's TLS handshake waits for a reply that never comes.
  const std::string silentCloud =
      credentials("wss://localhost:" + std::to_string(hold.Port()) + "/kindrel");
  // Called for the running cloud and its URL; the site.qkf it writes is replaced in each case
  // below.
  trustedCloud();
  const std::string okCloud = credentials(cloud_.Url("/kindrel"));

  struct Case {
    const char* name;
    bool started;
    bool standIn;       // the silent stand-in instead of kindrel work
    std::string qkf;    // the credentials of kindrel work
    std::string cloud;  // the state to wait for first; empty: none
    int code;
  };
  const Case cases[] = {
      {"stopped", false, false, okCloud, "", 3},
      {"running with its API silent", true, true, "", "", 1},
      {"connecting", true, false, silentCloud, "connecting", 1},
      {"ok", true, false, okCloud, "ok", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With a port of its own, no case can take an answer from the previous case's service for its
    // own.
    port_ = webPort_.emplace().First();
    std::ofstream(install_ / "site.qkf") << c.qkf;
    std::vector<std::string> flags;
    if (c.started) flags.push_back("--start");
    manage(flags, c.standIn ? silent() : work());
    // Without this wait the "ok" case could ask while the link is still connecting and get 1
    // instead of 0.
    if (!c.cloud.empty()) {
      ASSERT_TRUE(cloudIs(c.cloud)) << sim_.ServiceLog();
    }
    Outcome o = kindrel("status");
    EXPECT_EQ(o.code, c.code) << o.out << o.err;
  }
}

TEST_F(ManagedService, StatusJsonOfAServiceNotInstalled) {
  // The manager knows only other.service, so the look-up of quelda-kindrel finds no unit. There is
  // then no unit command line to take the port from, hence the explicit --port.
  manage({"--unit", "other.service"}, work());
  Outcome o = kindrel("status --json --port " + std::to_string(port_));
  EXPECT_EQ(o.code, 3) << o.err;
  // With exceptions off, output that is not JSON gives a discarded value, and the next check fails
  // and prints it.
  auto doc = nlohmann::json::parse(o.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << o.out;
  EXPECT_EQ(doc["service"]["state"], "not-installed");
  EXPECT_EQ(doc["service"]["name"], "quelda-kindrel");
  EXPECT_EQ(doc["port"], port_);
  EXPECT_TRUE(doc["kindrel"].is_null());
  EXPECT_TRUE(doc["error"].get<std::string>().starts_with("request status: ")) << o.out;
}

TEST_F(ManagedService, StartRestartStop) {
  trustedCloud();
  // The unit begins stopped, so the start count follows the commands alone: 1 after start, still 1
  // after the second start, 2 after restart.
  manage({}, work());
  // The port comes from the unit's command line.
  Outcome started = kindrel("start");
  EXPECT_EQ(started.code, 0) << started.err << sim_.ServiceLog();
  EXPECT_NE(started.err.find("● Starting quelda-kindrel…\n"), std::string::npos) << started.err;
  EXPECT_NE(started.err.find("● Started in "), std::string::npos) << started.err;
  EXPECT_FALSE(started.out.empty());
  EXPECT_EQ(sim_.State(), "active");

  Outcome again = kindrel("start");
  EXPECT_EQ(again.code, 0);
  EXPECT_NE(again.err.find("● Already running"), std::string::npos) << again.err;
  EXPECT_EQ(sim_.Starts(), 1);

  // A new process id proves that the process was replaced, not just that the command reported it.
  int before = sim_.Pid();
  Outcome restarted = kindrel("restart");
  EXPECT_EQ(restarted.code, 0) << restarted.err;
  EXPECT_NE(restarted.err.find("● Restarted in "), std::string::npos) << restarted.err;
  EXPECT_EQ(sim_.Starts(), 2);
  EXPECT_NE(sim_.Pid(), before);

  Outcome stopped = kindrel("stop");
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_NE(stopped.err.find("● Stopped in "), std::string::npos) << stopped.err;
  EXPECT_EQ(sim_.State(), "inactive");

  Outcome idle = kindrel("stop");
  EXPECT_EQ(idle.code, 0) << idle.err;
  EXPECT_NE(idle.err.find("● quelda-kindrel was not running\n"), std::string::npos) << idle.err;
}

TEST_F(ManagedService, FailuresOfTheManager) {
  // A kindrel made to fail: a setting that does not parse ends kindrel work at its start.
  std::vector<std::string> failing = work();
  // The service's command becomes env, the setting, then kindrel work with its arguments, so the
  // bad setting reaches the service but not the command under test.
  failing.insert(failing.begin(), {"/usr/bin/env", "KINDREL_BROADCAST=not-an-address"});
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::vector<std::string> command;
    std::string args;
    std::string lines;
  };
  // Each failing unit is restarted only a minute later, so the failure is what the command sees.
  const Case cases[] = {
      {"denied",
       {"--deny"},
       work(),
       "start",
       "  ○ Not enough privileges to start the service\n"
       "    Run: sudo kindrel start\n"},
      {"dies right after its start",
       {"--die-after-start", "--restart-sec", "60000"},
       work(),
       "start",
       "  ○ Failed to start: service quelda-kindrel stopped right after start: activating "
       "(auto-restart) (Result: signal), main process code=killed, status=9/KILL; see "
       "service.log\n"},
      {"restarted, made to fail",
       {"--restart-sec", "60000"},
       failing,
       "restart",
       "  ○ Failed to restart: service quelda-kindrel stopped right after start: activating "
       "(auto-restart) (Result: exit-code), main process code=exited, status=1; see "
       "service.log\n"},
      {"not installed",
       {"--unit", "other.service"},
       work(),
       "stop",
       "  ○ Service quelda-kindrel is not installed\n"
       "    Install it from the source folder: sudo make install\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manage(c.flags, c.command);
    Outcome o = kindrel(c.args);
    EXPECT_EQ(o.code, 1);
    // Searched as one piece, so in the two-line cases the hint must directly follow its failure.
    EXPECT_NE(o.err.find(c.lines), std::string::npos) << o.err;
  }
}

TEST_F(ManagedService, StopWhileAnotherInstanceAnswers) {
  manage({"--start"}, silent());
  // Started by hand, outside the manager, on the same port.
  pid_t other = Spawn({(install_ / "kindrel").string(), "work", "--http", std::to_string(port_)},
                      "/dev/null", "/dev/null");
  ASSERT_NE(other, 0);
  bool answers = common::testing::WaitUntil([&] {
    return cmd::fetchStatus(common::Context(), port_, std::chrono::seconds(2)).has_value();
  });
  // The child is ended before any assertion, since a failing one would leave the test with the
  // child still running.
  Outcome o = answers ? kindrel("stop") : Outcome{};
  (void)Terminate(other);
  ASSERT_TRUE(answers);
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(o.err.find("  ○ Failed to stop: kindrel still answers on port " +
                       std::to_string(port_) + " after 10s\n"),
            std::string::npos)
      << o.err;
  // The unit itself did stop; the exit code 1 comes from the port that still answers.
  EXPECT_EQ(sim_.State(), "inactive");
}

// Three sources meet one running service, and the start count tells how far each got: a directory
// is refused before the service is touched (1), an unreadable file fails after the stop and brings
// a second start (2), and a good file brings the third (3).
TEST_F(ManagedService, UpdateConfig) {
  trustedCloud();
  const std::string old = Slurp(install_ / "site.qkf");
  manage({"--start"}, work());
  // The connecting state is enough to show that the service is up; the update does not need a
  // finished link.
  ASSERT_TRUE(cloudIs("connecting")) << sim_.ServiceLog();
  fs::path downloads = TempDir("kindrel-downloads");

  Outcome dir = kindrel("update-config " + downloads.string());
  EXPECT_EQ(dir.code, 1);
  EXPECT_NE(
      dir.err.find("  ○ Failed to update the config: " + downloads.string() + " is a directory\n"),
      std::string::npos)
      << dir.err;
  EXPECT_EQ(sim_.Starts(), 1);
  EXPECT_EQ(sim_.State(), "active");

  // A source that cannot be read: the service is started again with the old credentials.
  fs::path fifo = downloads / "fifo.qkf";
  // A FIFO is not a directory, so it gets past the refusal above and fails only when it is to be
  // read.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Outcome failed = kindrel("update-config " + fifo.string());
  EXPECT_EQ(failed.code, 1);
  EXPECT_NE(failed.err.find("  ○ Failed to update the config: "), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find("● Starting quelda-kindrel again…\n"), std::string::npos) << failed.err;
  EXPECT_EQ(sim_.Starts(), 2);
  EXPECT_EQ(sim_.State(), "active");
  EXPECT_EQ(qkfNames(install_), std::vector<std::string>{"site.qkf"});
  EXPECT_EQ(Slurp(install_ / "site.qkf"), old);

  // The different id makes the text differ from the old credentials, so the comparison below can
  // tell which are installed.
  const std::string fresh = credentials(cloud_.Url("/kindrel"), "kid-fresh");
  std::ofstream(downloads / "new.qkf") << fresh;
  Outcome replaced = kindrel("update-config " + (downloads / "new.qkf").string());
  EXPECT_EQ(replaced.code, 0) << replaced.err;
  // One time, for the whole run.
  EXPECT_EQ(count(replaced.err, "Started in "), 1u) << replaced.err;
  EXPECT_EQ(count(replaced.err, "Stopped in "), 0u) << replaced.err;
  // The installed name does not follow the source's new.qkf, and the former site.qkf is gone,
  // leaving a single credentials file.
  EXPECT_EQ(qkfNames(install_), std::vector<std::string>{"config.qkf"});
  EXPECT_EQ(Slurp(install_ / "config.qkf"), fresh);
  // The file holds the API key, so group and others must have no bit at all: 0600 passes, 0640
  // fails.
  EXPECT_EQ(fs::status(install_ / "config.qkf").permissions() &
                (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
  EXPECT_EQ(sim_.Starts(), 3);
  fs::remove_all(downloads);
}

}  // namespace
}  // namespace kindrel::testing
