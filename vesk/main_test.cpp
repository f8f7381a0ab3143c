// The vesk program as its parent service sees it: exit code, standard output and standard error
// of the real binary, for the command line and the start file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/seal.hpp"
#include "common/testing.hpp"
#include "tools/e2e/exec_line.hpp"
#include "tools/radiosim/delay_proxy.hpp"
#include "tools/radiosim/fw93_radio.hpp"
#include "tools/radiosim/probe_responder.hpp"
#include "tools/radiosim/session_radio.hpp"

namespace {

namespace fs = std::filesystem;

const std::string kVesk = VESK_BINARY_DIR "/bin/vesk";
const std::string kKeyHex = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs vesk with args and the given extra environment (VESK_LOG_LEVEL is always removed first).
// during, when given, runs on a thread of its own with the child's pid while the child runs.
Outcome RunVesk(const std::vector<std::string>& args, const std::vector<std::string>& env,
                const std::function<void(pid_t)>& during = nullptr) {
  const tools::e2e::ExecLine line(kVesk, args, env, {"VESK_LOG_LEVEL=", "VESK_KEY_FILE="});
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, kVesk.c_str(), &actions, nullptr, line.Argv(), line.Envp());
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  Outcome run;
  if (spawned != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    run.err = "spawn failed";
    return run;
  }
  std::jthread hook;
  if (during) hook = std::jthread([&during, pid] { during(pid); });
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, 10000) <= 0) {
      ::kill(pid, SIGKILL);  // a hung child fails the test with code -1
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  if (hook.joinable()) hook.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::vector<uint8_t> KeyBytes() {
  std::vector<uint8_t> key;
  for (size_t i = 0; i < kKeyHex.size(); i += 2) {
    key.push_back(static_cast<uint8_t>(std::stoi(kKeyHex.substr(i, 2), nullptr, 16)));
  }
  return key;
}

class VeskProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kVesk)) << kVesk << " is not built";
    std::string pattern = (fs::temp_directory_path() / "vesk-process-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    key_ = File("start.key");
    Write(key_, kKeyHex + "\n", 0600);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string File(const std::string& name) const { return (dir_ / name).string(); }
  static void Write(const std::string& path, const std::string& content, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), mode);
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string Sealed(const std::string& json) const {
    return *common::EncryptAES(json, KeyBytes());
  }
  std::string KeyEnv() const { return "VESK_KEY_FILE=" + key_; }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path dir_;
  std::string key_;
};

constexpr const char* kGoodJson =
    R"({"deviceInfo":{"serial":"PZ-1042","ip":"127.0.0.1","port":"50001","isBusy":false,)"
    R"("isBlocked":false,"isBanned":false},"url":"wss://127.0.0.1:1/relay",)"
    R"("iceServers":[{"host":"127.0.0.1","port":3478,"username":"u","password":"p","type":"turn"}],)"
    R"("restrictions":{"tx_enabled":true,"is_sharing":false,"sharing_mode":null}})";

TEST_F(VeskProcess, VersionPrintsAndExitsWithoutTouchingTheFileOrTheKey) {
  std::string file = File("start.qkf");
  Write(file, Sealed(kGoodJson));
  std::string before = Read(file);
  const std::vector<std::vector<std::string>> lines = {
      {"-v"}, {"-v", "-info", file}, {"-info=" + file, "-v"}, {"--v", "--info=/nowhere.qkf"}};
  for (const auto& args : lines) {
    SCOPED_TRACE(args.size());
    // No key file at all: -v must not look for it.
    Outcome run = RunVesk(args, {"VESK_KEY_FILE=" + File("absent.key")});
    EXPECT_EQ(run.code, 0);
    EXPECT_TRUE(run.out.starts_with("vesk ")) << run.out;
    EXPECT_NE(run.out.find(", build "), std::string::npos) << run.out;
    EXPECT_TRUE(run.out.ends_with("\n"));
    EXPECT_EQ(run.out.find("unknown"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "");
  }
  EXPECT_EQ(Read(file), before);
}

TEST_F(VeskProcess, CommandLineErrorsAndHelpPrintTheUsage) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string first;  // the first line of standard error, when it is a message
  };
  const Case cases[] = {
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"-x"}, 2, "flag provided but not defined: -x"},
      {{"-info"}, 2, "flag needs an argument: -info"},
      {{"-v=maybe"}, 2, "invalid boolean value \"maybe\" for -v: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Outcome run = RunVesk(c.args, {"VESK_KEY_FILE=" + File("absent.key")});
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("-info"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Path to start file"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Kindrel version"), std::string::npos) << run.err;
    if (!c.first.empty()) {
      EXPECT_TRUE(run.err.starts_with(c.first + "\n")) << run.err;
    }
    EXPECT_EQ(run.err.find("vesk: read args"), std::string::npos);
  }
}

TEST_F(VeskProcess, EveryBadStartFileEndsWithOneReadArgsLineAndCode1) {
  std::string good = Sealed(kGoodJson);
  std::string otherKey = File("other.key");
  Write(otherKey, std::string(64, 'e') + "\n", 0600);
  std::string openKey = File("open.key");
  Write(openKey, kKeyHex + "\n", 0644);
  auto withDevice = [&](const std::string& device, const std::string& rest) {
    return Sealed(R"({"deviceInfo":)" + device + R"(,"url":"wss://127.0.0.1:1/relay")" + rest +
                  "}");
  };
  struct Case {
    const char* name;
    std::string content;
    std::string key;
    std::string line;  // the whole line, or its start when it ends with "…"
  };
  const Case cases[] = {
      {"wrong key", good, otherKey,
       "vesk: read args: NewArgs: read file args: decrypt: decryption failed: message "
       "authentication failed"},
      {"truncated", good.substr(0, 40), key_,
       "vesk: read args: NewArgs: read file args: decrypt: decryption failed: message "
       "authentication failed"},
      {"not base64", kGoodJson, key_,
       "vesk: read args: NewArgs: read file args: decrypt: base64 decode failed: illegal base64 "
       "data at input byte 0"},
      {"bad padding", good.substr(0, good.find('=')) + "=", key_,
       "vesk: read args: NewArgs: read file args: decrypt: base64 decode failed: …"},
      {"device port as a number", withDevice(R"({"serial":"PZ-1","port":50001})", ""), key_,
       "vesk: read args: NewArgs: read file args: unmarshal: …"},
      {"ice port as text", withDevice(R"({"serial":"PZ-1"})", R"(,"iceServers":[{"port":"3478"}])"),
       key_, "vesk: read args: NewArgs: read file args: unmarshal: …"},
      {"ice port 3478.5", withDevice(R"({"serial":"PZ-1"})", R"(,"iceServers":[{"port":3478.5}])"),
       key_, "vesk: read args: NewArgs: read file args: unmarshal: …"},
      {"empty serial", withDevice(R"({"serial":""})", ""), key_,
       "vesk: read args: NewArgs: invalid fileArgs"},
      {"relative url",
       Sealed(R"({"deviceInfo":{"serial":"PZ-1"},"url":"relay.example.com/ws?token=secret"})"),
       key_, "vesk: read args: NewArgs: invalid fileArgs"},
      {"missing key file", good, File("absent.key"),
       "vesk: read args: NewArgs: read file args: key file \"" + File("absent.key") +
           "\": No such file or directory"},
      {"key file open to others", good, openKey,
       "vesk: read args: NewArgs: read file args: key file \"" + openKey + "\": …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = File("bad.qkf");
    Write(file, c.content, 0600);
    Outcome run = RunVesk({"-info=" + file}, {"VESK_KEY_FILE=" + c.key});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    ASSERT_TRUE(run.err.ends_with("\n")) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    std::string line = run.err.substr(0, run.err.size() - 1);
    if (c.line.ends_with("…")) {
      EXPECT_TRUE(line.starts_with(c.line.substr(0, c.line.size() - std::string("…").size())))
          << line;
    } else {
      EXPECT_EQ(line, c.line);
    }
    EXPECT_EQ(run.err.find(kKeyHex.substr(0, 16)), std::string::npos);
    EXPECT_EQ(Read(file), c.content) << "the start file is left as it was";
    EXPECT_TRUE(fs::exists(file));
  }
}

// What cannot be a start file or a key file fails at once, before a read could block or
// grow without end.
TEST_F(VeskProcess, FilesThatAreNoStartFilesFailAtOnce) {
  std::string good = File("good.qkf");
  Write(good, Sealed(kGoodJson));
  std::string fifo = File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string zero = File("zero.qkf");
  fs::create_symlink("/dev/zero", zero);
  std::string huge = File("huge.qkf");
  Write(huge, "");
  fs::resize_file(huge, 100 << 20);
  const std::string prefix = "vesk: read args: NewArgs: read file args: ";
  struct Case {
    const char* name;
    std::string start, key, line;
  };
  const Case cases[] = {
      {"FIFO as start file", fifo, key_, "open " + fifo + ": not a regular file"},
      {"link to /dev/zero", zero, key_, "open " + zero + ": not a regular file"},
      {"100 MB start file", huge, key_, "read " + huge + ": larger than 1048576 bytes"},
      {"FIFO as key file", good, fifo, "key file \"" + fifo + "\": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A run that waits on the file is killed after 10 s of silence; the sanitized program's own
    // start-up under load takes seconds, so no tighter time is asserted.
    Outcome run = RunVesk({"-info", c.start}, {"VESK_KEY_FILE=" + c.key});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, prefix + c.line + "\n");
  }
}

TEST_F(VeskProcess, AFailedWriteOfTheVersionIsAFailure) {
  std::string line =
      "VESK_KEY_FILE=" + File("absent.key") + " " + kVesk + " -v > /dev/full 2> " + File("err.txt");
  int status = std::system(line.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(Read(File("err.txt")), "vesk: version: write: No space left on device\n");
}

TEST_F(VeskProcess, EmptyInfoFailsBeforeAnyKeyIsNeeded) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"-info="}}) {
    SCOPED_TRACE(args.size());
    Outcome run = RunVesk(args, {"VESK_KEY_FILE=" + File("absent.key")});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "vesk: read args: NewArgs: empty path to tmp file\n");
  }
}

TEST_F(VeskProcess, LogLevelShowsTheReasonWithTheUrlRedacted) {
  std::string file = File("relative.qkf");
  Write(file, Sealed(R"({"deviceInfo":{"serial":"PZ-1"},"url":"relay/ws?token=secret#frag"})"));
  Outcome run = RunVesk({"-info", file}, {KeyEnv(), "VESK_LOG_LEVEL=debug"});
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("[ERROR] args.cpp:"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("FileArgs: invalid connection url(relay/ws)\n"), std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("secret"), std::string::npos) << run.err;
  EXPECT_TRUE(run.err.ends_with("vesk: read args: NewArgs: invalid fileArgs\n")) << run.err;

  Outcome invalid = RunVesk({"-info", file}, {KeyEnv(), "VESK_LOG_LEVEL=loud"});
  EXPECT_EQ(invalid.code, 1);
  EXPECT_EQ(invalid.err,
            "vesk: VESK_LOG_LEVEL: unknown log level \"loud\"\n"
            "vesk: read args: NewArgs: invalid fileArgs\n");
}

// A session that fails after the start arguments: the radio (simulated, on loopback) gives the
// driver selection no passport, so the run ends at "build device", after the engine started.
class VeskSession : public VeskProcess {
 protected:
  void SetUp() override {
    VeskProcess::SetUp();
    ASSERT_TRUE(radio_.Start());
    radio_.Probe().Script({});
  }
  Outcome Run(std::vector<std::string> env) { return RunWith(kGoodJson, env); }
  // Runs with json's device aimed at the simulated radio.
  Outcome RunWith(std::string json, std::vector<std::string> env) {
    const std::string port = R"("port":"50001")";
    json.replace(json.find(port), port.size(),
                 R"("port":")" + std::to_string(radio_.Port()) + "\"");
    std::string file = File("start.qkf");
    Write(file, Sealed(json));
    env.push_back(KeyEnv());
    return RunVesk({"-info=" + file}, env);
  }
  tools::radiosim::SessionRadio radio_{tools::radiosim::SessionRadioConfig{}};
};

const std::string kBuildFailed =
    "vesk: work: build device: serial \"PZ-1042\" handled as ZARN: device did not answer";

// The hand run of the README: no VESK_LOG_LEVEL and a record without ICE servers, so nothing
// reaches the log at INFO before the session ends.
TEST_F(VeskSession, AnEmptyLogDumpStillEndsWithTheErrorLine) {
  std::string file = File("start.qkf");
  // The device is the silent simulated radio: its probe goes unanswered without a log line.
  Write(file, Sealed(R"({"deviceInfo":{"serial":"PZ-1042","ip":"127.0.0.1","port":")" +
                     std::to_string(radio_.Port()) + R"("},"url":"ws://127.0.0.1:1/vesk"})"));
  Outcome run = RunVesk({"-info", file}, {KeyEnv()});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "vesk: log of this run:\nvesk: end of log\n" + kBuildFailed + "\n");
}

TEST_F(VeskSession, WithoutAnEnvironmentLevelTheFailedRunDumpsItsLog) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string before;  // what precedes the dump
  };
  const Case cases[] = {
      {"unset", {}, ""},
      {"bogus", {"VESK_LOG_LEVEL=bogus"}, "vesk: VESK_LOG_LEVEL: unknown log level \"bogus\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = Run(c.env);
    EXPECT_EQ(run.code, 1);
    std::vector<std::string> lines = Lines(run.err);
    ASSERT_GE(lines.size(), 3u) << run.err;
    size_t at = 0;
    if (!c.before.empty()) {
      EXPECT_EQ(lines[at++], c.before);
    }
    EXPECT_EQ(lines[at], "vesk: log of this run:");
    EXPECT_EQ(lines[lines.size() - 2], "vesk: end of log");
    EXPECT_EQ(lines.back(), kBuildFailed);
    // The dump holds the run's INFO lines, not its DEBUG ones.
    EXPECT_EQ(run.err.find("[DEBUG]"), std::string::npos) << run.err;
  }
}

TEST_F(VeskSession, AnEnvironmentLevelCopiesEveryLineAndSkipsTheDump) {
  Outcome run = Run({"VESK_LOG_LEVEL=DEBUG"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err.find("vesk: log of this run:"), std::string::npos) << run.err;
  std::vector<std::string> lines = Lines(run.err);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), kBuildFailed);
  const std::regex line(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[(DEBUG|INFO|WARN|ERROR)\] [A-Za-z_]+\.cpp:\d+: .*)");
  bool sawRestrictions = false;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_TRUE(std::regex_match(lines[i], line));
    sawRestrictions |= lines[i].find("] core.cpp:") != std::string::npos &&
                       lines[i].ends_with("Core:Start:restrictions {true false null}");
  }
  EXPECT_TRUE(sawRestrictions) << run.err;
  EXPECT_NE(run.err.find("[ERROR] main.cpp:"), std::string::npos) << run.err;
}

TEST_F(VeskSession, TheFirmwareGateEndsTheRunBeforeTheDriverOpensAnything) {
  struct Case {
    const char* serial;
    std::vector<tools::radiosim::ProbeAnswer> answers;
    uint16_t probed;
    std::string line;
  };
  const Case cases[] = {
      {"QZR0512345",
       {tools::radiosim::Passport(0xFF01, 96)},
       0xFF01,
       "vesk: work: build device: firmware 96 is older than 97, update the device firmware"},
      {"QZR1",
       {},
       0xFF01,
       "vesk: work: build device: serial \"QZR1\" handled as ZARN: device did not answer"},
      {"QZR0112345",
       {tools::radiosim::Passport(0xFF12, 21)},
       0xFF12,
       "vesk: work: build device: firmware 21 is older than 22, update the device firmware"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    radio_.Probe().Script(c.answers);
    const size_t before = radio_.Requests().size();
    std::string json = kGoodJson;
    json.replace(json.find("PZ-1042"), 7, c.serial);
    Outcome run = RunWith(json, {});
    EXPECT_EQ(run.code, 1);
    std::vector<std::string> lines = Lines(run.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.line) << run.err;
    // The radio saw one passport request and nothing else: no session, no stream socket.
    const auto requests = radio_.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_TRUE(tools::radiosim::ProbeResponder::IsProbe(requests.back().frame));
    EXPECT_EQ(requests.back().frame.product, c.probed);
    EXPECT_FALSE(radio_.SessionOpen());
  }
}

// The simulated Zarn with its secure channel, pinging every second, and the start file and the
// secrets file of a run that reaches it at port (its own, or a proxy's in front of it); the relay
// never answers.
class VeskZarn : public VeskProcess {
 protected:
  void StartRadio() {
    tools::radiosim::Fw93RadioConfig config;
    config.secure = tools::radiosim::TestSecureConfig();
    secrets_ = File("device.secrets");
    ASSERT_TRUE(tools::radiosim::WriteSecretsFile(secrets_, config.product, config.secure));
    config.pingEvery = std::chrono::seconds(1);
    radio_ = std::make_unique<tools::radiosim::Fw93Radio>(config);
    // The firmware gate's passport probe comes from a socket of its own.
    radio_->Session().Probe().Script({tools::radiosim::Passport(config.product, config.firmware)});
    ASSERT_TRUE(radio_->Start());
  }
  Outcome Run(int port, const std::function<void(pid_t)>& during,
              std::vector<std::string> env = {}) {
    std::string json = kGoodJson;
    json.replace(json.find("PZ-1042"), 7, "QZR0500001");
    const std::string devicePort = R"("port":"50001")";
    json.replace(json.find(devicePort), devicePort.size(),
                 R"("port":")" + std::to_string(port) + "\"");
    std::string file = File("start.qkf");
    Write(file, Sealed(json));
    env.push_back(KeyEnv());
    env.push_back("VESK_DEVICE_SECRETS=" + secrets_);
    return RunVesk({"-info=" + file}, env, during);
  }

  std::unique_ptr<tools::radiosim::Fw93Radio> radio_;
  std::string secrets_;
};

// SIGINT and SIGTERM while the watchdog runs end the run with exit 0, and the radio has been
// given its session back.
TEST_F(VeskZarn, ASignalEndsASessionWithTheRadioCleanly) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    StartRadio();
    bool opened = false;
    Outcome run = Run(radio_->Port(), [&](pid_t pid) {
      opened = common::testing::WaitUntil([&] { return radio_->Session().SessionOpen(); });
      ::kill(pid, sig);
    });
    EXPECT_TRUE(opened) << run.err;
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_FALSE(radio_->Session().SessionOpen()) << "the session is given back";
  }
}

// A slow link holds back the radio's answer to the secure open request, past the request's
// resends: the session opens every time, on the keys of the radio's last answer.
TEST_F(VeskZarn, TheSecureSessionOpensOverASlowLink) {
  for (const auto delay : {std::chrono::milliseconds(200), std::chrono::milliseconds(500),
                           std::chrono::milliseconds(1000)}) {
    SCOPED_TRACE(delay.count());
    StartRadio();
    tools::radiosim::DelayProxy proxy(radio_->Port(), [delay](const tools::radiosim::Bytes& d) {
      auto f = tools::radiosim::DecodeFrame(d);
      return f && f->cmd == 0x02 && f->address == 1 ? delay : std::chrono::milliseconds(0);
    });
    ASSERT_TRUE(proxy.Start());
    bool opened = false;
    Outcome run = Run(proxy.Port(), [&](pid_t pid) {
      opened = common::testing::WaitUntil([&] { return radio_->Session().SessionOpen(); });
      ::kill(pid, SIGTERM);
    });
    EXPECT_TRUE(opened) << run.err;
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(radio_->Session().BadEnvelopes(), 0) << "every envelope opened with the radio's keys";
  }
}

// The radio dies while the session runs: the session sender's watchdog finds it gone and the
// run ends as for any dead device, with exit 1 and the error's text.
TEST_F(VeskZarn, ARadioThatDiesEndsTheRun) {
  StartRadio();
  bool opened = false;
  // The log copied to standard error as it is written keeps the run from looking hung while it
  // waits for the stall.
  Outcome run = Run(radio_->Port(),
                    [&](pid_t) {
                      // The last read of the opening (the device record) came: the driver stands.
                      opened = common::testing::WaitUntil([&] {
                        const auto commands = radio_->Commands();
                        return radio_->Session().SessionOpen() &&
                               std::any_of(commands.begin(), commands.end(), [](const auto& f) {
                                 return f.cmd == 26 && f.address == 0;
                               });
                      });
                      radio_->Stop();
                    },
                    {"VESK_LOG_LEVEL=INFO"});
  EXPECT_TRUE(opened) << run.err;
  EXPECT_EQ(run.code, 1) << run.err;
  // The stall is 5 s; a loaded machine may notice it a second later.
  EXPECT_NE(run.err.find("SessionSender:watchdog:no ping for "), std::string::npos) << run.err;
  std::vector<std::string> lines = Lines(run.err);
  ASSERT_FALSE(lines.empty()) << run.err;
  EXPECT_TRUE(std::regex_match(
      lines.back(),
      std::regex("vesk: work: device: ZarnFw93: session sender: device stopped answering: no ping "
                 "for [5-9]s")))
      << run.err;
}

}  // namespace
