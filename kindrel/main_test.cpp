// The kindrel program as a user and the updater see it: exit code, standard output and
// standard error of the real binary for each command line.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/context.hpp"
#include "common/testing.hpp"
#include "kindrel/internal/cmd/cmd.hpp"
#include "kindrel/process_testing.hpp"
#include "tools/fakecloud/fake_cloud.hpp"

namespace {

namespace fs = std::filesystem;
using common::testing::ReservedPorts;
using kindrel::testing::kKindrel;
using kindrel::testing::Outcome;
using kindrel::testing::RunKindrel;
using kindrel::testing::Slurp;
using kindrel::testing::Spawn;
using kindrel::testing::Terminate;

TEST(KindrelProgram, CommandLines) {
  struct Case {
    const char* name;
    std::string args;
    int code;
    std::string out;  // exact, or a part of it after "~"
    std::string err;  // exact unless "*"
  };
  const std::string version = "Current version: " KINDREL_TEST_VERSION " Build:";
  const Case cases[] = {
      {"version", "version", 0, version, ""},
      {"version flag", "--version", 0, version, ""},
      {"help", "help", 0, "~Usage: kindrel [OPTIONS] [SUBCOMMAND]\n", ""},
      {"help of a command", "help start", 0, "~Usage: kindrel start [OPTIONS]\n", ""},
      {"help flag of a command", "start --help", 0, "~Usage: kindrel start [OPTIONS]\n", ""},
      {"help of update-config", "help update-config", 0,
       "~Usage: kindrel update-config [OPTIONS] <new-config-path>\n", ""},
      {"help of nothing known", "help frobnicate", 1, "",
       "Error: unknown command \"frobnicate\" for \"kindrel help\"\n"},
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
    Outcome o = RunKindrel(c.args);
    EXPECT_EQ(o.code, c.code) << o.err;
    if (c.out == version) {
      // The build text is the configure run's twelve digits, and the line ends there.
      ASSERT_TRUE(o.out.starts_with(c.out)) << o.out;
      std::string build = o.out.substr(c.out.size());
      EXPECT_EQ(build.size(), 13u) << o.out;
      EXPECT_EQ(build.find_first_not_of("0123456789"), 12u) << o.out;
      EXPECT_TRUE(build.ends_with("\n")) << o.out;
    } else if (c.out.starts_with("~")) {
      EXPECT_NE(o.out.find(c.out.substr(1)), std::string::npos) << o.out;
    } else {
      EXPECT_EQ(o.out, c.out);
    }
    if (c.err != "*") {
      EXPECT_EQ(o.err, c.err);
    }
    if (c.args == "frobnicate") {
      EXPECT_TRUE(o.err.starts_with("Error: ")) << o.err;
    }
  }
}

// What a terminal answers: nothing (a console whose output only goes to a log), the device
// attributes request alone, or that and the background query with a white background.
enum class Answers { Nothing, Attributes, White };

constexpr std::string_view kBackgroundQuery = "\x1b]11;?";
constexpr std::string_view kAttributesQuery = "\x1b[c";

// What the program wrote to a terminal of the given TERM (standard input, output and error all
// on it, or its output into the file piped names), which answers the questions as told, each in
// the order asked.
std::string OnATerminal(const std::vector<std::string>& args, const char* term, Answers answers,
                        const fs::path& piped = {}) {
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return "forkpty failed";
  if (pid == 0) {
    if (!piped.empty()) {
      int fd = ::open(piped.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(126);
    }
    ::setenv("TERM", term, 1);
    ::setenv("COLORTERM", "truecolor", 1);
    ::unsetenv("NO_COLOR");
    std::vector<char*> argv{const_cast<char*>(kKindrel.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  std::string text;
  size_t answeredUpTo = 0;
  pollfd p{master, POLLIN, 0};
  char buf[4096];
  auto reply = [&](std::string_view bytes) { (void)!::write(master, bytes.data(), bytes.size()); };
  // Until the program has ended and its terminal closed (EIO); 20 s bound a hung child.
  while (::poll(&p, 1, 20000) == 1) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, size_t(n));
    for (;;) {
      const size_t background = text.find(kBackgroundQuery, answeredUpTo);
      const size_t attributes = text.find(kAttributesQuery, answeredUpTo);
      if (background == std::string::npos && attributes == std::string::npos) break;
      if (background < attributes) {
        answeredUpTo = background + kBackgroundQuery.size();
        if (answers == Answers::White) reply("\x1b]11;rgb:ffff/ffff/ffff\x1b\\");
      } else {
        answeredUpTo = attributes + kAttributesQuery.size();
        if (answers != Answers::Nothing) reply("\x1b[?62;22c");
      }
    }
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(master);
  return piped.empty() ? text : text + Slurp(piped);
}

// The background is asked of the terminal once, and only when the screen is drawn on a terminal
// that answers such a question: a document, a command without a screen, a screen into a pipe, a
// serial console and a terminal that answers nothing get no query; the answer chooses the
// colours, and without one the screen is drawn for a dark background.
TEST(KindrelProgram, AsksTheTerminalForItsBackgroundOnlyForTheScreen) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* term;
    Answers answers;
    int queries;
    const char* titleBackground;  // the title's colour code, nullptr: not checked
    bool piped = false;           // standard output into a file, the rest on the terminal
  };
  const char* light = "48;2;11;107;203";
  const char* dark = "48;2;94;168;255";
  const std::vector<std::string> status{"status", "--port", "1"};
  const Case cases[] = {
      {"screen on an emulator", status, "xterm-256color", Answers::White, 1, light},
      {"emulator that keeps its background", status, "xterm-256color", Answers::Attributes, 1,
       dark},
      {"terminal that answers nothing", status, "xterm-256color", Answers::Nothing, 0, dark},
      {"document",
       {"status", "--json", "--port", "1"},
       "xterm-256color",
       Answers::White,
       0,
       nullptr},
      {"no screen", {"stop", "--port", "1"}, "xterm-256color", Answers::White, 0, nullptr},
      {"serial console", status, "vt220", Answers::White, 0, dark},
      {"screen into a pipe", status, "xterm-256color", Answers::White, 0, nullptr, true},
  };
  const fs::path pipedFile =
      fs::temp_directory_path() / ("kindrel-piped-" + std::to_string(::getpid()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = OnATerminal(c.args, c.term, c.answers, c.piped ? pipedFile : fs::path());
    if (c.piped) {
      // The screen itself, plain.
      const std::string screen = Slurp(pipedFile);
      EXPECT_NE(screen.find("QueldaKindrel"), std::string::npos) << screen;
      EXPECT_EQ(screen.find('\x1b'), std::string::npos) << screen;
    }
    int queries = 0;
    for (size_t at = text.find(kBackgroundQuery); at != std::string::npos;
         at = text.find(kBackgroundQuery, at + 1)) {
      ++queries;
    }
    EXPECT_EQ(queries, c.queries) << text;
    if (c.titleBackground) {
      EXPECT_NE(text.find(c.titleBackground), std::string::npos) << text;
    }
  }
  fs::remove(pipedFile);
}

TEST(KindrelProgram, InterruptEndsTheWatchWithZero) {
  fs::path out = fs::temp_directory_path() / ("kindrel-watch-" + std::to_string(::getpid()));
  pid_t pid = Spawn({kKindrel, "status", "--watch", "--port", "1"}, out, "/dev/null");
  ASSERT_NE(pid, 0);
  // Ctrl+C once the first screen is out.
  bool drawn = common::testing::WaitUntil(
      [&] { return Slurp(out).find("Refreshing every 2s, Ctrl+C to exit") != std::string::npos; });
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::string text = Slurp(out);
  fs::remove(out);
  ASSERT_TRUE(drawn);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(text.find("\x1b["), std::string::npos);  // a file, not a terminal
}

// On a terminal (a tmux pane, whose raw output a pipe keeps) each screen of the watch starts
// with cursor home and clear screen; redirected to a file, none does (above).
TEST(KindrelProgram, WatchOnATerminalClearsTheScreen) {
  if (!fs::exists("/usr/bin/tmux")) GTEST_SKIP() << "no tmux";
  fs::path dir = kindrel::testing::TempDir("kindrel-tmux");
  const std::string tmux = "tmux -S " + (dir / "tmux.sock").string() + " ";
  const fs::path raw = dir / "raw";
  std::string start = tmux + "new-session -d -s watch -x 100 -y 60 '" + kKindrel +
                      " status --watch --port 1' && " + tmux + "pipe-pane -t watch -o 'cat >> " +
                      raw.string() + "'";
  ASSERT_EQ(std::system(start.c_str()), 0);
  // The pipe may miss the first screen; the next comes 2 s later.
  bool cleared = common::testing::WaitUntil([&] {
    std::string text = Slurp(raw);
    size_t clear = text.find("\x1b[H\x1b[2J");
    return clear != std::string::npos &&
           text.find("Refreshing every 2s, Ctrl+C to exit", clear) != std::string::npos;
  });
  (void)std::system((tmux + "kill-server").c_str());
  fs::remove_all(dir);
  EXPECT_TRUE(cleared);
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
  const ReservedPorts webPort;
  const int port = webPort.First();
  ASSERT_NE(port, 0);
  ::setenv("VESK_KEY_FILE", (dir / "start.key").c_str(), 1);
  pid_t pid = Spawn({(dir / "kindrel").string(), "work", "--http", std::to_string(port),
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
  int status = Terminate(pid);
  std::string err = Slurp(dir / "err.txt");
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

// Without credentials the service runs on: one line on standard error names the reason, the
// local API reports the fixed state for the whole run, and with logging off nothing else is
// written; SIGTERM ends it with 0.
TEST(KindrelProgram, WorkWithoutCredentials) {
  fs::path dir = kindrel::testing::TempDir("kindrel-nocfg");
  fs::copy_file(kKindrel, dir / "kindrel");
  const ReservedPorts webPort;
  const int port = webPort.First();
  ::setenv("VESK_KEY_FILE", (dir / "start.key").c_str(), 1);
  pid_t pid = Spawn({(dir / "kindrel").string(), "work", "--http", std::to_string(port)},
                    dir / "out.txt", dir / "err.txt");
  ::unsetenv("VESK_KEY_FILE");
  ASSERT_NE(pid, 0);
  std::vector<std::string> states;
  auto state = [&] {
    auto f =
        kindrel::cmd::fetchStatus(common::Context::Background(), port, std::chrono::seconds(2));
    if (f) states.push_back(f->status.cloud);
    return f.has_value();
  };
  bool answered = common::testing::WaitUntil(state);
  bool again = state();  // and again as the run ends
  int status = Terminate(pid);
  std::string out = Slurp(dir / "out.txt"), err = Slurp(dir / "err.txt");
  fs::remove_all(dir);
  ASSERT_TRUE(answered && again) << err;
  for (const auto& s : states) EXPECT_EQ(s, "config-missing");
  EXPECT_EQ(err, "Work: read config: have no files with .qkf extension\n");
  EXPECT_EQ(out, "");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A web port that another program holds (on loopback, which the service's every-interface
// address includes) ends the service at once with code 1, after the two
// error lines.
TEST(KindrelProgram, WorkOnATakenPortEndsWithOne) {
  kindrel::testing::HeldPort hold;
  ASSERT_NE(hold.Port(), 0);
  const std::string port = std::to_string(hold.Port());
  fs::path dir = kindrel::testing::TempDir("kindrel-taken");
  fs::copy_file(kKindrel, dir / "kindrel");
  Outcome o = RunKindrel("work --logs --http " + port,
                         "env VESK_KEY_FILE=" + (dir / "start.key").string() + " timeout 20",
                         (dir / "kindrel").string());
  fs::remove_all(dir);
  EXPECT_EQ(o.code, 1) << o.out << o.err;
  // The error, naming the port, and then the advice.
  EXPECT_NE(o.out.find(" listen tcp :" + port + ": Address already in use\n[ERROR] "),
            std::string::npos)
      << o.out;
  EXPECT_TRUE(o.out.ends_with(" Port " + port +
                              " was alredy in use. Please reinstall the programm and select free "
                              "port\n"))
      << o.out;
}

}  // namespace
