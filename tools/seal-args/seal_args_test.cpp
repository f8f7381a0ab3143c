// The seal-args tool as a user runs it, its output opened by the independent reference seal.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/seal.hpp"

namespace {

namespace fs = std::filesystem;

// Both paths are joined from build-time macros, so the test runs the built program and the script
// in the source tree whatever the current folder is.
const std::string kTool = VESK_BINARY_DIR "/bin/seal-args";
const std::string kReference = VESK_SOURCE_DIR "/common/seal_reference.py";

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a line through the shell, so redirections and leading variable assignments work. Gives the
// exit code, or -1 when the command did not exit by itself. Paths go in unquoted, so the temporary
// folder's path must hold no spaces or shell characters.
int Shell(const std::string& cmd) {
  int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SealArgs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kTool)) << kTool << " is not built";
    // mkdtemp replaces the six X in place, so it needs a writable string of its own.
    std::string pattern = (fs::temp_directory_path() / "seal-args-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string File(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

// The line break between two members would be lost if the record were parsed and written anew, so
// comparing with this text shows that its bytes are sealed unchanged.
const std::string kRecord =
    R"({"deviceInfo":{"serial":"PZ-1042","ip":"127.0.0.1","port":"50001"},)"
    R"("url":"wss://127.0.0.1:8443/relay","iceServers":null,)"
    "\n"
    R"("restrictions":{"tx_enabled":false,"is_sharing":true,"sharing_mode":true}})";

TEST_F(SealArgs, SealsARecordThatTheReferenceOpensWithTheSameKeyFile) {
  std::string key = File("start.key");
  ASSERT_EQ(Shell(kTool + " -key " + key + " -new-key 2> " + File("said")), 0);
  EXPECT_EQ(Read(File("said")), "seal-args: wrote a new key to " + key + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto keyBytes = common::ReadKeyFile(key);
  ASSERT_TRUE(keyBytes) << keyBytes.error().Message();
  // Uses the same key path as the first call, which has just made the file.
  EXPECT_NE(Shell(kTool + " -key " + key + " -new-key 2>/dev/null"), 0)
      << "an existing key file is never replaced";

  std::string record = File("record.json");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // tool reads it.
  std::ofstream(record, std::ios::binary) << kRecord;
  std::string sealed = File("start.qkf");
  ASSERT_EQ(Shell(kTool + " -key " + key + " -out " + sealed + " " + record), 0);
  ASSERT_EQ(::stat(sealed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = Read(sealed);
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << "one line, no line end";

  // The script takes the key as 64 hex digits, 32 bytes; whatever follows them in the file stays
  // off the command line.
  std::string keyHex = Read(key).substr(0, 64);
  std::string opened = File("opened.json");
  ASSERT_EQ(
      Shell("/usr/bin/python3 " + kReference + " open " + keyHex + " < " + sealed + " > " + opened),
      0);
  EXPECT_EQ(Read(opened), kRecord);

  // From standard input to standard output, with the key file from the environment.
  std::string piped = File("piped.qkf");
  ASSERT_EQ(Shell("VESK_KEY_FILE=" + key + " " + kTool + " < " + record + " > " + piped), 0);
  auto back = common::DecryptAES(Read(piped), *keyBytes);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, kRecord);
}

TEST_F(SealArgs, RefusesWhatItCannotSeal) {
  std::string key = File("start.key");
  ASSERT_TRUE(common::CreateKeyFile(key));
  std::string err = File("err.txt");
  struct Case {
    const char* name;
    std::string record;
    std::string line;
  };
  // The brackets of the second case balance, so it is well-formed JSON and only its depth can be
  // the reason for the refusal.
  const Case cases[] = {
      {"not JSON", "deviceInfo: {}",
       "seal-args: the record is not JSON: json: invalid character 'd' at offset 0\n"},
      {"too deep", std::string(10001, '[') + std::string(10001, ']'),
       "seal-args: the record is not JSON: json: exceeded max depth\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string record = File("bad.json");
    std::ofstream(record, std::ios::trunc) << c.record;
    EXPECT_EQ(
        Shell(kTool + " -key " + key + " -out " + File("x.qkf") + " " + record + " 2> " + err), 1);
    EXPECT_EQ(Read(err), c.line);
    EXPECT_FALSE(fs::exists(File("x.qkf")));
  }
  // Still holds the last bad record. The key file errors expected below therefore also show that
  // the key is checked before the record.
  std::string notJson = File("bad.json");

  // A FIFO as key file is refused at once instead of waiting for a writer.
  std::string fifo = File("fifo.key");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // If the tool did hang, timeout would end it with status 124, and the test would fail instead of
  // blocking.
  EXPECT_EQ(Shell("timeout 10 " + kTool + " -key " + fifo + " " + notJson + " 2> " + err), 1);
  EXPECT_EQ(Read(err), "seal-args: key file \"" + fifo + "\": not a regular file\n");

  EXPECT_EQ(Shell(kTool + " -key " + File("absent.key") + " " + notJson + " 2> " + err), 1);
  EXPECT_NE(Read(err).find("absent.key"), std::string::npos);
  // A wrong command line gives 2, apart from the 1 of a refused input; asking for help is a
  // success.
  EXPECT_EQ(Shell(kTool + " -bogus 2> " + err), 2);
  EXPECT_NE(Read(err).find("Usage: seal-args"), std::string::npos);
  EXPECT_EQ(Shell(kTool + " -h 2> " + err), 0);
}

}  // namespace
