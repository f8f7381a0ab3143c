#include "vesk/internal/core/init.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "common/captured_text.hpp"
#include "common/ftdi/fake/fake_device.hpp"
#include "common/seal.hpp"
#include "common/testing.hpp"
#include "common/websocket/client.hpp"
#include "tools/radiosim/zimi_role.hpp"
#include "tools/relay/relay.hpp"
#include "vesk/internal/client/user/dataHandler/test_support.hpp"
#include "vesk/internal/core/build.hpp"
#include "vesk/internal/core/user_session.hpp"
#include "vesk/internal/flag/args.hpp"
#include "vesk/internal/flag/runtime.hpp"
#include "vesk/pkg/logs/capture.hpp"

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

  // A device over the recording driver and the real stream storage of the command tests; a
  // user session whose receive loop starting is the sign that the watchdog is about to run.
  AppOptions Options(common::Status buildResult = {}) {
    AppOptions options;
    options.timeouts = Timeouts{1h, 1h, 1h};
    options.builders.buildDevice = [this, buildResult](
                                       const common::Context&, client::Connection& conn,
                                       device::outbox::Outbox& outbox, TaskQueue& tasks,
                                       const DeviceInfo& device) -> common::Result<deviceSet> {
      serial = device.serial;
      if (!buildResult) return common::Fail(buildResult.error());
      deviceSet set;
      set.streams = radio.storage;
      // The fixture owns the driver; the set only points at it.
      set.driver = std::shared_ptr<client::user::dataHandler::Driver>(std::shared_ptr<void>(),
                                                                      &radio.driver);
      set.cw = std::shared_ptr<client::user::dataHandler::CWDriver>(std::shared_ptr<void>(),
                                                                    &radio.driver);
      set.device = device::New(conn, outbox, tasks, set.streams);
      set.close = [this] { ++closed; };
      return set;
    };
    options.builders.newUserSession = [this](const deviceSet&, logs::Buffer&, LogLevels&,
                                             client::Connection&, device::outbox::Outbox&,
                                             ConnectionEngine&, const Restrictions&, TaskQueue&) {
      struct Session final : UserSession {
        std::atomic<int>* receiving;
        std::promise<void>* started;
        void DisconnectLogs() override {}
        void Receive(const common::Context& ctx) override {
          if (++*receiving == 1) started->set_value();
          ctx.Wait();
        }
      };
      auto s = std::make_unique<Session>();
      s->receiving = &receiving;
      s->started = &deviceStarted;
      return std::unique_ptr<UserSession>(std::move(s));
    };
    return options;
  }

  static inline fs::path dir_;
  client::user::dataHandler::testing::Fixture radio;
  std::string serial;
  std::promise<void> deviceStarted;
  std::atomic<int> closed{0};
  std::atomic<int> receiving{0};
  common::CapturedText errors;
};

TEST_F(StartAppTest, ASignalWhileTheWatchdogRunsEndsTheRunCleanly) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    deviceStarted = {};
    receiving = 0;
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

// A remote user at the relay's /user: its messages reach vesk, vesk's come back.
class RelayUser {
 public:
  common::Status Connect(tools::relay::Relay& relay) {
    common::websocket::Options o;
    o.proxyFromEnvironment = false;
    o.readTimeout = common::testing::kDeadline;
    auto ws = common::websocket::Dial(common::Context(), relay.Url("/user"), o);
    if (!ws) return common::Fail(ws.error());
    ws_ = std::move(*ws);
    return {};
  }
  common::Status Send(std::string_view text) {
    return ws_->Write(common::websocket::FrameType::Text, text);
  }
  // The relay carries every message of vesk as a binary one, so a JSON text is told from a frame
  // by its first byte: a frame starts with its type, 0 to 4.
  // The next JSON text; frames are kept apart.
  common::Result<std::string> NextText() {
    for (;;) {
      auto m = ws_->Read();
      if (!m) return common::Fail(m.error());
      if (m->data.starts_with('{')) return m->data;
      frames.push_back(std::move(m->data));
    }
  }
  // The next frame, JSON texts skipped.
  common::Result<std::string> NextFrame() {
    if (!frames.empty()) {
      std::string f = std::move(frames.front());
      frames.erase(frames.begin());
      return f;
    }
    for (;;) {
      auto m = ws_->Read();
      if (!m) return common::Fail(m.error());
      if (!m->data.starts_with('{')) return m->data;
    }
  }
  // Closes the link and joins its I/O thread.
  void Leave() { ws_.reset(); }

  std::vector<std::string> frames;

 private:
  std::unique_ptr<common::websocket::Socket> ws_;
};

// The real engine, user session and session runner over the local relay, with a user at /user.
class RelayUserTest : public StartAppTest {
 protected:
  void SetUp() override {
    tools::relay::RelayOptions options;
    options.announcePeers = true;
    ASSERT_TRUE(relay_.Start(options));
    WriteStartFile(relay_.Url("/vesk"));
  }
  // A run that a failed assertion left behind ends here.
  void TearDown() override {
    if (!run_.valid()) return;
    (void)relay_.Event("vesk_down");
    run_.wait();
  }
  AppOptions UserOptions(std::string logLevel) {
    AppOptions options = Options();
    options.builders.newUserSession = newUserSession;
    options.relayTimings.dialInterval = 50ms;
    options.logLevel = std::move(logLevel);
    return options;
  }
  void Begin(AppOptions options) {
    app_ = std::make_unique<App>(std::move(options), errors);
    run_ = std::async(std::launch::async, [this] { return app_->StartApp(common::Context()); });
    ASSERT_TRUE(relay_.WaitConnected(common::testing::kDeadline));
    ASSERT_TRUE(user_.Connect(relay_));
  }
  // The cloud's stop order ends the run cleanly.
  void End() {
    user_.Leave();
    ASSERT_TRUE(relay_.Event("vesk_down"));
    ASSERT_EQ(run_.wait_for(common::testing::kDeadline), std::future_status::ready);
    EXPECT_TRUE(run_.get());
    app_.reset();
  }
  static size_t Occurrences(std::string_view text, std::string_view needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }
  size_t Lines(std::string_view needle) { return Occurrences(errors.Text(), needle); }
  bool AwaitLine(std::string_view needle, size_t n, common::Duration limit) {
    return errors.Await([&](std::string_view text) { return Occurrences(text, needle) >= n; },
                        limit);
  }

  tools::relay::Relay relay_;
  RelayUser user_;
  std::unique_ptr<App> app_;
  std::future<common::Status> run_;
};

TEST_F(RelayUserTest, CommandsGetTheirRepliesAndReachTheRadio) {
  const common::testing::ThreadCheck threads;
  Begin(UserOptions("DEBUG"));
  ASSERT_TRUE(user_.Send(R"({"event":"vesk_info"})"));
  auto info = user_.NextText();
  ASSERT_TRUE(info) << info.error().Message();
  flag::BuildInfo build = flag::Compile();
  EXPECT_EQ(*info, common::Sprintf(
                       R"({"event":"vesk_info","data":{"protocol":3,"version":"%s","build":"%s"}})",
                       build.version, build.buildDate));
  ASSERT_TRUE(user_.Send(R"({"event":"capabilities","data":{}})"));
  auto caps = user_.NextText();
  ASSERT_TRUE(caps);
  EXPECT_EQ(
      *caps,
      R"({"event":"capabilities","data":{"receivers":2,"channels":2,"rateLimits":[768000,384000],"bandscope":{"bandwidth":0,"maxReceivers":0}}})");
  ASSERT_TRUE(user_.Send(R"({"event":"lpf","data":{"state":2}})"));
  ASSERT_TRUE(user_.Send(R"({"event":"tx_frequency","data":{"value":7050000}})"));
  EXPECT_TRUE(radio.rec.AwaitCalls([](const auto& calls) { return calls.size() == 2; }));
  EXPECT_EQ(radio.rec.Calls(), (std::vector<std::string>{"SetLowPassFilterState 2",
                                                         "SetTxFrequency 70500000.000000"}));
  End();
  EXPECT_EQ(closed.load(), 1);
  EXPECT_TRUE(threads.Ended());
}

// Each bad message leaves its log line and nothing for the user; the session goes on.
TEST_F(RelayUserTest, BadInputIsLoggedAndAnsweredWithNothing) {
  const common::testing::ThreadCheck threads;
  // Each case's line is looked at, more of them in a second than the runner's site passes.
  const logs::Unlimited unlimited;
  Begin(UserOptions("DEBUG"));
  struct Case {
    std::string message, line;
  };
  const std::string big(16 * 1024 * 1024 - 64, 'x');
  const Case cases[] = {
      {R"({"event":"lpf","data":{"state":1)",
       "tx disabled for this session, transmit audio dropped"},
      {R"({"event":"lpf","data":{"state":"one"}})", "Device:handleCommands:lpf: unmarshal data: "},
      {R"({"event":"lpf","data":{"state":1.5}})", "Device:handleCommands:lpf: unmarshal data: "},
      {R"({"event":"ext_ctrl","data":{"rx_ext_ctrl":256,"tx_ext_ctrl":0}})",
       "Device:handleCommands:ext_ctrl: unmarshal data: "},
      {R"({"event":"heterodyne","data":{"receiver":2,"channel":0,"frequency":1}})",
       "Device:handleCommands:heterodyne: address: "},
      {R"({"event":"heterodyne","data":{"receiver":0,"channel":2,"frequency":1}})",
       "Device:handleCommands:heterodyne: address: "},
      {R"({"event":"msg_to_rotator","data":{"message":{"az":1}}})",
       "Device:handleCommands:msg_to_rotator: write message to rotator: rotator not connected"},
      {R"({"event":"lpf","data":")" + big + R"("})", "Device:handleCommands:lpf: unmarshal data: "},
      {R"({"event":"pa_key","data":{"value":1}})",
       "DataHandler:pa_key:tx disabled for this session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 80));
    size_t before = Lines(c.line);
    ASSERT_TRUE(user_.Send(c.message));
    // The 16 MiB message crosses the relay and the JSON reader slowly under the sanitizers.
    EXPECT_TRUE(AwaitLine(c.line, before + 1, 60s));
  }
  // Silent ones, and commands in the wrong state, which the radio and the streams take as they
  // come. Commands run in order, so a reply after a group shows that the group was handled,
  // with nothing sent for it.
  const auto handled = [&](std::initializer_list<const char*> group) {
    for (const char* m : group) ASSERT_TRUE(user_.Send(m));
    ASSERT_TRUE(user_.Send(R"({"event":"available_sample_rates"})"));
    auto rates = user_.NextText();
    ASSERT_TRUE(rates);
    EXPECT_EQ(*rates,
              R"({"event":"available_sample_rates","data":{"values":[48000,96000,192000]}})");
  };
  handled({R"({"event":"no_such_command"})", R"({"event":""})", R"({"data":{}})",
           R"({"event":"stop_logs"})", R"({"event":"stop"})"});
  const size_t idle = common::testing::ThreadCount();
  handled({R"({"event":"start"})"});
  // The first start runs the stream tasks; the second runs no second set of them.
  const size_t streaming = common::testing::ThreadCount();
  EXPECT_GT(streaming, idle);
  handled({R"({"event":"start"})"});
  EXPECT_TRUE(common::testing::WaitUntil([&] {
    return common::testing::ThreadCount() <= streaming;
  })) << "threads with one set of stream tasks: "
      << streaming << ", after the second start: " << common::testing::ThreadCount();
  EXPECT_EQ(Lines("Receiver:Start:channel 0 already started"), 1u);
  handled({R"({"event":"stop"})"});
  EXPECT_TRUE(user_.frames.empty()) << "no log frame: the user never asked for logs";
  EXPECT_EQ(radio.rec.Calls(), (std::vector<std::string>{"Stop", "Tx.Stop", "Start", "Tx.Start",
                                                         "Start", "Tx.Start", "Stop", "Tx.Stop"}));
  EXPECT_EQ(Lines("tx disabled for this session, transmit audio dropped"), 1u);
  End();
  EXPECT_TRUE(threads.Ended());
}

TEST_F(RelayUserTest, TheUserLeavingStopsTheLogStreamAndResetsAudioFormats) {
  const common::testing::ThreadCheck threads;
  // Without VESK_LOG_LEVEL the user's request sets the level itself.
  Begin(UserOptions(""));
  dsp::audioformat::Format flac = dsp::audioformat::Default();
  flac.Codec = dsp::audioformat::Codec::Flac;
  for (auto& ch : radio.channels) {
    ch.rx->SetAudioFormat(flac);
    ch.subRx->SetAudioFormat(flac);
  }
  ASSERT_TRUE(user_.Send(R"({"event":"write_logs","data":{"level":"debug"}})"));
  auto frame = user_.NextFrame();
  ASSERT_TRUE(frame) << frame.error().Message();
  ASSERT_GT(frame->size(), 18u);
  EXPECT_EQ((*frame)[0], 3) << "a log frame";
  EXPECT_EQ(logs::Std().GetLevel(), logs::Level::DEBUG);

  user_.Leave();
  // The leaving reaches the session through the relay and the connection's state, which a loaded
  // machine may take longer than the default deadline for.
  ASSERT_TRUE(radio.rec.AwaitCalls(
      [](const auto& calls) {
        return std::ranges::find(calls, "Tx.ResetAudioFormat") != calls.end();
      },
      30s));
  EXPECT_EQ(logs::Std().GetLevel(), logs::Level::INFO);
  for (auto& ch : radio.channels) {
    EXPECT_EQ(ch.rx->AudioFormat(), dsp::audioformat::Default());
    EXPECT_EQ(ch.subRx->AudioFormat(), dsp::audioformat::Default());
  }
  End();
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
    options.builders.newUserSession = [](const deviceSet& set, logs::Buffer&, LogLevels&,
                                         client::Connection&, device::outbox::Outbox&,
                                         ConnectionEngine&, const Restrictions&, TaskQueue&) {
      struct Session final : UserSession {
        std::shared_ptr<client::user::dataHandler::Driver> driver;
        void DisconnectLogs() override {}
        void Receive(const common::Context& ctx) override {
          driver->Start();
          ctx.Wait();
        }
      };
      auto s = std::make_unique<Session>();
      s->driver = set.driver;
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

// Loopback candidates come only with VESK_ICE_LOOPBACK exactly 1; without it (as the service
// starts vesk) the dialer keeps to the real interfaces, and the other interfaces stay in use
// either way.
TEST(ReadEnvironmentTest, LoopbackCandidatesOnlyWithTheSettingAtOne) {
  struct Case {
    const char* value;  // nullptr: unset
    bool loopback;
  };
  for (const Case& c : {Case{nullptr, false}, Case{"1", true}, Case{"0", false}, Case{"", false},
                        Case{"true", false}, Case{"1 ", false}}) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) {
      ::setenv("VESK_ICE_LOOPBACK", c.value, 1);
    } else {
      ::unsetenv("VESK_ICE_LOOPBACK");
    }
    ::setenv("VESK_LOG_LEVEL", "DEBUG", 1);
    AppOptions options;
    ReadEnvironment(options);
    EXPECT_EQ(options.dialer.allowLoopback, c.loopback);
    EXPECT_FALSE(options.dialer.loopbackOnly);
    EXPECT_EQ(options.logLevel, "DEBUG");
  }
  ::unsetenv("VESK_ICE_LOOPBACK");
  ::unsetenv("VESK_LOG_LEVEL");
  AppOptions options;
  ReadEnvironment(options);
  EXPECT_EQ(options.logLevel, "");
}

}  // namespace
}  // namespace vesk::core
