// The kindrel program as a user and the updater see it: exit code, standard output and
// standard error of the real binary for each command line.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/context.hpp"
#include "common/testing.hpp"
#include "kindrel/internal/cmd/cmd.hpp"
#include "tools/fakecloud/fake_cloud.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kKindrel = VESK_BINARY_DIR "/bin/kindrel";

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs "prefix kindrel args" through the shell, output into files; the time limit is a guard
// against a hung child, which fails the test with a code other than the expected.
Outcome run(const std::string& args, const std::string& prefix = "timeout 20") {
  fs::path dir = fs::temp_directory_path() / ("kindrel-main-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string cmd = "cd " + dir.string() + " && " + prefix + " " + kKindrel + " " + args +
                    " >out.txt 2>err.txt </dev/null";
  int status = std::system(cmd.c_str());
  Outcome o{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(dir / "out.txt"),
            slurp(dir / "err.txt")};
  fs::remove_all(dir);
  return o;
}

TEST(KindrelProgram, CommandLines) {
  struct Case {
    const char* name;
    std::string args;
    int code;
    std::string out;  // exact unless "*"
    std::string err;  // exact unless "*"
  };
  const Case cases[] = {
      {"version", "version", 0, "Current version: " KINDREL_TEST_VERSION " Build:", "*"},
      {"json and watch", "status --json --watch --port 1", 1, "",
       "Error: --json excludes --watch\n"},
      {"update-config without path", "update-config", 1, "",
       "Error: accepts 1 arg(s), received 0\n"},
      {"update-config with two", "update-config a b", 1, "",
       "Error: accepts 1 arg(s), received 2\n"},
      {"start extra", "start extra", 1, "",
       "Error: The following argument was not expected: extra\n"},
      {"log level WARN", "work --log-level WARN", 1, "",
       "Error: --log-level: invalid log level: WARN, must be one of: INFO, DEBUG, ERROR, WARNING, "
       "FATAL\n"},
      {"unknown command", "frobnicate", 1, "", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = run(c.args);
    EXPECT_EQ(o.code, c.code) << o.err;
    if (c.out != "*") {
      if (c.args == "version") {
        // The build text is the configure run's twelve digits, and no line break follows.
        ASSERT_TRUE(o.out.starts_with(c.out)) << o.out;
        std::string build = o.out.substr(c.out.size());
        EXPECT_EQ(build.size(), 12u) << o.out;
        EXPECT_EQ(build.find_first_not_of("0123456789"), std::string::npos) << o.out;
      } else {
        EXPECT_EQ(o.out, c.out);
      }
    }
    if (c.err != "*") {
      EXPECT_EQ(o.err, c.err);
    }
    if (c.args == "frobnicate") {
      EXPECT_TRUE(o.err.starts_with("Error: ")) << o.err;
    }
  }
}

// Starts args[0] with args, standard output and error into the files; 0 when it cannot start.
pid_t spawn(std::vector<std::string> args, const fs::path& out, const fs::path& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

TEST(KindrelProgram, InterruptEndsTheWatchWithZero) {
  fs::path out = fs::temp_directory_path() / ("kindrel-watch-" + std::to_string(::getpid()));
  pid_t pid = spawn({kKindrel, "status", "--watch", "--port", "1"}, out, "/dev/null");
  ASSERT_NE(pid, 0);
  // Ctrl+C once the first screen is out.
  bool drawn = common::testing::WaitUntil(
      [&] { return slurp(out).find("Refreshing every 2s, Ctrl+C to exit") != std::string::npos; });
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::string text = slurp(out);
  fs::remove(out);
  ASSERT_TRUE(drawn);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(text.find("\x1b["), std::string::npos);  // a file, not a terminal
}

// A port free on loopback a moment ago.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// The service body as the service manager runs it: installed in a folder with its credentials,
// which name the fake cloud (whose certificate the system does not trust, so the link keeps
// trying and no device is looked for), it serves the local API until SIGTERM ends it with 0.
TEST(KindrelProgram, WorkServesTheLocalApiUntilTerminated) {
  const std::string key = "k-main";
  tools::fakecloud::FakeCloud cloud;
  ASSERT_TRUE(cloud.Start(key));
  std::string pattern = (fs::temp_directory_path() / "kindrel-work-XXXXXX").string();
  fs::path dir = ::mkdtemp(pattern.data());
  fs::copy_file(kKindrel, dir / "kindrel");
  nlohmann::json credentials = {
      {"url", cloud.Url("/kindrel")}, {"apiKey", key}, {"kindrelId", "kid-main"}};
  std::ofstream(dir / "site.qkf") << common::Base64Encode(credentials.dump());
  int port = freePort();
  ASSERT_NE(port, 0);
  ::setenv("VESK_KEY_FILE", (dir / "start.key").c_str(), 1);
  pid_t pid = spawn({(dir / "kindrel").string(), "work", "--http", std::to_string(port),
                     "--log-level", "warning"},
                    "/dev/null", dir / "err.txt");
  ::unsetenv("VESK_KEY_FILE");
  ASSERT_NE(pid, 0);

  std::optional<kindrel::cmd::Fetched> fetched;
  bool answered = common::testing::WaitUntil([&] {
    auto f =
        kindrel::cmd::fetchStatus(common::Context::Background(), port, std::chrono::seconds(2));
    if (f) fetched = *f;
    return f.has_value();
  });
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::string err = slurp(dir / "err.txt");
  fs::remove_all(dir);
  ASSERT_TRUE(answered) << err;
  EXPECT_EQ(fetched->status.version, KINDREL_TEST_VERSION);
  EXPECT_EQ(fetched->status.pid, pid);
  EXPECT_EQ(fetched->status.port, port);
  EXPECT_NE(fetched->status.cloud, "ok");       // the link is not trusted
  EXPECT_TRUE(fetched->status.update.enabled);  // a wss cloud URL
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << err;
  // Accepted by the parser: the level is refused only when it is none of the five names.
  EXPECT_EQ(err.find("invalid log level"), std::string::npos) << err;
}

}  // namespace
