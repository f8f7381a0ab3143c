#include "vesk/internal/flag/args.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/captured_text.hpp"
#include "common/seal.hpp"
#include "vesk/internal/flag/runtime.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::flag {
namespace {

namespace fs = std::filesystem;

const std::string kKeyHex = "3f1e0d2c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0";

std::vector<uint8_t> KeyBytes(const std::string& hex) {
  std::vector<uint8_t> key;
  for (size_t i = 0; i < hex.size(); i += 2) {
    key.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return key;
}

// What the service writes: "isBusy", "isBlocked", "isBanned", never "busy" or "localPort".
const std::string kServiceJson =
    R"({"deviceInfo":{"serial":"PZ-1042","ip":"127.0.0.1","port":"50001","isBusy":true,)"
    R"("isBlocked":false,"isBanned":false},"url":"wss://127.0.0.1:8443/relay?token=t",)"
    R"("iceServers":[{"host":"127.0.0.1","port":3478,"username":"u","password":"p","type":"turn"}],)"
    R"("restrictions":{"tx_enabled":true,"is_sharing":false,"sharing_mode":null}})";

class Dir {
 public:
  Dir() {
    std::string pattern = (fs::temp_directory_path() / "args-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    key_ = File("start.key");
    Write(key_, kKeyHex + "\n", 0600);
  }
  ~Dir() { fs::remove_all(path_); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  const std::string& Key() const { return key_; }

  static void Write(const std::string& path, const std::string& content, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), mode);
  }
  std::string Sealed(const std::string& name, const std::string& json) const {
    std::string path = File(name);
    Write(path, *common::EncryptAES(json, KeyBytes(kKeyHex)));
    return path;
  }

 private:
  fs::path path_;
  std::string key_;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Seals with the independent reference (python3-cryptography).
std::string ReferenceSeal(const Dir& dir, const std::string& json, const std::string& options) {
  std::string in = dir.File("plain.json");
  std::string out = dir.File("reference.qkf");
  Dir::Write(in, json);
  std::string cmd = "/usr/bin/python3 " VESK_SOURCE_DIR "/common/seal_reference.py seal " +
                    kKeyHex + " " + options + " < " + in + " > " + out;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return out;
}

TEST(ParseCommandLine, AcceptsEveryWrittenFormOfTheOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string path;
    bool version;
  };
  const Case cases[] = {
      {{}, "", false},
      {{"-info=/tmp/a.qkf"}, "/tmp/a.qkf", false},
      {{"-info", "/tmp/a.qkf"}, "/tmp/a.qkf", false},
      {{"--info=/tmp/a.qkf"}, "/tmp/a.qkf", false},
      {{"--info", "/tmp/a.qkf"}, "/tmp/a.qkf", false},
      {{"-info="}, "", false},
      {{"-info=a=b"}, "a=b", false},
      {{"-info=/a", "-info=/b"}, "/b", false},
      {{"-v"}, "", true},
      {{"--v"}, "", true},
      {{"-v", "-info", "/a"}, "/a", true},
      {{"-info", "/a", "-v"}, "/a", true},
      {{"-v=false"}, "", false},
      {{"-v=true"}, "", true},
      {{"-v=1"}, "", true},
      {{"-info", "-v"}, "-v", false},                // a text option takes the next argument whole
      {{"-info", "/a", "rest", "-v"}, "/a", false},  // the first plain argument ends the options
      {{"--", "-v"}, "", false},
      {{"-", "-v"}, "", false},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    common::CapturedText out;
    auto parsed = ParseCommandLine(c.args, out);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    EXPECT_EQ(parsed->pathTmpFile, c.path);
    EXPECT_EQ(parsed->version, c.version);
    EXPECT_EQ(out.Text(), "");
  }
}

TEST(ParseCommandLine, MalformedLinesAndHelpEndWithTheirCodeAndTheUsage) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {{"-x"}, 2, "flag provided but not defined: -x"},
      {{"--verbose=1"}, 2, "flag provided but not defined: -verbose"},
      {{"-info=/a", "-port", "1"}, 2, "flag provided but not defined: -port"},
      {{"-info"}, 2, "flag needs an argument: -info"},
      {{"-v=maybe"}, 2, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"---v"}, 2, "bad flag syntax: ---v"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-v", "-h"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    common::CapturedText out;
    auto parsed = ParseCommandLine(c.args, out);
    ASSERT_FALSE(parsed);
    const CommandLineExit* exit = common::As<CommandLineExit>(parsed.error());
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->code, c.code);
    if (!c.message.empty()) {
      EXPECT_TRUE(out.Text().starts_with(c.message + "\n")) << out.Text();
    }
    EXPECT_NE(out.Text().find("Path to start file"), std::string::npos);
    EXPECT_NE(out.Text().find("Kindrel version"), std::string::npos);
  }
}

TEST(ReadFileArgs, OpensIndependentlySealedFilesInEveryLayout) {
  Dir dir;
  for (const char* options : {"", "--wrap 76", "--crlf", "--wrap 76 --crlf"}) {
    SCOPED_TRACE(options);
    std::string path = ReferenceSeal(dir, kServiceJson, options);
    auto args = readFileArgs(path, dir.Key());
    ASSERT_TRUE(args) << args.error().Message();
    EXPECT_EQ(args->device.serial, "PZ-1042");
    EXPECT_EQ(args->device.ip, "127.0.0.1");
    EXPECT_EQ(args->device.port, "50001");
    EXPECT_FALSE(args->device.busy) << "isBusy is not busy";
    EXPECT_EQ(args->device.localPort, "");
    EXPECT_EQ(args->connectionUrl, "wss://127.0.0.1:8443/relay?token=t");
    ASSERT_EQ(args->iceServers.size(), 1u);
    EXPECT_EQ(args->iceServers[0].host, "127.0.0.1");
    EXPECT_EQ(args->iceServers[0].port, 3478);
    EXPECT_EQ(args->iceServers[0].username, "u");
    EXPECT_EQ(args->iceServers[0].password, "p");
    EXPECT_EQ(args->iceServers[0].type, "turn");
    EXPECT_TRUE(args->restrictions.txEnabled);
    EXPECT_FALSE(args->restrictions.isSharing);
    EXPECT_FALSE(args->restrictions.sharingMode.has_value());
    EXPECT_TRUE(args->IsValid());
  }
}

TEST(ReadFileArgs, ReadsTheOptionalAndLeftOutFields) {
  Dir dir;
  struct Case {
    std::string json;
    std::optional<bool> sharingMode;
    bool busy;
    std::string localPort;
  };
  const Case cases[] = {
      {R"({"restrictions":{"sharing_mode":null}})", std::nullopt, false, ""},
      {R"({"restrictions":{}})", std::nullopt, false, ""},
      {R"({"restrictions":{"sharing_mode":true}})", true, false, ""},
      {R"({"restrictions":{"sharing_mode":false}})", false, false, ""},
      {R"({"deviceInfo":{"busy":true,"localPort":"50100"}})", std::nullopt, true, "50100"},
      {R"({"DEVICEINFO":{"Serial":"x","LOCALPORT":"7"}})", std::nullopt, false, "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto args = readFileArgs(dir.Sealed("f.qkf", c.json), dir.Key());
    ASSERT_TRUE(args) << args.error().Message();
    EXPECT_EQ(args->restrictions.sharingMode, c.sharingMode);
    EXPECT_EQ(args->device.busy, c.busy);
    EXPECT_EQ(args->device.localPort, c.localPort);
  }
}

TEST(ReadFileArgs, FailuresNameTheirStepAndLeaveTheFileAsItWas) {
  Dir dir;
  std::string good = *common::EncryptAES(kServiceJson, KeyBytes(kKeyHex));
  auto sealedJson = [&](const std::string& json) {
    return *common::EncryptAES(json, KeyBytes(kKeyHex));
  };
  std::string otherKey = dir.File("other.key");
  Dir::Write(otherKey, std::string(64, 'a'), 0600);
  std::string openKey = dir.File("open.key");
  Dir::Write(openKey, kKeyHex, 0644);

  struct Case {
    const char* name;
    std::string content;
    std::string key;
    std::string prefix;
  };
  const Case cases[] = {
      {"wrong key", good, otherKey, "decrypt: decryption failed: "},
      {"truncated", good.substr(0, good.size() / 2 / 4 * 4), dir.Key(),
       "decrypt: decryption failed: "},
      {"not base64", kServiceJson, dir.Key(), "decrypt: base64 decode failed: "},
      {"bad padding", good.substr(0, good.find('=')), dir.Key(), "decrypt: base64 decode failed: "},
      {"device port as a number", sealedJson(R"({"deviceInfo":{"serial":"x","port":50001}})"),
       dir.Key(), "unmarshal: "},
      {"ice port as text", sealedJson(R"({"iceServers":[{"port":"3478"}]})"), dir.Key(),
       "unmarshal: "},
      {"ice port with a fraction", sealedJson(R"({"iceServers":[{"port":3478.5}]})"), dir.Key(),
       "unmarshal: "},
      {"not JSON", sealedJson("deviceInfo"), dir.Key(), "unmarshal: "},
      {"missing key file", good, dir.File("absent.key"), "key file \"" + dir.File("absent.key")},
      {"key file open to others", good, openKey, "key file \"" + openKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.File("bad.qkf");
    Dir::Write(path, c.content, 0640);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    auto args = readFileArgs(path, c.key);
    ASSERT_FALSE(args);
    EXPECT_TRUE(args.error().Message().starts_with(c.prefix)) << args.error().Message();
    if (c.prefix == "unmarshal: ") {
      EXPECT_TRUE(common::Is(args.error(), common::json::ErrType) ||
                  common::Is(args.error(), common::json::ErrSyntax));
    }
    EXPECT_EQ(args.error().Message().find(kKeyHex.substr(0, 12)), std::string::npos);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(ReadAll(path), c.content);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mode, before.st_mode);
  }

  auto missing = readFileArgs(dir.File("absent.qkf"), dir.Key());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "open " + dir.File("absent.qkf") + ": No such file or directory");
}

TEST(FileArgs, IsValidNeedsASerialAndAnAbsoluteUrlAndLogsOnlyTheRedactedUrl) {
  struct Case {
    std::string serial;
    std::string url;
    bool valid;
    std::string line;
  };
  const Case cases[] = {
      {"PZ-1", "wss://relay.example.com/ws", true, ""},
      {"PZ-1", "wss://user:secret@relay.example.com/ws?token=secret#secret", true, ""},
      {"PZ-1", "/relay/ws", true, ""},
      {"PZ-1", "mailto:relay", true, ""},
      {"", "wss://relay.example.com/ws", false, "DeviceInfo: serial is empty"},
      {"PZ-1", "relay.example.com", false, "FileArgs: invalid connection url(relay.example.com)"},
      {"PZ-1", "relay/ws?token=secret", false, "FileArgs: invalid connection url(relay/ws)"},
      {"PZ-1", "", false, "FileArgs: invalid connection url()"},
      {"PZ-1", "wss://user:secret@relay:port/ws", false,
       "FileArgs: invalid connection url(<invalid url>)"},
      {"PZ-1", "wss://relay/\x01secret", false, "FileArgs: invalid connection url(<invalid url>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    FileArgs args;
    args.device.serial = c.serial;
    args.connectionUrl = c.url;
    logs::Capture cap;
    EXPECT_EQ(args.IsValid(), c.valid);
    if (c.valid) {
      EXPECT_EQ(cap.Lines().size(), 0u);
      continue;
    }
    auto lines = cap.Messages("[ERROR]");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.line);
    EXPECT_EQ(lines[0].find("secret"), std::string::npos);
  }
}

TEST(NewArgs, VersionWinsAndEachStepFailsWithItsText) {
  Dir dir;
  std::string good = dir.Sealed("good.qkf", kServiceJson);
  std::string noSerial = dir.Sealed("no-serial.qkf", R"({"url":"wss://relay/ws"})");
  std::string relative =
      dir.Sealed("relative.qkf", R"({"deviceInfo":{"serial":"x"},"url":"relay.example.com"})");
  std::string before = ReadAll(good);
  ::setenv("VESK_KEY_FILE", dir.Key().c_str(), 1);

  struct Case {
    std::vector<const char*> argv;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {{"vesk", "-v"}, "version requested"},
      {{"vesk", "-v", "-info", "/nowhere.qkf"}, "version requested"},
      {{"vesk", "-info", good.c_str(), "-v"}, "version requested"},
      {{"vesk"}, "NewArgs: empty path to tmp file"},
      {{"vesk", "-info="}, "NewArgs: empty path to tmp file"},
      {{"vesk", "-info", noSerial.c_str()}, "NewArgs: invalid fileArgs"},
      {{"vesk", "-info", relative.c_str()}, "NewArgs: invalid fileArgs"},
      {{"vesk", "-info", "/nowhere.qkf"},
       "NewArgs: read file args: open /nowhere.qkf: No such file or directory"},
      {{"vesk", "-info", good.c_str()}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.size() > 1 ? c.argv[1] : "no options");
    InitCommandLine(static_cast<int>(c.argv.size()), c.argv.data());
    auto args = NewArgs();
    if (c.error.empty()) {
      ASSERT_TRUE(args) << args.error().Message();
      EXPECT_EQ(args->start.pathTmpFile, good);
      EXPECT_EQ(args->file.device.serial, "PZ-1042");
    } else {
      ASSERT_FALSE(args);
      EXPECT_EQ(args.error().Message(), c.error);
      if (c.error == "version requested") {
        EXPECT_TRUE(common::Is(args.error(), ErrVersionRequested));
      }
    }
  }
  ::unsetenv("VESK_KEY_FILE");
  EXPECT_EQ(ReadAll(good), before);
}

TEST(Compile, ReportsTheVersionAndStampTheBuildWroteIn) {
  BuildInfo info = Compile();
  EXPECT_EQ(info.version, Version.empty() ? "unknown" : std::string(Version));
  EXPECT_FALSE(info.version.empty());
  EXPECT_FALSE(info.buildDate.empty());
  EXPECT_NE(info.version, "unknown") << "the build must pass the project's version";
  EXPECT_NE(info.buildDate, "unknown") << "the build must pass its stamp";
}

TEST(Restrictions, PrintsItsFieldValuesInBraces) {
  EXPECT_EQ(FormatValue(Restrictions{true, false, std::nullopt}), "{true false null}");
  EXPECT_EQ(FormatValue(Restrictions{false, true, true}), "{false true true}");
}

}  // namespace
}  // namespace vesk::flag
