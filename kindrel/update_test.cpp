// The self-update end to end, as an installation lives through it: test builds of kindrel (2.0.0,
// 2.0.1, a 2.0.1 that fails right after its boot check and one that fails before it) run as the
// service unit of the simulated service manager, which restarts them on exit code 75 and after a
// failure, with the fake cloud offering 2.0.1 over HTTPS; the local page drives one install in
// Chromium. Everything runs in a network namespace of its own with only the loopback interface
// (root or CAP_SYS_ADMIN needed, skipped otherwise).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "common/base64.hpp"
#include "common/testing.hpp"
#include "kindrel/internal/httpclient/client.hpp"
#include "kindrel/internal/updater/archive_testing.hpp"
#include "kindrel/internal/updater/state.hpp"
#include "kindrel/internal/updater/updater_testing.hpp"
#include "kindrel/process_testing.hpp"
#include "tools/fakecloud/fake_cloud.hpp"
#include "tools/localpage/checks.hpp"
#include "tools/radiosim/discovery_role.hpp"
#include "tools/svcsim/harness.hpp"

namespace kindrel::testing {
namespace {

using namespace std::chrono_literals;

const fs::path kBuilds = VESK_BINARY_DIR "/bin/update-test";

// One installation folder with the fake cloud's credentials and the start-file key, served by
// the simulated manager on a web port of its own.
class UpdateEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!EnterLoopbackNamespace()) GTEST_SKIP() << "no network namespace of our own";
    dir_ = TempDir("kindrel-update");
    port_ = webPort_.First();
    fs::create_directories(dir_ / "install");
    ASSERT_TRUE(cloud_.Start("k-e2e"));
    nlohmann::json credentials = {
        {"url", cloud_.Url("/kindrel")}, {"apiKey", "k-e2e"}, {"kindrelId", "kid-e2e"}};
    std::ofstream(dir_ / "install" / "site.qkf") << common::Base64Encode(credentials.dump());
    std::ofstream(dir_ / "ca.pem") << tools::fakecloud::FakeCloud::CaPem();
    ::setenv("KINDREL_TEST_ROOTS", (dir_ / "ca.pem").c_str(), 1);
    ::setenv("VESK_KEY_FILE", (dir_ / "start.key").c_str(), 1);
  }
  void TearDown() override {
    sim_.Stop();
    cloud_.Stop();
    ::unsetenv("KINDREL_TEST_ROOTS");
    ::unsetenv("VESK_KEY_FILE");
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  fs::path Installed(const std::string& name) const { return dir_ / "install" / name; }
  void Install(const std::string& build) {
    fs::copy_file(kBuilds / build, Installed("kindrel"), fs::copy_options::overwrite_existing);
  }
  void StartService(const std::vector<std::string>& flags = {"--start"}) {
    ASSERT_TRUE(sim_.Start(
        (dir_ / "svcsim").string(), flags,
        {Installed("kindrel").string(), "work", "--logs", "--http", std::to_string(port_)}));
  }
  // The fake cloud serves 2.0.1 as a tar.gz archive and offers it on every release check.
  void Offer201() {
    std::string archive =
        updater::testing::WriteArchive(dir_.string(), updater::testing::Format::TarGz,
                                       {{"kindrel", Slurp(kBuilds / "kindrel-2.0.1")}});
    auto info = cloud_.Artifact("kindrel-2.0.1", archive);
    ASSERT_TRUE(info);
    ASSERT_TRUE(cloud_.Releases({}, {200, updater::testing::Release201(*info).dump(), 0}));
  }

  common::Result<httpclient::Response> Api(const std::string& method, const std::string& path,
                                           const std::string& body = "") {
    httpclient::Options options;
    options.timeout = 5s;
    options.proxyFromEnvironment = false;
    httpclient::Request request{
        method, "http://127.0.0.1:" + std::to_string(port_) + path, {}, body};
    if (!body.empty()) request.headers.push_back({"Content-Type", "application/json"});
    return httpclient::Client(options).Do(common::Context::Background(), request);
  }
  // The version text that /api/version answers; empty while nothing answers.
  std::string Version() {
    auto r = Api("GET", "/api/version");
    if (!r || r->status != 200) return "";
    return nlohmann::json::parse(r->body, nullptr, false).value("version", "");
  }
  bool AwaitVersion(const std::string& version) {
    return common::testing::WaitUntil(
        [&] { return Version().starts_with("Current version: " + version + " "); }, 60s);
  }
  // What a finished install of that build leaves behind: it in place, the old one in backup/.
  void SwapIn(const std::string& build) {
    fs::create_directories(dir_ / "staging");
    fs::copy_file(kBuilds / build, dir_ / "staging" / "kindrel");
    updater::record pending;
    pending.from = "2.0.0";
    pending.to = "2.0.1";
    auto swapped = updater::store(Installed("").string())
                       .swap({{"kindrel", (dir_ / "staging" / "kindrel").string()}}, pending);
    ASSERT_TRUE(swapped) << swapped.error().Message();
  }
  // The svcsim flags of the installed unit's step before each start, with this folder.
  std::vector<std::string> WithUnitStep() const {
    const std::string install = (dir_ / "install").string();
    return {"--start", "--exec-start-pre",
            "-" + install + "/.update/backup/kindrel boot-check " + install};
  }
  // The unit's step rolled 2.0.1 back at the fourth start, before the program ran again.
  void ExpectRolledBackByTheUnitStep() {
    ASSERT_TRUE(AwaitVersion("2.0.0")) << Diagnosis();
    updater::record r = Saved();
    EXPECT_EQ(r.phase, updater::kPhaseRolledBack);
    EXPECT_EQ(r.error, "version 2.0.1 did not start properly 3 times");
    EXPECT_EQ(r.starts, 4);
    EXPECT_EQ(r.badVersions, std::vector<std::string>{"2.0.1"});
    EXPECT_EQ(sim_.Starts(), 4) << Diagnosis();
  }
  updater::record Saved() const {
    auto r = updater::store(dir_.string() + "/install").load();
    return r.value_or(updater::record{});
  }
  std::string Diagnosis() const { return sim_.Log() + "\n--- service ---\n" + sim_.ServiceLog(); }

  fs::path dir_;
  common::testing::ReservedPorts webPort_;
  int port_ = 0;
  tools::fakecloud::FakeCloud cloud_;
  tools::svcsim::SvcSim sim_;
};

// 2.0.0 installs 2.0.1 on request, exits with 75, and the 2.0.1 that the manager starts
// confirms itself through its own web port and commits.
TEST_F(UpdateEndToEnd, InstallThroughTheApiRestartsOnTheNewVersionWhichCommits) {
  Install("kindrel-2.0.0");
  ASSERT_NO_FATAL_FAILURE(Offer201());
  StartService();
  ASSERT_TRUE(AwaitVersion("2.0.0")) << Diagnosis();

  auto checked = Api("POST", "/api/update", R"({"action":"check"})");
  ASSERT_TRUE(checked);
  ASSERT_EQ(checked->status, 200) << checked->body;
  auto status = nlohmann::json::parse(checked->body);
  EXPECT_EQ(status["latest"], "2.0.1");
  EXPECT_EQ(status["installable"], true);
  auto installing = Api("POST", "/api/update", R"({"action":"install"})");
  ASSERT_TRUE(installing);
  ASSERT_EQ(installing->status, 202) << installing->body;

  ASSERT_TRUE(AwaitVersion("2.0.1")) << Diagnosis();
  ASSERT_TRUE(
      common::testing::WaitUntil([&] { return Saved().phase == updater::kPhaseCommitted; }, 30s))
      << Diagnosis();
  updater::record r = Saved();
  EXPECT_EQ(r.from, "2.0.0");
  EXPECT_EQ(r.to, "2.0.1");
  EXPECT_EQ(r.attempts, 1);
  EXPECT_EQ(sim_.Starts(), 2);
  // The line follows the record.
  EXPECT_TRUE(common::testing::WaitUntil([&] {
    return sim_.ServiceLog().find("Updater: version 2.0.1 confirmed") != std::string::npos;
  })) << Diagnosis();
  auto after = Api("GET", "/api/update");
  ASSERT_TRUE(after);
  auto last = nlohmann::json::parse(after->body)["lastResult"];
  EXPECT_EQ(last["phase"], "committed");
  EXPECT_FALSE(fs::exists(Installed(".update/backup")));
}

// A swapped-in 2.0.1 that fails after each boot check is counted three times and rolled back at
// its fourth start; the restored 2.0.0 runs and reports the rollback.
TEST_F(UpdateEndToEnd, VersionThatNeverComesUpIsRolledBackAtItsFourthStart) {
  Install("kindrel-2.0.0");
  ASSERT_NO_FATAL_FAILURE(SwapIn("kindrel-2.0.1-failing"));

  StartService();
  ASSERT_TRUE(AwaitVersion("2.0.0")) << Diagnosis();
  updater::record r = Saved();
  EXPECT_EQ(r.phase, updater::kPhaseRolledBack);
  EXPECT_EQ(r.error, "version 2.0.1 did not start properly 3 times");
  EXPECT_EQ(r.attempts, 4);
  EXPECT_EQ(r.badVersions, std::vector<std::string>{"2.0.1"});
  EXPECT_EQ(sim_.Starts(), 5);
  EXPECT_NE(sim_.ServiceLog().find("Work: new version kept failing to start, rolled back. "
                                   "Restarting on the previous version"),
            std::string::npos)
      << Diagnosis();
  auto status = Api("GET", "/api/update");
  ASSERT_TRUE(status);
  auto body = nlohmann::json::parse(status->body);
  EXPECT_EQ(body["state"], "error");
  EXPECT_EQ(body["error"], "version 2.0.1 did not start properly 3 times");
  EXPECT_EQ(body["lastResult"]["phase"], "rolled-back");
  EXPECT_TRUE(fs::exists(Installed(".update/failed/kindrel")));
}

// With the unit's step, a 2.0.1 that fails after its boot check and one whose `work` fails before
// it (as on a flag it cannot parse) are rolled back alike: three starts, and the fourth runs
// 2.0.0.
TEST_F(UpdateEndToEnd, TheUnitStepRollsBackAVersionThatFailsAfterItsBootCheck) {
  Install("kindrel-2.0.0");
  ASSERT_NO_FATAL_FAILURE(SwapIn("kindrel-2.0.1-failing"));
  StartService(WithUnitStep());
  ExpectRolledBackByTheUnitStep();
  EXPECT_EQ(Saved().attempts, 3);
}

TEST_F(UpdateEndToEnd, TheUnitStepRollsBackAVersionThatFailsBeforeItsBootCheck) {
  Install("kindrel-2.0.0");
  ASSERT_NO_FATAL_FAILURE(SwapIn("kindrel-2.0.1-early-exit"));
  StartService(WithUnitStep());
  ExpectRolledBackByTheUnitStep();
  EXPECT_EQ(Saved().attempts, 0);
}

// The page of 2.0.0 offers 2.0.1 while a device is busy: a simulated radio that discovery finds
// on the loopback network, and a stand-in vesk that the cloud's start keeps running. After the
// install the manager restarts the service only when the test starts it, as a slow restart.
class PageInstall : public UpdateEndToEnd {
 protected:
  void SetUp() override {
    UpdateEndToEnd::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "no chromium";
    ::setenv("KINDREL_BROADCAST", "127.255.255.255", 1);
    ::setenv("VESK_TESTCHILD_MODE", "term0", 1);
    tools::radiosim::DiscoveryReply zarn;
    zarn.serial = 42;
    zarn.date = {0x12, 0x34};
    zarn.port = 50002;
    tools::radiosim::DiscoveryScript script;
    script.replies = {zarn};
    radio_ = std::make_unique<tools::radiosim::DiscoveryResponder>(script);
    ASSERT_TRUE(radio_->Start());
    Install("kindrel-2.0.0");
    fs::copy_file(VESK_BINARY_DIR "/bin/vesk-testchild", Installed("vesk"));
    ASSERT_NO_FATAL_FAILURE(Offer201());
    StartService({"--start", "--restart-sec", "3600000"});
    ASSERT_TRUE(AwaitVersion("2.0.0")) << Diagnosis();
    // The device report loop, and with it discovery, runs while the link is up; the link's
    // first attempt comes one reconnect period after the start.
    const std::string serial = "QZR06123400042";
    ASSERT_TRUE(common::testing::WaitUntil(
        [&] {
          auto r = Api("GET", "/api/devices");
          return r && r->body.find(serial) != std::string::npos;
        },
        60s))
        << Diagnosis();
    ASSERT_TRUE(cloud_.Event("start-connection",
                             R"({"deviceId":")" + serial + R"(","url":"wss://relay.test/s/1"})"));
    ASSERT_TRUE(common::testing::WaitUntil([&] {
      auto r = Api("GET", "/api/update");
      return r && nlohmann::json::parse(r->body, nullptr, false).value("devicesBusy", 0) == 1;
    })) << Diagnosis();
    auto checked = Api("POST", "/api/update", R"({"action":"check"})");
    ASSERT_TRUE(checked && checked->status == 200) << Diagnosis();
  }
  void TearDown() override {
    UpdateEndToEnd::TearDown();
    radio_.reset();
    ::unsetenv("KINDREL_BROADCAST");
    ::unsetenv("VESK_TESTCHILD_MODE");
  }

  std::vector<nlohmann::json> RunPage(const std::string& mode) {
    return tools::localpage::RunChecks(
        "install_check.mjs", "http://127.0.0.1:" + std::to_string(port_) + " " + mode + " 2.0.1",
        [&](const std::string& op) {
          if (op == "up") {
            restarted_ = RunKindrel("start", "env DBUS_SYSTEM_BUS_ADDRESS='" + sim_.Address() +
                                                 "' KINDREL_INSTALL_DIR='" +
                                                 Installed("").string() + "' timeout 60");
          }
        });
  }

  std::unique_ptr<tools::radiosim::DiscoveryResponder> radio_;
  Outcome restarted_;
};

TEST_F(PageInstall, ConfirmedOverTheBusyDeviceAndReloadedOnTheNewVersion) {
  auto checks = RunPage("reload");
  tools::localpage::ExpectChecks(
      checks, {"busy install is confirmed and forced", "restarting while the service is down",
               "reload on the new version"});
  EXPECT_EQ(restarted_.code, 0) << restarted_.err;
  EXPECT_EQ(sim_.Starts(), 2);
  EXPECT_NE(sim_.ServiceLog().find("Runner: vesk for device(QZR06123400042) stopped"),
            std::string::npos)
      << Diagnosis();
}

TEST_F(PageInstall, NoNewVersionWithin180SecondsShowsTheFailure) {
  auto checks = RunPage("fail");
  tools::localpage::ExpectChecks(
      checks, {"busy install is confirmed and forced", "restarting while the service is down",
               "nothing within 180 s shows the failure"});
  EXPECT_EQ(sim_.Starts(), 1);
}

}  // namespace
}  // namespace kindrel::testing
