#pragma once
// The end-to-end session, for the tests (rig.hpp) and the benchmarks alike: the real vesk binary
// serving a simulated radio (in this process, on loopback, or behind the simulated FTDI library
// inside vesk) to the user's page in headless Chromium (user.mjs), through the local relay and
// the data channel, inside a network namespace with only loopback.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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
#include "common/test_ports.hpp"
#include "tools/e2e/exec_line.hpp"
#include "tools/radiosim/carrier_source.hpp"
#include "tools/radiosim/fw93_radio.hpp"
#include "tools/radiosim/plain_radio.hpp"
#include "tools/radiosim/zimi_role.hpp"
#include "tools/relay/relay.hpp"
#include "vesk/internal/webRTC/test_support.hpp"

namespace tools::e2e {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using tools::radiosim::CarrierModulation;

inline const std::string kVesk = VESK_BINARY_DIR "/bin/vesk";
// The directory of the simulated FTDI library, libftd2xx.so.
inline const std::string kFtdiSim = VESK_BINARY_DIR "/tools/ftdisim";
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
// end awaited with a deadline; killed when the test ends first. Another program (a script that
// runs a whole system) may take its place, in a process group of its own (ownGroup) that a
// signal reaches as a whole, as the terminal's Ctrl+C does, and that is killed as a whole.
class VeskChild {
 public:
  VeskChild(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& program = kVesk, bool ownGroup = false)
      : ownGroup_(ownGroup) {
    const tools::e2e::ExecLine line(program, args, env, {"VESK_"});
    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (ownGroup) {
      posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attr, 0);
    }
    if (posix_spawn(&pid_, program.c_str(), &actions, &attr, line.Argv(), line.Envp()) != 0) {
      pid_ = -1;
    }
    posix_spawnattr_destroy(&attr);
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
      // With its group, what it started; the group is only known to be its own before it ends.
      ::kill(ownGroup_ ? -pid_ : pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t Pid() const { return pid_; }
  bool Running() { return pid_ > 0 && !Wait(0ms); }
  // The signal to the process, or to its whole group when it has one of its own.
  void Signal(int signal) {
    if (pid_ > 0) ::kill(ownGroup_ ? -pid_ : pid_, signal);
  }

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
  bool ownGroup_ = false;
  pid_t pid_ = -1;
  std::optional<int> code_;
  std::mutex mu_;  // guards: out_
  std::string out_;
  std::jthread reader_;
};

// The page in Chromium through user.mjs: Step sends one step and waits for its result.
class Page {
 public:
  // options: more of user.mjs's scenario (its "sound", the sound server the browser plays to).
  Page(const std::string& relayUrl, const std::string& controlUrl, json options = json::object())
      : peer_(withLinks(std::move(options), relayUrl, controlUrl),
              vesk::webRTC::testing::SourceDir() + "/tools/e2e/user.mjs") {}

  bool Ready() {
    auto r = peer_.Next("ready", 60s);
    return r && r->value("webcodecs", false);
  }

  // Each step carries an id and only its own result answers it: the late result of a step that
  // ran out of time is dropped, never taken for the next step's.
  json Step(json step, std::chrono::milliseconds limit = 60s) {
    const int id = nextId_++;
    step["id"] = id;
    peer_.Send(step);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      auto r = peer_.Next("result", std::max(left, 0ms));
      if (!r) return json{{"ok", false}, {"error", "no result in time"}, {"op", step["op"]}};
      if (r->value("id", -1) == id) return *r;
    }
  }
  // A step that waits in the page (its "timeout") for what it needs until deadline.
  json StepBy(json step, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now()));
    step["timeout"] = left.count();
    return Step(std::move(step), left + 30s);
  }
  json Command(const std::string& event, json data = nullptr, const std::string& reply = "") {
    json step{{"op", "command"}, {"event", event}};
    if (!data.is_null()) step["data"] = data;
    if (!reply.empty()) {
      step["reply"] = reply;
      // A loaded machine may answer late; a step that passes never waits this long.
      step["timeout"] = 20000;
    }
    return Step(step);
  }
  // vesk handles a user's commands in order, so once a command with a reply is answered every
  // command sent before it is in force.
  bool Sync() { return Command("receivers_state", nullptr, "receivers_state")["ok"]; }
  // The tone of a receiver's main audio over the next ms of it at 48 kHz, with its level at atHz.
  json Tone(int ms = 1000, int receiver = 0, double atHz = kToneHz) {
    return Step({{"op", "tone"}, {"receiver", receiver}, {"samples", 48 * ms}, {"atHz", atHz}});
  }
  // The first second of audio that holds the tone at hz, or the last one measured when the
  // deadline passes: a loaded machine delivers the audio of a change late, and a second that
  // began before the change reached the page may hold part of the old sound.
  json AwaitTone(double hz, int receiver = 0, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    json t;
    do {
      t = Tone(1000, receiver, hz);
    } while (std::abs(t.value("freqHz", 0.0) - hz) > kToneToleranceHz &&
             std::chrono::steady_clock::now() < deadline);
    return t;
  }
  // The move to the data channel as the cloud and the user's application make it: the page
  // offers (offer and candidates through the relay, vesk's answer back the same way), the cloud
  // tells vesk start_p2p, and once the channel carries vesk's first message the cloud switches
  // vesk to it and the page sends there too. vesk gives a channel 5 s after its answer, which a
  // loaded machine may miss, so a channel that does not come is dropped and offered again, as
  // a user's application does. vesk needs VESK_ICE_LOOPBACK=1 inside the namespace. Returns the
  // last wait for the channel, with "ok" false when the move failed.
  json MoveToTheDataChannel(int attempts = 3) {
    json channel = {{"ok", false}, {"error", "no attempt"}};
    for (int i = 0; i < attempts && !channel.value("ok", false); ++i) {
      // What vesk may hold of the attempt before; with nothing it just says so in its log.
      if (i > 0 && !Step({{"op", "cloud"}, {"event", "stop_p2p"}})["ok"]) return channel;
      // The dialer keeps relay messages that come before start_p2p, so the offer may go first.
      if (!Step({{"op", "p2p"}, {"wait", false}})["ok"]) return channel;
      if (!Step({{"op", "cloud"}, {"event", "start_p2p"}})["ok"]) return channel;
      // Longer than vesk's attempt can last (2 s for the offer, 5 s after the answer and again
      // after ICE connects), so the next start_p2p finds it over.
      channel = Step({{"op", "await_channel"}, {"timeout", 15000}});
    }
    if (!channel.value("ok", false)) return channel;
    const bool switched = Step({{"op", "cloud"},
                                {"event", "switch_transport"},
                                {"data", {{"transport", "p2p"}}}})["ok"] &&
                          Step({{"op", "transport"}, {"transport", "p2p"}})["ok"];
    if (!switched) channel["ok"] = false;
    return channel;
  }
  // A mode with the band a user's application gives it, in force when this returns; false when a
  // command failed.
  bool SetMode(int receiver, int mode, double lowHz, double highHz) {
    const bool moded = Command("modulation", {{"receiver", receiver}, {"state", mode}})["ok"];
    const bool filtered = Command(
        "filter", {{"receiver", receiver}, {"channel", 0}, {"low", lowHz}, {"high", highHz}})["ok"];
    return moded && filtered && Sync();
  }

 private:
  static json withLinks(json options, const std::string& relayUrl, const std::string& controlUrl) {
    options["relay"] = relayUrl;
    options["control"] = controlUrl;
    return options;
  }

  vesk::webRTC::testing::NodePeer peer_;
  int nextId_ = 0;
};

// The namespace, a directory of the session's files, the key and the relay; then a radio and
// vesk. What fails is said in the text the steps return (empty: done).
class Session {
 public:
  std::string Open() {
    const std::string failure = vesk::webRTC::testing::EnterLoopbackNamespace();
    if (!failure.empty()) {
      return "the end-to-end sessions need a private network namespace (run as root): " + failure;
    }
    if (!fs::exists(veskProgram_)) return veskProgram_ + " is not built";
    std::string pattern = (fs::temp_directory_path() / "vesk-e2e-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    key_ = (dir_ / "start.key").string();
    Write(key_, kKeyHex + "\n");
    relayOptions_.announcePeers = true;
    // The sessions watch the relay's links and users, never the frames it passes on.
    relayOptions_.binaryTaps = false;
    if (!relay_->Start(relayOptions_)) return "the relay did not start";
    relayOptions_.port = relay_->Port();
    return "";
  }
  void Close() { fs::remove_all(dir_); }

  static void Write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), 0600);
  }

  // A radio of the Fw93 family (the transceivers, PirelDDC30) with the secure channel, its
  // carrier 1 kHz above the start tuning, streamed at the rate vesk's start names, and a sensor
  // frame every 200 ms.
  std::string BeginFw93(uint16_t product, uint16_t firmware = 120, uint16_t frequencyCmd = 5) {
    source_ = std::make_unique<tools::radiosim::CarrierSource>(tools::radiosim::CarrierConfig{
        .carrierHz = kTunedHz + kToneHz, .frequencyCmd = frequencyCmd});
    tools::radiosim::Fw93RadioConfig config;
    config.product = product;
    config.firmware = firmware;
    config.secure = tools::radiosim::TestSecureConfig();
    config.pingEvery = 1s;
    secrets_ = (dir_ / "device.secrets").string();
    if (!tools::radiosim::WriteSecretsFile(secrets_, config.product, config.secure)) {
      return "no secrets file";
    }
    radio_ = std::make_unique<tools::radiosim::Fw93Radio>(config);
    radio_->Session().Probe().Script({tools::radiosim::Passport(config.product, config.firmware)});
    if (!radio_->Start()) return "the radio did not start";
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
    return "";
  }

  // A radio of the plain link (Okt, DIZ2023; model "okt" or "diz2023") with its construction
  // reads answered, its carrier 1 kHz above the start tuning at the rate vesk's start names,
  // and its telemetry on the stream socket every 200 ms.
  std::string BeginPlain(uint16_t product, const std::string& model) {
    const tools::radiosim::CarrierModel m = tools::radiosim::CarrierModelOf(product);
    source_ = std::make_unique<tools::radiosim::CarrierSource>(tools::radiosim::CarrierConfig{
        .carrierHz = kTunedHz + kToneHz, .frequencyCmd = m.frequencyCmd});
    plain_ = tools::radiosim::StartPlainRadio({.product = product});
    if (!plain_) return "the plain radio did not start";
    if (!tools::radiosim::ScriptPlainModel(*plain_, model)) return "no script for " + model;
    if (hostPorts_.First() == 0) return "no free port pair";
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
    return "";
  }

  // vesk for serial at the radio's port, through the relay; env adds to the key and secrets.
  VeskChild& StartVesk(const std::string& serial, std::vector<std::string> env = {},
                       bool txEnabled = true) {
    const int port = plain_ ? plain_->CommandPort() : radio_->Port();
    return StartVeskAt(serial, "127.0.0.1", std::to_string(port), std::move(env), txEnabled);
  }

  // PirelZimi behind the simulated FTDI library, which vesk loads in place of the vendor's: the
  // radio receives what SetAir says (at first a plain carrier 1 kHz above the start tuning) and
  // ZimiRecord reads the register writes it took.
  VeskChild& StartZimi(const std::string& serial, std::vector<std::string> env = {}) {
    air_ = (dir_ / "zimi.air").string();
    record_ = (dir_ / "zimi.record").string();
    SetAir(kTunedHz + kToneHz, CarrierModulation::None);
    env.push_back("LD_LIBRARY_PATH=" + kFtdiSim);
    env.push_back("FTDISIM_SERIAL=" + serial);
    env.push_back("FTDISIM_AIR=" + air_);
    env.push_back("FTDISIM_RECORD=" + record_);
    return StartVeskAt(serial, "", "", std::move(env), false);
  }
  // The USB radio's carrier and the ADC status words its blocks carry in turn (none: 0).
  void SetAir(double carrierHz, CarrierModulation modulation, std::vector<uint16_t> adcWords = {}) {
    std::string line =
        std::to_string(carrierHz) + (modulation == CarrierModulation::Am   ? " am"
                                     : modulation == CarrierModulation::Fm ? " fm"
                                                                           : " none");
    char word[8];
    for (uint16_t w : adcWords) {
      std::snprintf(word, sizeof word, " %04x", w);
      line += word;
    }
    // Renamed into place, so the library never reads half a line.
    Write(air_ + ".new", line + "\n");
    fs::rename(air_ + ".new", air_);
  }
  // The USB radio's register writes so far, in order.
  std::vector<tools::radiosim::ZimiWrite> ZimiRecord() const {
    std::vector<tools::radiosim::ZimiWrite> out;
    std::ifstream in(record_);
    for (unsigned addr = 0, value = 0; in >> addr >> value;) {
      out.push_back({static_cast<uint8_t>(addr), static_cast<uint32_t>(value)});
    }
    return out;
  }

  // vesk for serial at ip:port, through the relay; env adds to the key and secrets.
  VeskChild& StartVeskAt(const std::string& serial, const std::string& ip, const std::string& port,
                         std::vector<std::string> env, bool txEnabled) {
    json args = {{"deviceInfo",
                  {{"serial", serial},
                   {"ip", ip},
                   {"port", port},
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
    if (plain_) args["deviceInfo"]["localPort"] = std::to_string(hostPorts_.First());
    const std::string file = (dir_ / "start.qkf").string();
    Write(file, *common::EncryptAES(args.dump(), KeyBytes()));
    env.push_back("VESK_KEY_FILE=" + key_);
    env.push_back("VESK_DEVICE_SECRETS=" + secrets_);
    // The simulated radio answers the passport from a loaded machine, which may take longer than
    // a radio's own 450 ms: vesk waits for that answer as a test waits for any state.
    env.push_back("VESK_PASSPORT_WAIT_MS=10000");
    if (const char* level = std::getenv("E2E_VESK_LOG_LEVEL")) {
      env.push_back(std::string("VESK_LOG_LEVEL=") + level);
    }
    vesk_ =
        std::make_unique<VeskChild>(std::vector<std::string>{"-info=" + file}, env, veskProgram_);
    return *vesk_;
  }

  // The page's address on the relay.
  std::string UserUrl() const {
    return "ws://127.0.0.1:" + std::to_string(relay_->Port()) + "/user";
  }

  std::string veskProgram_ = kVesk;  // this build's, unless a bench measures another build's
  fs::path dir_;
  std::string key_, secrets_, air_, record_;
  tools::relay::RelayOptions relayOptions_;
  std::unique_ptr<tools::relay::Relay> relay_ = std::make_unique<tools::relay::Relay>();
  std::unique_ptr<tools::radiosim::CarrierSource> source_;
  std::unique_ptr<tools::radiosim::Fw93Radio> radio_;
  std::unique_ptr<tools::radiosim::Radio> plain_;  // instead of radio_ on a plain link
  common::testing::ReservedPorts hostPorts_{2};    // a plain link's, which vesk binds
  std::unique_ptr<tools::radiosim::CarrierStream> stream_;
  std::jthread sensors_;
  std::unique_ptr<VeskChild> vesk_;
};

// Spectrum line bins run from -rate/2 to +rate/2 around the tuning.
inline double CarrierBin(double offsetHz, double rateHz, double width) {
  return width / 2 + offsetHz / rateHz * width;
}

}  // namespace tools::e2e
