#pragma once
// The end-to-end rig: the real vesk binary serving a simulated radio (in the test process, on
// loopback) to the user's page in headless Chromium (user.mjs), through the local relay and the
// data channel, inside a network namespace with only loopback. Each test is one browser run of
// a whole scenario.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/seal.hpp"
#include "common/testing.hpp"
#include "tools/e2e/exec_line.hpp"
#include "tools/radiosim/carrier_source.hpp"
#include "tools/radiosim/fw93_radio.hpp"
#include "tools/radiosim/plain_radio.hpp"
#include "tools/relay/relay.hpp"
#include "vesk/internal/webRTC/test_support.hpp"

namespace tools::e2e {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using tools::radiosim::CarrierModulation;

inline const std::string kVesk = VESK_BINARY_DIR "/bin/vesk";
inline const std::string kKeyHex =
    "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";
inline constexpr double kTunedHz = 1'900'000;  // every receiver's tuning before the user tunes
inline constexpr double kToneHz = 1000;
inline constexpr double kToneToleranceHz = 5;
inline const std::string kLeftLine =
    "vesk: work: core: timed out waiting for peer connection: the client left and did not return "
    "in 8s";

inline std::vector<uint8_t> KeyBytes() {
  std::vector<uint8_t> key;
  for (size_t i = 0; i < kKeyHex.size(); i += 2) {
    key.push_back(static_cast<uint8_t>(std::stoi(kKeyHex.substr(i, 2), nullptr, 16)));
  }
  return key;
}

// vesk as a child process: its standard output and error collected on a task of their own, its
// end awaited with a deadline; killed when the test ends first.
class VeskChild {
 public:
  VeskChild(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    const tools::e2e::ExecLine line(kVesk, args, env, {"VESK_"});
    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawn(&pid_, kVesk.c_str(), &actions, nullptr, line.Argv(), line.Envp()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(errPipe[1]);
    reader_ = std::jthread([this, fd = errPipe[0]] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard l(mu_);
        out_.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
    });
  }

  ~VeskChild() {
    if (!code_ && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t Pid() const { return pid_; }
  bool Running() { return pid_ > 0 && !Wait(0ms); }

  // The exit code (-1 for a signal), once the process ended within limit.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    if (code_ || pid_ <= 0) return code_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (reader_.joinable()) reader_.join();
        return code_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }

  // Everything it wrote (standard output and error in one stream).
  std::string Output() {
    std::lock_guard l(mu_);
    return out_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> code_;
  std::mutex mu_;  // guards: out_
  std::string out_;
  std::jthread reader_;
};

// The page in Chromium through user.mjs: Step sends one step and waits for its result.
class User {
 public:
  User(const std::string& relayUrl, const std::string& controlUrl)
      : peer_(json{{"relay", relayUrl}, {"control", controlUrl}},
              vesk::webRTC::testing::SourceDir() + "/tools/e2e/user.mjs") {}

  bool Ready() {
    auto r = peer_.Next("ready", 60s);
    return r && r->value("webcodecs", false);
  }

  json Step(json step, std::chrono::milliseconds limit = 30s) {
    peer_.Send(step);
    auto r = peer_.Next("result", limit);
    if (!r) return json{{"ok", false}, {"error", "no result in time"}, {"op", step["op"]}};
    return *r;
  }
  json Command(const std::string& event, json data = nullptr, const std::string& reply = "") {
    json step{{"op", "command"}, {"event", event}};
    if (!data.is_null()) step["data"] = data;
    if (!reply.empty()) step["reply"] = reply;
    return Step(step);
  }
  // The tone of a receiver's main audio over the next ms of it at 48 kHz, with its level at atHz.
  json Tone(int ms = 1000, int receiver = 0, double atHz = kToneHz) {
    return Step({{"op", "tone"}, {"receiver", receiver}, {"samples", 48 * ms}, {"atHz", atHz}});
  }
  // The tone once it is at hz: a loaded machine delivers the audio of a change late, so half
  // seconds of it are measured until one holds the tone or the deadline passes; the last one
  // is returned either way, with a full second of audio.
  json AwaitTone(double hz, int receiver = 0, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const json t = Tone(500, receiver, hz);
      if (std::abs(t.value("freqHz", 0.0) - hz) <= kToneToleranceHz) break;
    }
    return Tone(1000, receiver, hz);
  }
  // The move to the data channel as the cloud and the user's application make it: the page
  // offers (offer and candidates through the relay, vesk's answer back the same way), the cloud
  // tells vesk start_p2p, and once the channel carries vesk's first message the cloud switches
  // vesk to it and the page sends there too. vesk gives a channel 5 s after its answer, which a
  // loaded machine may miss, so a channel that does not come is dropped and offered again, as
  // a user's application does. vesk needs VESK_ICE_LOOPBACK=1 inside the namespace.
  bool MoveToTheDataChannel(int attempts = 3) {
    json channel = json::object();
    for (int i = 0; i < attempts && !channel.value("ok", false); ++i) {
      // What vesk may hold of the attempt before; with nothing it just says so in its log.
      if (i > 0 && !Step({{"op", "cloud"}, {"event", "stop_p2p"}})["ok"]) return false;
      // The dialer keeps relay messages that come before start_p2p, so the offer may go first.
      if (!Step({{"op", "p2p"}, {"wait", false}})["ok"]) return false;
      if (!Step({{"op", "cloud"}, {"event", "start_p2p"}})["ok"]) return false;
      // Longer than vesk's attempt can last (2 s for the offer, 5 s after the answer and again
      // after ICE connects), so the next start_p2p finds it over.
      channel = Step({{"op", "await_channel"}, {"timeout", 15000}});
    }
    EXPECT_TRUE(channel["ok"]) << channel;
    if (!channel["ok"]) return false;
    return Step({{"op", "cloud"},
                 {"event", "switch_transport"},
                 {"data", {{"transport", "p2p"}}}})["ok"] &&
           Step({{"op", "transport"}, {"transport", "p2p"}})["ok"];
  }
  // A mode with the band a user's application gives it.
  void Mode(int receiver, int mode, double lowHz, double highHz) {
    EXPECT_TRUE(Command("modulation", {{"receiver", receiver}, {"state", mode}})["ok"]);
    EXPECT_TRUE(
        Command("filter",
                {{"receiver", receiver}, {"channel", 0}, {"low", lowHz}, {"high", highHz}})["ok"]);
  }

 private:
  vesk::webRTC::testing::NodePeer peer_;
};

inline double CarrierBin(double offsetHz, double rateHz, double width);

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string failure = vesk::webRTC::testing::EnterLoopbackNamespace();
    ASSERT_EQ(failure, "") << "the end-to-end tests need a private network namespace (run as root)";
    ASSERT_TRUE(fs::exists(kVesk)) << kVesk << " is not built";
    std::string pattern = (fs::temp_directory_path() / "vesk-e2e-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    key_ = (dir_ / "start.key").string();
    Write(key_, kKeyHex + "\n");
    relayOptions_.announcePeers = true;
    ASSERT_TRUE(relay_->Start(relayOptions_));
    relayOptions_.port = relay_->Port();
  }
  void TearDown() override {
    // A failure shows what vesk wrote.
    if (HasFailure() && vesk_) std::printf("vesk:\n%s\n", vesk_->Output().c_str());
    fs::remove_all(dir_);
  }

  static void Write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), 0600);
  }

  // A radio of the Fw93 family (the transceivers, PirelDDC30) with the secure channel, its
  // carrier 1 kHz above the start tuning and a sensor frame every 200 ms.
  void StartFw93(uint16_t product, uint16_t firmware = 120, uint16_t frequencyCmd = 5) {
    source_ = std::make_unique<tools::radiosim::CarrierSource>(tools::radiosim::CarrierConfig{
        .carrierHz = kTunedHz + kToneHz, .frequencyCmd = frequencyCmd});
    tools::radiosim::Fw93RadioConfig config;
    config.product = product;
    config.firmware = firmware;
    config.secure = tools::radiosim::TestSecureConfig();
    config.pingEvery = 1s;
    secrets_ = (dir_ / "device.secrets").string();
    ASSERT_TRUE(tools::radiosim::WriteSecretsFile(secrets_, config.product, config.secure));
    radio_ = std::make_unique<tools::radiosim::Fw93Radio>(config);
    radio_->Session().Probe().Script({tools::radiosim::Passport(config.product, config.firmware)});
    ASSERT_TRUE(radio_->Start());
    stream_ = std::make_unique<tools::radiosim::CarrierStream>(*radio_, *source_);
    stream_->Start();
    sensors_ = std::jthread([this](std::stop_token stop) {
      tools::radiosim::SensorReadings r;
      r.upit = 138;
      r.swr = 1.1f;
      // vesk passes a record on only when it changed.
      for (int i = 0; !stop.stop_requested(); ++i) {
        r.temperatureD = i % 2 == 0 ? 31.5f : 32.5f;
        radio_->SendSensors(r);
        std::this_thread::sleep_for(200ms);
      }
    });
  }

  // A radio of the plain link (Okt, DIZ2023; model "okt" or "diz2023") with its construction
  // reads answered, its carrier 1 kHz above the start tuning at the model's receive rate, and its
  // telemetry on the stream socket every 200 ms.
  void StartPlain(uint16_t product, const std::string& model) {
    const tools::radiosim::CarrierModel m = tools::radiosim::CarrierModelOf(product);
    source_ = std::make_unique<tools::radiosim::CarrierSource>(tools::radiosim::CarrierConfig{
        .carrierHz = kTunedHz + kToneHz, .rateHz = m.rateHz, .frequencyCmd = m.frequencyCmd});
    plain_ = tools::radiosim::StartPlainRadio({.product = product});
    ASSERT_NE(plain_, nullptr);
    ASSERT_TRUE(tools::radiosim::ScriptPlainModel(*plain_, model));
    localPort_ = tools::radiosim::FreePortPair();
    ASSERT_NE(localPort_, 0);
    stream_ = std::make_unique<tools::radiosim::CarrierStream>(*plain_, *source_);
    stream_->Start();
    sensors_ = std::jthread([this, product](std::stop_token stop) {
      tools::radiosim::SensorReadings r;
      r.upit = 138;
      for (int i = 0; !stop.stop_requested(); ++i) {
        r.temperatureD = i % 2 == 0 ? 31.5f : 32.5f;
        if (const int peer = plain_->PeerPort(); peer != 0) {
          plain_->SendStream(product == tools::radiosim::kProductOkt
                                 ? tools::radiosim::OktSensorsFrame(product, 1, 0, r)
                                 : tools::radiosim::SensorsFrame(product, 1, r),
                             peer + 1);
        }
        std::this_thread::sleep_for(200ms);
      }
    });
  }

  // vesk for serial at the radio's port, through the relay; env adds to the key and secrets.
  VeskChild& StartVesk(const std::string& serial, std::vector<std::string> env = {},
                       bool txEnabled = true) {
    json args = {{"deviceInfo",
                  {{"serial", serial},
                   {"ip", "127.0.0.1"},
                   {"port", std::to_string(plain_ ? plain_->CommandPort() : radio_->Port())},
                   {"isBusy", false},
                   {"isBlocked", false},
                   {"isBanned", false}}},
                 {"url", relay_->Url("/vesk")},
                 // A STUN server nobody runs: the answerer needs one, and inside the namespace it
                 // costs nothing but the loopback candidates are what connects.
                 {"iceServers",
                  {{{"host", "127.0.0.1"},
                    {"port", 3478},
                    {"username", ""},
                    {"password", ""},
                    {"type", "stun"}}}},
                 {"restrictions",
                  {{"tx_enabled", txEnabled}, {"is_sharing", false}, {"sharing_mode", nullptr}}}};
    // A plain link's host binds its two ports itself.
    if (plain_) args["deviceInfo"]["localPort"] = std::to_string(localPort_);
    const std::string file = (dir_ / "start.qkf").string();
    Write(file, *common::EncryptAES(args.dump(), KeyBytes()));
    env.push_back("VESK_KEY_FILE=" + key_);
    env.push_back("VESK_DEVICE_SECRETS=" + secrets_);
    if (const char* level = std::getenv("E2E_VESK_LOG_LEVEL")) {
      env.push_back(std::string("VESK_LOG_LEVEL=") + level);
    }
    vesk_ = std::make_unique<VeskChild>(std::vector<std::string>{"-info=" + file}, env);
    return *vesk_;
  }

  // vesk for a user already on the page. The page comes first, since a loaded machine may take
  // longer to start the browser than the 20 s vesk gives its first user; the relay tells vesk
  // only of users who arrive after it, so once vesk is on the relay the cloud tells it its user
  // is there.
  VeskChild& StartVeskForUser(const std::string& serial, std::vector<std::string> env = {},
                              bool txEnabled = true) {
    VeskChild& vesk = StartVesk(serial, std::move(env), txEnabled);
    EXPECT_TRUE(relay_->WaitConnected(20s));
    EXPECT_TRUE(relay_->Event("peer-connected"));
    return vesk;
  }

  std::unique_ptr<User> NewUser() {
    auto user = std::make_unique<User>("ws://127.0.0.1:" + std::to_string(relay_->Port()) + "/user",
                                       relay_->ControlUrl());
    EXPECT_TRUE(user->Ready()) << "the page has no WebCodecs";
    EXPECT_TRUE(user->Step({{"op", "await_open"}})["ok"]);
    return user;
  }

  // After the relay was started again: vesk dialed it (asked, not watched, since vesk may dial
  // in before the new control link watches), the page's cloud side follows it to its new
  // control socket, and the result of the page's own return to it.
  json AwaitTheRelaysReturn(User& user) {
    EXPECT_TRUE(common::testing::WaitUntil(
        [&] {
          auto status = relay_->Request({{"op", "status"}});
          return status && status->value("vesk", false);
        },
        20s))
        << "vesk did not dial the relay again";
    EXPECT_TRUE(user.Step({{"op", "control"}, {"url", relay_->ControlUrl()}})["ok"]);
    return user.Step({{"op", "await_open"}});
  }

  // gaps: the audio frames whose counter did not follow the one before, over the whole run
  // (-1: not looked at, where the radio restarted its streams).
  static void ExpectTone(const json& tone, double hz, const std::string& what, int gaps = 0) {
    SCOPED_TRACE(what);
    EXPECT_TRUE(tone["ok"]) << tone;
    EXPECT_GE(tone.value("samples", 0), 48000) << tone;
    EXPECT_NEAR(tone.value("freqHz", 0.0), hz, kToneToleranceHz) << tone;
    if (gaps >= 0) {
      EXPECT_EQ(tone.value("gaps", -1), gaps) << tone;
    }
    EXPECT_TRUE(tone["errors"].empty()) << tone;
  }

  // The gain regulation a user's application turns on; off, the gain sits at its maximum.
  static void RegulateGain(User& user, int receiver = 0) {
    EXPECT_TRUE(user.Command("agc_params", {{"receiver", receiver},
                                            {"attack", 2},
                                            {"decay", 300},
                                            {"hang_time", 100},
                                            {"enabled", true}})["ok"]);
  }

  // A user's tour of receiver 0 as every radio kind shows it, after "start": the carrier 1 kHz
  // above the tuning peaks 1 kHz right of the spectrum line's centre at the receive rate rateHz,
  // each mode holds its tone, the sidebands stay apart at a fixed gain, and an osc step moves
  // the tone; receiver 0 is left in USB, 200 Hz above the tuning.
  void TourReceiver(User& user, double rateHz) {
    ASSERT_TRUE(common::testing::WaitUntil([&] { return stream_->Sent() > 0; }, 20s));
    const json spectrum = user.Step({{"op", "spectrum"}, {"receiver", 0}, {"lines", 20}});
    ASSERT_TRUE(spectrum["ok"]) << spectrum;
    EXPECT_NEAR(spectrum["bin"].get<double>(), CarrierBin(kToneHz, rateHz, spectrum["width"]), 2)
        << spectrum;
    EXPECT_EQ(spectrum["gaps"], 0) << spectrum;

    // Each mode with its band: the tone where the carrier puts it.
    struct Case {
      const char* name;
      int mode;
      double lowHz, highHz, carrierOffsetHz;
      CarrierModulation modulation;
    };
    const Case modes[] = {
        {"USB", 4, 100, 2900, kToneHz, CarrierModulation::None},
        {"LSB", 3, -2900, -100, -kToneHz, CarrierModulation::None},
        {"NFM", 6, -5000, 5000, 0, CarrierModulation::Fm},
        {"AM", 0, -5000, 5000, 0, CarrierModulation::Am},
    };
    RegulateGain(user);
    for (const Case& c : modes) {
      source_->SetCarrier(kTunedHz + c.carrierOffsetHz, c.modulation);
      user.Mode(0, c.mode, c.lowHz, c.highHz);
      ExpectTone(user.AwaitTone(kToneHz), kToneHz, c.name);
    }

    // The sidebands at a fixed gain: the carrier on the other side stays at least 30 dB down.
    EXPECT_TRUE(user.Command("agc_params", {{"receiver", 0},
                                            {"attack", 2},
                                            {"decay", 300},
                                            {"hang_time", 100},
                                            {"enabled", false}})["ok"]);
    EXPECT_TRUE(user.Command("agc_gain", {{"receiver", 0}, {"channel", 0}, {"value", 0}})["ok"]);
    for (const Case& c : {modes[0], modes[1]}) {
      SCOPED_TRACE(c.name);
      user.Mode(0, c.mode, c.lowHz, c.highHz);
      source_->SetCarrier(kTunedHz + c.carrierOffsetHz, CarrierModulation::None);
      const json own = user.AwaitTone(kToneHz);
      source_->SetCarrier(kTunedHz - c.carrierOffsetHz, CarrierModulation::None);
      // The change reaches the page late: measured until it shows or time is up.
      json other;
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      do {
        other = user.Tone();
      } while (other.value("atDb", 0.0) >= own.value("atDb", 0.0) - 30 &&
               std::chrono::steady_clock::now() < deadline);
      EXPECT_LT(other.value("atDb", 0.0), own.value("atDb", 0.0) - 30) << own << other;
    }
    RegulateGain(user);

    // An osc step of 200 Hz up moves the USB tone 200 Hz down.
    source_->SetCarrier(kTunedHz + kToneHz, CarrierModulation::None);
    user.Mode(0, 4, 100, 2900);
    EXPECT_TRUE(user.Command("osc", {{"receiver", 0}, {"value", kTunedHz + 200}})["ok"]);
    ASSERT_TRUE(common::testing::WaitUntil([&] { return source_->TunedHz(0) == kTunedHz + 200; }));
    ExpectTone(user.AwaitTone(kToneHz - 200), kToneHz - 200, "USB after osc");
  }

  // Receiver 1, once enabled and tuned 300 Hz up, carries its own tone beside receiver 0's (the
  // radio restarts its streams for two receivers, so receiver 0's counters are not looked at).
  void TourSecondReceiver(User& user) {
    EXPECT_TRUE(user.Command("receiver_enable", {{"receiver", 1}, {"enabled", true}})["ok"]);
    RegulateGain(user, 1);
    user.Mode(1, 4, 100, 2900);
    EXPECT_TRUE(user.Command("osc", {{"receiver", 1}, {"value", kTunedHz + 300}})["ok"]);
    ASSERT_TRUE(common::testing::WaitUntil([&] { return source_->TunedHz(1) == kTunedHz + 300; }));
    ExpectTone(user.AwaitTone(kToneHz - 300, 1), kToneHz - 300, "receiver 1");
    ExpectTone(user.Tone(1000, 0, kToneHz - 200), kToneHz - 200, "receiver 0 beside receiver 1",
               -1);
  }

  // A sensors event carries the simulated radio's values.
  static void ExpectSensors(User& user) {
    const json sensors = user.Step({{"op", "event"}, {"event", "sensors"}, {"timeout", 5000}});
    ASSERT_TRUE(sensors["ok"]) << sensors;
    const std::string values = sensors["data"].dump();
    EXPECT_NE(values.find("138"), std::string::npos) << sensors;
    EXPECT_TRUE(values.find("31.5") != std::string::npos ||
                values.find("32.5") != std::string::npos)
        << sensors;
  }

  static void ExpectNoSanitizerReport(const std::string& output) {
    EXPECT_EQ(output.find("AddressSanitizer"), std::string::npos) << output;
    EXPECT_EQ(output.find("runtime error:"), std::string::npos) << output;
    EXPECT_EQ(output.find("LeakSanitizer"), std::string::npos) << output;
  }

  fs::path dir_;
  std::string key_, secrets_;
  tools::relay::RelayOptions relayOptions_;
  std::unique_ptr<tools::relay::Relay> relay_ = std::make_unique<tools::relay::Relay>();
  std::unique_ptr<tools::radiosim::CarrierSource> source_;
  std::unique_ptr<tools::radiosim::Fw93Radio> radio_;
  std::unique_ptr<tools::radiosim::Radio> plain_;  // instead of radio_ on a plain link
  int localPort_ = 0;                              // the host's command port on a plain link
  std::unique_ptr<tools::radiosim::CarrierStream> stream_;
  std::jthread sensors_;
  std::unique_ptr<VeskChild> vesk_;
};

// Spectrum line bins run from -rate/2 to +rate/2 around the tuning.
inline double CarrierBin(double offsetHz, double rateHz, double width) {
  return width / 2 + offsetHz / rateHz * width;
}

}  // namespace tools::e2e
