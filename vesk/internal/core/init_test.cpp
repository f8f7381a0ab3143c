#include "vesk/internal/core/init.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "common/seal.hpp"
#include "vesk/internal/flag/args.hpp"

namespace vesk::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kKeyHex = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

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

  void SetUp() override {
    std::vector<uint8_t> key;
    for (size_t i = 0; i < kKeyHex.size(); i += 2) {
      key.push_back(static_cast<uint8_t>(std::stoi(kKeyHex.substr(i, 2), nullptr, 16)));
    }
    // Nothing listens on port 1: the relay link stays down and the engine redials.
    std::string record =
        R"({"deviceInfo":{"serial":"QZR0512345","ip":"127.0.0.1","port":"50001"},)"
        R"("url":"ws://127.0.0.1:1/relay","iceServers":[],"restrictions":{"tx_enabled":false}})";
    std::ofstream((dir_ / "start.qkf").string()) << *common::EncryptAES(record, key);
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
    const size_t threadsBefore = ThreadCount();
    {
      // With the environment's level the run's lines reach the error writer as they are logged.
      AppOptions options = Options();
      options.logLevel = "INFO";
      App app(std::move(options), errors);
      auto run = std::async(std::launch::async, [&] { return app.StartApp(common::Context()); });
      ASSERT_EQ(deviceStarted.get_future().wait_for(10s), std::future_status::ready);
      raise(sig);
      ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
      EXPECT_TRUE(run.get());
    }
    EXPECT_EQ(serial, "QZR0512345");
    EXPECT_EQ(closed.load(), 1);
    EXPECT_EQ(receiving.load() > 0, true);
    EXPECT_NE(errors.Text().find("StartApp:gracefully stopped"), std::string::npos);
    EXPECT_EQ(errors.Text().find("vesk: log of this run"), std::string::npos);
    EXPECT_EQ(ThreadCount(), threadsBefore);
  }
}

TEST_F(StartAppTest, AFailedDriverBuildEndsWithTheWorkChainAndTheLogDump) {
  const size_t threadsBefore = ThreadCount();
  common::Status run;
  {
    App app(Options(common::Fail(common::Error("device did not answer"))), errors);
    run = app.StartApp(common::Context());
  }
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().Message(), "work: build device: device did not answer");
  EXPECT_TRUE(errors.Text().starts_with("vesk: log of this run:\n")) << errors.Text();
  EXPECT_TRUE(errors.Text().ends_with("vesk: end of log\n")) << errors.Text();
  EXPECT_EQ(ThreadCount(), threadsBefore);
}

}  // namespace
}  // namespace vesk::core
