#include "kindrel/internal/kindrel/components.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/testing.hpp"
#include "kindrel/internal/kindrel/cloud_side.hpp"
#include "kindrel/internal/kindrel/vesk/testchild/stdout_to_file.hpp"
#include "kindrel/logs/capture.hpp"
#include "kindrel/process_testing.hpp"
#include "tools/fakecloud/fake_cloud.hpp"
#include "tools/radiosim/discovery_role.hpp"
#include "tools/radiosim/fw93_radio.hpp"
#include "tools/radiosim/probe_responder.hpp"
#include "tools/radiosim/session_radio.hpp"
#include "tools/relay/relay.hpp"

namespace kindrel::kindrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kComponentsKey = "service-KEY-42";
const std::string kVesk = std::string(VESK_BINARY_DIR) + "/bin/vesk";

class idleUpdater final : public Updater {
 public:
  void Run(const common::Context& ctx) override { ctx.Wait(); }
};

class idleWeb final : public WebServer {
 public:
  idleWeb() { std::tie(stopped_, stop_) = common::WithCancel(common::Context()); }
  common::Status Start() override {
    stopped_.Wait();
    return common::Ok();
  }
  void Stop() override { stop_(); }

 private:
  common::Context stopped_;
  common::CancelFunc stop_;
};

class oneDevice final : public scanner::DeviceScanner {
 public:
  explicit oneDevice(models::LockableDevice d) : d_(std::move(d)) {}
  std::vector<models::LockableDevice> Scan(const common::Context&) override { return {d_}; }

 private:
  models::LockableDevice d_;
};

// The whole service over its real components: the credentials and settings of a folder of the
// test, the fake cloud, a registry whose one scanner reports the simulated radio, the real vesk.
class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud_.Start(kComponentsKey));
    ASSERT_TRUE(cloud_.Route("/geo3/", {}, {200, R"({"countryCode":"IT","cityName":"Rome"})", 0}));
    ASSERT_TRUE(relay_.Start());
    ASSERT_TRUE(radio_.Start());
    std::string pattern = (fs::temp_directory_path() / "service-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    nlohmann::json credentials = {
        {"url", cloud_.Url("/kindrel")}, {"apiKey", kComponentsKey}, {"kindrelId", "kid-9"}};
    std::ofstream(dir_ / "site.qkf") << common::Base64Encode(credentials.dump());
    ::setenv("VESK_KEY_FILE", (dir_ / "start.key").c_str(), 1);
    ::setenv("VESK_LOG_LEVEL", "DEBUG", 1);
  }
  void TearDown() override {
    if (work_.joinable()) StopWork();  // a failed assertion left it running
    if (HasFailure()) ADD_FAILURE() << "the service's log:\n" << capture_.Text();
    ::unsetenv("VESK_KEY_FILE");
    ::unsetenv("VESK_LOG_LEVEL");
    fs::remove_all(dir_);
  }

  // port: the radio's, 0 for the fixture's.
  ServiceComponents Components(const std::string& serial, const std::string& vesk = kVesk,
                               int port = 0) {
    CoreOptions o;
    o.version = "1.2.3";
    o.build = "b7";
    o.dir = dir_.string();
    models::LockableDevice d{serial, "127.0.0.1", std::to_string(port ? port : radio_.Port())};
    o.scanners = [d] {
      return std::vector<std::shared_ptr<scanner::DeviceScanner>>{std::make_shared<oneDevice>(d)};
    };
    o.extraRoots = tools::fakecloud::FakeCloud::CaPem();
    // Every provider is the fake cloud; the third answers.
    std::string base = "https://localhost:" + std::to_string(cloud_.Port());
    o.providers = {base + "/geo1/", base + "/geo2/json/", base + "/geo3/api/json",
                   base + "/geo4/v1/ip/geo.json"};
    o.veskPath = vesk;
    FrontEnds f;
    f.installDir = [this]() -> common::Result<std::string> { return dir_.string(); };
    f.boot = [](const std::string&, const std::string&) -> common::Result<bool> { return false; };
    f.updater = [](const UpdaterArgs&) { return std::make_shared<idleUpdater>(); };
    f.web = [this](const WebArgs& args) {
      std::tie(events_, unsubscribe_) = args.subscriber->Subscribe();
      return std::make_shared<idleWeb>();
    };
    return ServiceComponents(std::move(o), std::move(f));
  }

  // Runs Work on a task of its own until the test sends SIGTERM.
  void StartWork(ServiceComponents& c) {
    WorkOptions w;
    w.logs = true;
    w.logLevel = "DEBUG";
    w.version = "1.2.3";
    w.exit = [this](int code) { exits_.push_back(code); };
    w.waiting = [this] { waiting_.Set(true); };
    work_ = std::jthread([this, w, &c] { Work(w, c); });
    ASSERT_TRUE(waiting_.Await([](bool v) { return v; }));
  }
  void StopWork() {
    ::kill(::getpid(), SIGTERM);
    work_.join();
    EXPECT_TRUE(exits_.empty());
  }

  // Whether a device list shows the serial's busy mark as want before the deadline: the lists
  // sent before it changed are still queued, and a scan that began before it changed may still
  // report the moment before.
  bool ListedBusy(const std::string& serial, bool want) {
    auto deadline = std::chrono::steady_clock::now() + common::testing::kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      if (NextListing(serial).value("isBusy", !want) == want) return true;
    }
    return false;
  }

  // The next device list that names serial, as its device. The link's first attempt comes one
  // reconnect period (10 s) after the start.
  nlohmann::json NextListing(const std::string& serial) {
    auto deadline = std::chrono::steady_clock::now() + kReconnectEvery + common::testing::kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      auto text = cloud_.NextMessage(kReconnectEvery + common::testing::kDeadline);
      if (!text) break;
      auto msg = nlohmann::json::parse(*text);
      if (msg.value("event", "") != "device-list") continue;
      last_ = msg;
      for (const auto& d : msg["data"]["devices"]) {
        if (d.value("serial", "") == serial) return d;
      }
    }
    ADD_FAILURE() << "no device list with " << serial;
    return nlohmann::json::object();
  }

  logs::Capture capture_{logs::Level::DEBUG};
  tools::fakecloud::FakeCloud cloud_;
  tools::relay::Relay relay_;
  tools::radiosim::SessionRadio radio_{tools::radiosim::SessionRadioConfig{}};
  fs::path dir_;
  std::vector<int> exits_;
  common::testing::Watched<bool> waiting_{false};
  nlohmann::json last_;  // the last device list
  std::shared_ptr<service::events::Queue> events_;
  service::events::Unsubscribe unsubscribe_;
  std::jthread work_;
};

TEST_F(Service, AStartForARadioWithoutADriverEndsAtBuildDevice) {
  radio_.Probe().Script({});  // silent: the driver selection gets no passport
  auto c = Components("PZ-1042");
  StartWork(c);
  EXPECT_EQ(NextListing("PZ-1042").value("isBusy", true), false);
  EXPECT_EQ(last_["data"]["location"]["city"], "Rome");
  std::string output;
  bool ended = false;
  {
    // What vesk writes goes to the service's standard output, its log.
    vesk::testchild::StdoutToFile out(dir_ / "out");
    if (cloud_.Event("start-connection",
                     R"({"deviceId":"PZ-1042","url":")" + relay_.Url("/vesk/s1") + R"("})")) {
      const std::string_view end =
          "Kindrel: handle start-connection command(waiting device(PZ-1042) end: exit status 1)";
      ended = capture_.AwaitCount(end, 1, 20s) && capture_.Count(end) == 1;
    }
    output = out.Restore();
  }
  ASSERT_TRUE(ended) << output;
  EXPECT_EQ(c.Runner()->Running(), 0);
  EXPECT_TRUE(ListedBusy("PZ-1042", false));
  StopWork();
  // vesk opened the sealed file: the record's serial and restrictions are in its log.
  EXPECT_NE(output.find(R"(build device: serial "PZ-1042" handled as ZARN: device did not answer)"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("Core:Start:restrictions {true false null}"), std::string::npos);
  EXPECT_EQ(capture_.Count("Work: got terminated, gracefully shutting down..."), 1u);
}

// The cloud bans the device of a running session: its vesk (here the launcher's stand-in, which
// ends with 0 on SIGTERM) is stopped, the local event goes out and the device leaves the list.
TEST_F(Service, ADeviceBlockedEndsTheRunningSession) {
  const std::string report = (dir_ / "report").string();
  ::setenv("VESK_TESTCHILD_REPORT", report.c_str(), 1);
  ::setenv("VESK_TESTCHILD_MODE", "term0", 1);
  auto c = Components("QZR0500001", std::string(VESK_BINARY_DIR) + "/bin/vesk-testchild");
  StartWork(c);
  EXPECT_EQ(NextListing("QZR0500001").value("isBusy", true), false);
  ASSERT_TRUE(cloud_.Event("start-connection", R"({"deviceId":"QZR0500001","url":")" +
                                                   relay_.Url("/vesk/s2") + R"("})"));
  // The child creates the report before it writes its first line.
  std::string line;
  ASSERT_TRUE(common::testing::WaitUntil([&] {
    std::ifstream in(report);
    return std::getline(in, line) && !in.eof();
  }));
  EXPECT_EQ(c.Runner()->Running(), 1);
  EXPECT_TRUE(ListedBusy("QZR0500001", true));
  EXPECT_EQ(line.find("args " + std::string(VESK_BINARY_DIR) + "/bin/vesk-testchild -info=/"), 0u)
      << line;

  ASSERT_TRUE(cloud_.Event("device-blocked", R"({"serial":"QZR0500001"})"));
  auto event = events_->RecvFor(common::testing::kDeadline);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->event, "device-blocked");
  EXPECT_EQ(event->data.Text(), R"({"serial":"QZR0500001"})");
  // The stop's line comes once the run's clean-up is done.
  ASSERT_TRUE(capture_.AwaitCount("Runner: vesk for device(QZR0500001) stopped", 1));
  EXPECT_EQ(capture_.Count("Runner: vesk for device(QZR0500001) stopped"), 1u);
  EXPECT_EQ(c.Runner()->Running(), 0);
  EXPECT_EQ(capture_.Count("Runner: vesk closed(QZR0500001)"), 1u);
  StopWork();
  ::unsetenv("VESK_TESTCHILD_REPORT");
  ::unsetenv("VESK_TESTCHILD_MODE");
}

// A session of the real vesk with the simulated Zarn and its secure channel: vesk opens the
// radio's session and dials the relay at the start's URL; the cloud's ban of the device ends it
// with SIGTERM, on which vesk gives the radio its session back and exits with 0.
TEST_F(Service, ADeviceBlockedEndsARealVeskSessionWithTheRadio) {
  tools::radiosim::Fw93RadioConfig config;
  config.secure = tools::radiosim::TestSecureConfig();
  config.pingEvery = 1s;
  const std::string secrets = (dir_ / "device.secrets").string();
  ASSERT_TRUE(tools::radiosim::WriteSecretsFile(secrets, config.product, config.secure));
  ::setenv("VESK_DEVICE_SECRETS", secrets.c_str(), 1);
  tools::radiosim::Fw93Radio radio(config);
  // The firmware gate's passport probe comes from a socket of its own.
  radio.Session().Probe().Script({tools::radiosim::Passport(config.product, config.firmware)});
  ASSERT_TRUE(radio.Start());
  auto c = Components("QZR0500007", kVesk, radio.Port());
  StartWork(c);
  EXPECT_EQ(NextListing("QZR0500007").value("isBusy", true), false);
  std::string output;
  bool dialed = false, opened = false, ended = false;
  decltype(events_->RecvFor(common::testing::kDeadline)) event;
  {
    vesk::testchild::StdoutToFile out(dir_ / "out");
    if (cloud_.Event("start-connection",
                     R"({"deviceId":"QZR0500007","url":")" + relay_.Url("/vesk/s3") + R"("})")) {
      auto tap = relay_.WaitTap("connected", 20s);
      dialed = tap && tap->value("path", "") == "/vesk/s3";
      opened = radio.Session().AwaitSessionOpen();
      // vesk says so once its dial has returned, which may be after the relay took the link: a
      // ban before that would end the dial unsaid.
      dialed = dialed && common::testing::WaitUntil([&] {
                 return ::kindrel::testing::Slurp(dir_ / "out")
                            .find("connected to " + relay_.Url("/vesk/s3")) != std::string::npos;
               });
    }
    if (dialed && opened && cloud_.Event("device-blocked", R"({"serial":"QZR0500007"})")) {
      event = events_->RecvFor(common::testing::kDeadline);
      // The stop's line comes once the run's clean-up is done.
      const std::string_view stopped = "Runner: vesk for device(QZR0500007) stopped";
      ended = capture_.AwaitCount(stopped, 1) && capture_.Count(stopped) == 1;
    }
    output = out.Restore();
  }
  ::unsetenv("VESK_DEVICE_SECRETS");
  EXPECT_TRUE(dialed) << output;
  EXPECT_TRUE(opened) << output;
  ASSERT_TRUE(ended) << output;
  ASSERT_TRUE(event);
  EXPECT_EQ(event->event, "device-blocked");
  EXPECT_EQ(c.Runner()->Running(), 0);
  EXPECT_FALSE(radio.Session().SessionOpen()) << "the session is given back";
  // Ended with exit code 0 on the SIGTERM, not at the SIGKILL.
  EXPECT_EQ(capture_.Count("Runner: vesk closed(QZR0500007)"), 1u);
  EXPECT_EQ(capture_.Count("Runner: vesk(QZR0500007) stopped("), 0u);
  StopWork();
  // vesk opened the sealed file (its restrictions and URL in the log) and ended cleanly.
  EXPECT_NE(output.find("Core:Start:restrictions {true false null}"), std::string::npos) << output;
  EXPECT_NE(output.find("connected to " + relay_.Url("/vesk/s3")), std::string::npos) << output;
  EXPECT_NE(output.find("StartApp:gracefully stopped"), std::string::npos) << output;
}

TEST(Settings, TheEnvironmentsValuesAndTheirRefusals) {
  struct Case {
    const char* broadcast;
    const char* locations;
    std::string error;  // empty: read
  };
  const std::string urls =
      "https://a.test/,https://b.test/json/,https://c.test/api/json,"
      "https://d.test/v1/ip/geo.json";
  const Case cases[] = {
      {nullptr, nullptr, ""},
      {"", "", ""},
      {"127.255.255.255", urls.c_str(), ""},
      {"192.168.1.255, 10.0.0.255", nullptr, ""},
      {"127.255.255", nullptr, R"(KINDREL_BROADCAST: not an IPv4 address: "127.255.255")"},
      {"10.0.0.255,", nullptr, "KINDREL_BROADCAST: an empty item"},
      {"::1", nullptr, R"(KINDREL_BROADCAST: not an IPv4 address: "::1")"},
      {nullptr, "https://a.test/", "KINDREL_LOCATION_URLS: want the 4 providers' addresses, not 1"},
      {nullptr, "https://a/,https://b/,http://c/,https://d/",
       R"(KINDREL_LOCATION_URLS: not an https address: "http://c/")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.broadcast ? c.broadcast : "-") + " " +
                 (c.locations ? c.locations : "-"));
    CoreOptions options;
    auto read = ReadEnvironment(options, [&](const char* name) -> const char* {
      if (std::string_view(name) == kBroadcastEnv) return c.broadcast;
      if (std::string_view(name) == kLocationUrlsEnv) return c.locations;
      return nullptr;
    });
    if (!c.error.empty()) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(read) << read.error().Message();
    const bool located = c.locations && *c.locations;
    EXPECT_EQ(options.providers.third,
              located ? "https://c.test/api/json" : service::location::ProviderUrls{}.third);
  }
  auto two = ParseBroadcasts(" 192.168.1.255 ,10.0.0.255");
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::vector<scanner::Ipv4>{{192, 168, 1, 255}, {10, 0, 0, 255}}));
}

// Discovery limited to the loopback network's broadcast address finds a radio there.
TEST(Settings, DiscoveryAtTheBroadcastAddressOfTheSetting) {
  if (!::kindrel::testing::EnterLoopbackNamespace()) GTEST_SKIP() << "no network namespace";
  tools::radiosim::DiscoveryReply zarn;
  zarn.product = 0xFF01;
  zarn.serial = 7;
  zarn.date = {0x26, 0x12};
  zarn.port = 50002;
  tools::radiosim::DiscoveryScript script;
  script.replies = {zarn};
  tools::radiosim::DiscoveryResponder radio(script);
  ASSERT_TRUE(radio.Start("127.255.255.255"));
  CoreOptions options;
  ASSERT_TRUE(ReadEnvironment(options, [](const char* name) -> const char* {
    return std::string_view(name) == kBroadcastEnv ? "127.255.255.255" : nullptr;
  }));
  auto scanners = options.scanners();
  ASSERT_EQ(scanners.size(), 8u);
  // The Zarn's family.
  auto found = scanners[5]->Scan(common::Context());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Serial, "QZR05261200007");
  EXPECT_EQ(found[0].Ip, "127.0.0.1");
  EXPECT_EQ(found[0].Port, "50002");
}

}  // namespace
}  // namespace kindrel::kindrel
