#include "vesk/internal/core/init.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "common/ftdi/fake/fake_device.hpp"
#include "common/seal.hpp"
#include "common/testing.hpp"
#include "tools/radiosim/zimi_role.hpp"
#include "tools/relay/relay.hpp"
#include "vesk/internal/core/build.hpp"
#include "vesk/internal/flag/args.hpp"

namespace vesk::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kKeyHex = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// The command line is read once per process, so every test here runs against the same start
// file, written before each run.
class StartAppTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("vesk-startapp-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::string key = (dir_ / "start.key").string();
    std::ofstream(key) << kKeyHex << "\n";
    ::chmod(key.c_str(), 0600);
    ::setenv("VESK_KEY_FILE", key.c_str(), 1);
    static std::string info = "-info=" + (dir_ / "start.qkf").string();
    static const char* argv[] = {"vesk", info.c_str()};
    flag::InitCommandLine(2, argv);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // Nothing listens on port 1: the relay link stays down and the engine redials.
  void SetUp() override { WriteStartFile("ws://127.0.0.1:1/relay"); }

  static void WriteStartFile(const std::string& url, const std::string& serial = "QZR0512345") {
    std::vector<uint8_t> key;
    for (size_t i = 0; i < kKeyHex.size(); i += 2) {
      key.push_back(static_cast<uint8_t>(std::stoi(kKeyHex.substr(i, 2), nullptr, 16)));
    }
    std::string record = R"({"deviceInfo":{"serial":")" + serial +
                         R"(","ip":"127.0.0.1","port":"50001"},"url":")" + url +
                         R"(","iceServers":[],"restrictions":{"tx_enabled":false}})";
    std::ofstream((dir_ / "start.qkf").string(), std::ios::trunc)
        << *common::EncryptAES(record, key);
  }

  // A device whose runner start is the sign that the watchdog is about to run.
  AppOptions Options(common::Status buildResult = {}) {
    AppOptions options;
    options.timeouts = Timeouts{1h, 1h, 1h};
    options.builders.buildDevice = [this, buildResult](
                                       const common::Context&, client::Connection&, TaskQueue&,
                                       const DeviceInfo& device) -> common::Result<DeviceSet> {
      serial = device.serial;
      if (!buildResult) return common::Fail(buildResult.error());
      DeviceSet set;
      set.startDevice = [this](const common::Context&) { deviceStarted.set_value(); };
      set.close = [this] { ++closed; };
      return set;
    };
    options.builders.newUserSession = [this](const DeviceSet&, logs::Buffer&, LogLevels&,
                                             client::Connection&, ConnectionEngine&,
                                             const Restrictions&, TaskQueue&) {
      struct Session final : UserSession {
        std::atomic<int>* receiving;
        void DisconnectLogs() override {}
        void Receive(const common::Context& ctx) override {
          ++*receiving;
          ctx.Wait();
        }
      };
      auto s = std::make_unique<Session>();
      s->receiving = &receiving;
      return std::unique_ptr<UserSession>(std::move(s));
    };
    return options;
  }

  static inline fs::path dir_;
  std::string serial;
  std::promise<void> deviceStarted;
  std::atomic<int> closed{0};
  std::atomic<int> receiving{0};
  common::StringWriter errors;
};

TEST_F(StartAppTest, ASignalWhileTheWatchdogRunsEndsTheRunCleanly) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    deviceStarted = {};
    closed = 0;
    errors.Clear();
    const common::testing::ThreadCheck threads;
    {
      // With the environment's level the run's lines reach the error writer as they are logged.
      AppOptions options = Options();
      options.logLevel = "INFO";
      App app(std::move(options), errors);
      auto run = std::async(std::launch::async, [&] { return app.StartApp(common::Context()); });
      ASSERT_EQ(deviceStarted.get_future().wait_for(common::testing::kDeadline),
                std::future_status::ready);
      raise(sig);
      ASSERT_EQ(run.wait_for(common::testing::kDeadline), std::future_status::ready);
      EXPECT_TRUE(run.get());
    }
    EXPECT_EQ(serial, "QZR0512345");
    EXPECT_EQ(closed.load(), 1);
    EXPECT_EQ(receiving.load() > 0, true);
    EXPECT_NE(errors.Text().find("StartApp:gracefully stopped"), std::string::npos);
    EXPECT_EQ(errors.Text().find("vesk: log of this run"), std::string::npos);
    EXPECT_TRUE(threads.Ended());
  }
}

TEST_F(StartAppTest, AFailedDriverBuildEndsWithTheWorkChainAndTheLogDump) {
  const common::testing::ThreadCheck threads;
  common::Status run;
  {
    App app(Options(common::Fail(common::Error("device did not answer"))), errors);
    run = app.StartApp(common::Context());
  }
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Message(), "work: build device: device did not answer");
  EXPECT_TRUE(errors.Text().starts_with("vesk: log of this run:\n")) << errors.Text();
  EXPECT_TRUE(errors.Text().ends_with("vesk: end of log\n")) << errors.Text();
  EXPECT_TRUE(threads.Ended());
}

// A relay that sends an invalid frame and then stays silent, while keep-alive writes queue
// behind the failed link, cannot hold the run: it ends at the watchdog, with its text.
TEST_F(StartAppTest, AHostileRelayCannotHoldTheRunPastTheWatchdog) {
  tools::relay::Relay relay;
  ASSERT_TRUE(relay.Start());
  WriteStartFile(relay.Url("/vesk"));
  const common::testing::ThreadCheck threads;
  common::Status run;
  {
    AppOptions options = Options();
    options.timeouts = Timeouts{1h, 2s, 1h};
    options.relayTimings = {.dialInterval = 50ms, .pingInterval = 10ms};
    App app(std::move(options), errors);
    auto result = std::async(std::launch::async, [&] { return app.StartApp(common::Context()); });
    ASSERT_TRUE(relay.WaitConnected(10s));
    ASSERT_TRUE(relay.Request({{"op", "raw"}, {"base64", "gwA="}}));  // opcode 3, reserved
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    run = result.get();
  }
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Message(),
            "work: core: timed out waiting for peer connection: cloud is connected, but no "
            "peer-connected, echo or pong came in 2s");
  EXPECT_EQ(closed.load(), 1);
  EXPECT_TRUE(threads.Ended());
}

// The USB receiver through the real driver selection and the simulated FTDI library: a stand-in
// user session starts the radio, the purge of the start fails, and that fatal device error
// ends the run with its text in the error chain.
TEST_F(StartAppTest, AFatalDeviceErrorEndsTheRun) {
  WriteStartFile("ws://127.0.0.1:1/relay", "QZR02A1");
  const common::testing::ThreadCheck threads;
  common::Status run;
  {
    common::ftdi::fake::ScopedFake fake;
    auto device = fake.Lib().Add("QZR02A1", std::vector<uint8_t>(64, 0xFF));
    tools::radiosim::ZimiRole role(device, {});
    device->FailCall("Purge");
    AppOptions options = Options();
    options.builders.buildDevice = DeviceBuilder();
    options.builders.newUserSession = [](const DeviceSet& set, logs::Buffer&, LogLevels&,
                                         client::Connection&, ConnectionEngine&,
                                         const Restrictions&, TaskQueue&) {
      struct Session final : UserSession {
        std::shared_ptr<dataHandler::Driver> driver;
        void DisconnectLogs() override {}
        void Receive(const common::Context& ctx) override {
          driver->Start();
          ctx.Wait();
        }
      };
      auto s = std::make_unique<Session>();
      s->driver = std::static_pointer_cast<deviceSet>(set.roles)->driver;
      return std::unique_ptr<UserSession>(std::move(s));
    };
    App app(std::move(options), errors);
    auto started = std::async(std::launch::async, [&] { return app.StartApp(common::Context()); });
    ASSERT_EQ(started.wait_for(common::testing::kDeadline), std::future_status::ready);
    run = started.get();
    EXPECT_EQ(device->Calls().back(), "Close");
  }
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Message(), "work: device: pirel zimi: failed to purge device");
  EXPECT_TRUE(threads.Ended());
}

}  // namespace
}  // namespace vesk::core
