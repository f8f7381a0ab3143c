/*
 * Drives Runner and Vesk with real child processes and checks what they leave behind: marks, start
 * files, log lines and reservations. The test child takes its mode and its report path from the
 * environment, and the tests count and read the lines of that report to learn which children ran
 * and how. Time-outs are played through on manual clocks, so no test sits through the 5 s or 10 s
 * delays. The last test runs the vesk binary itself to check that both sides agree on the key.
 */
#include "kindrel/internal/kindrel/vesk/runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "common/clock.hpp"
#include "common/testing.hpp"
#include "gtest/gtest.h"
#include "kindrel/internal/kindrel/vesk/testchild/stdout_to_file.hpp"
#include "kindrel/logs/capture.hpp"

namespace kindrel::kindrel::vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kChild = std::string(VESK_BINARY_DIR) + "/bin/vesk-testchild";

bool waitUntil(const std::function<bool()>& pred) { return common::testing::WaitUntil(pred, 20s); }

// Stands in for the device registry. The lock is needed because the marks are set from the
// launcher's task while the test thread reads them.
class FakeDevices final : public models::AvailableDevices {
 public:
  std::vector<models::LockableDevice> Scan(const common::Context&) override { return {}; }
  std::vector<models::LockableDevice> GetLastDevices() override { return {}; }
  void SetStarted(const std::string& serial, bool started) override {
    std::lock_guard lock(mu_);
    if (started) {
      started_.insert(serial);
      // Counts the starts and is not lowered at the end of a run, so a test can still tell that a
      // device was marked after the mark is gone.
      ++marks_;
    } else {
      started_.erase(serial);
    }
  }
  bool IsStarted(const std::string& serial) override {
    std::lock_guard lock(mu_);
    return started_.contains(serial);
  }
  int Marks() {
    std::lock_guard lock(mu_);
    return marks_;
  }

 private:
  std::mutex mu_;
  std::set<std::string> started_;
  int marks_ = 0;
};

// The child's report file and mode live in the environment the child inherits.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so it needs a buffer of its own that may be
    // changed.
    std::string pattern = (fs::temp_directory_path() / "runner-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    report_ = dir_ / "report";
    ::setenv("VESK_TESTCHILD_REPORT", report_.c_str(), 1);
    Mode("exit0");
  }
  void TearDown() override {
    ::unsetenv("VESK_TESTCHILD_REPORT");
    ::unsetenv("VESK_TESTCHILD_MODE");
    fs::remove_all(dir_);
  }
  // Must be called before the vesk starts, as a child gets the environment as it is at its start.
  void Mode(const char* mode) { ::setenv("VESK_TESTCHILD_MODE", mode, 1); }
  std::vector<std::string> Reports() const {
    // When no child has written yet the file cannot be opened, and the result is empty; the
    // refusal test relies on this to show that nothing ran.
    std::ifstream in(report_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The start file named by a report line.
  static fs::path startFile(const std::string& report) {
    // The 6 skips "-info=" itself, and the path ends at the next '|':
    // "-info=/tmp/kindrel-12-abcdef.qkf|fds 0 1 2" gives "/tmp/kindrel-12-abcdef.qkf".
    auto at = report.find("-info=") + 6;
    return report.substr(at, report.find('|') - at);
  }
  // The clock passed here drives only the launcher's delay before SIGKILL; the Runner's own wait
  // in Stop stays on the system clock.
  Runner MakeRunner(common::Clock& clock = common::SystemClock()) {
    return Runner(devices_, std::make_shared<Vesk>(kChild, clock), key_, 10s);
  }
  static StartArgs Args(std::string serial) {
    StartArgs args;
    args.DeviceInfo.Serial = std::move(serial);
    args.Url = "ws://127.0.0.1:1/relay";
    return args;
  }

  fs::path dir_, report_;
  std::shared_ptr<FakeDevices> devices_ = std::make_shared<FakeDevices>();
  std::vector<uint8_t> key_ = std::vector<uint8_t>(32, 7);
};

TEST_F(RunnerTest, CommandLineDescriptorsAndSignalsOfTheChild) {
  // What the child must not inherit: an open descriptor, a blocked signal, an ignored SIGTERM.
  int stray = ::open("/dev/null", O_RDONLY);
  // Descriptors 0 to 2 are expected in the child, so only a number from 3 up would show there as
  // inherited.
  ASSERT_GE(stray, 3);
  sigset_t usr2, old;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &usr2, &old);
  auto previous = ::signal(SIGTERM, SIG_IGN);
  std::string file = (dir_ / "x.qkf").string();
  { std::ofstream(file) << "x"; }
  // Made after the mask and the SIGTERM setting are changed: a new thread takes its creator's
  // signal mask, and an ignored signal stays ignored across an exec, so the child is clean only if
  // the launcher resets both.
  Vesk vesk(kChild);
  auto waiter = vesk.Start(common::Context::Background(), file);
  ::signal(SIGTERM, previous);
  // Undone before the first assertion on the result, because a failed ASSERT leaves the test at
  // once and would carry these settings into the next one.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(stray);
  ASSERT_TRUE(waiter) << waiter.error().Message();
  ASSERT_TRUE((*waiter)->Wait());
  char out[256] = {};
  // readlink adds no terminating zero; the zeroed buffer and the byte held back provide it.
  ssize_t n = ::readlink("/proc/self/fd/1", out, sizeof(out) - 1);
  ASSERT_GT(n, 0);
  // The stray descriptor is absent from "fds 0 1 2", and pdeathsig 15 is SIGTERM, the signal the
  // child asked for at its parent's death.
  EXPECT_EQ(Reports(), std::vector<std::string>{"args " + kChild + " -info=" + file +
                                                "|fds 0 1 2|blocked no|termdefault yes|stdout " +
                                                std::string(out) + "|pdeathsig 15"});
}

// Whether a process other than a zombie runs with that argument.
bool runsWith(const std::string& arg) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    // An entry that is no process, or one that ended meanwhile, has no readable cmdline and simply
    // matches nothing.
    std::ifstream in(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Each argument in cmdline ends with a zero byte, so adding it to arg keeps "-info=/tmp/x.qkf"
    // from matching a longer path that begins the same way.
    if (cmdline.find(arg + '\0') != std::string::npos) return true;  // a zombie has none
  }
  return false;
}

// kill -9 of the kindrel that started it ends a vesk that waits for SIGTERM.
TEST_F(RunnerTest, AVeskEndsWithItsKindrel) {
  Mode("term0");
  std::string file = (dir_ / "x.qkf").string();
  { std::ofstream(file) << "x"; }
  // The Vesk is made after the fork, in the child, since the threads of a process are not copied
  // by fork.
  pid_t kindrel = ::fork();
  if (kindrel == 0) {
    Vesk vesk(kChild);
    auto waiter = vesk.Start(common::Context::Background(), file);
    // _exit leaves without running the rest of the test program a second time in the forked copy.
    if (!waiter) ::_exit(1);
    for (;;) ::pause();
  }
  ASSERT_GT(kindrel, 0);
  // Waits until the vesk itself has reported, so that the kill below meets a running child and not
  // one still being started.
  ASSERT_TRUE(waitUntil([&] { return Reports().size() == 1; }));
  ASSERT_TRUE(runsWith("-info=" + file));
  ::kill(kindrel, SIGKILL);
  ::waitpid(kindrel, nullptr, 0);
  // The vesk is a grandchild and cannot be waited for with waitpid here, so its end is looked up
  // in /proc.
  EXPECT_TRUE(waitUntil([&] { return !runsWith("-info=" + file); }));
}

// Start files of kindrels that ended go; those of a running one, and other files, stay.
TEST_F(RunnerTest, ARunnerRemovesTheStartFilesThatEndedKindrelsLeft) {
  // The waitpid that follows matters: an ended process not yet waited for still answers signal 0
  // and would count as running.
  pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  auto startFile = [&](pid_t pid) {
    return dir_ / ("kindrel-" + std::to_string(pid) + "-Ab3dE6gH9j.qkf");
  };
  // Two to be removed and three to stay: pid 1 is always there, whether kill succeeds or gives
  // EPERM, and the last two names carry no prefix or no pid.
  const fs::path files[] = {startFile(ended), startFile(::getpid()), startFile(1),
                            dir_ / "Ab3dE6gH9j.qkf", dir_ / "kindrel-x-1.qkf"};
  for (const fs::path& f : files) std::ofstream(f) << "x";
  RemoveStaleStartFiles(dir_.string());
  EXPECT_FALSE(fs::exists(files[0]));
  EXPECT_FALSE(fs::exists(files[1]));  // of an earlier kindrel that had this pid
  EXPECT_TRUE(fs::exists(files[2]));
  EXPECT_TRUE(fs::exists(files[3]));
  EXPECT_TRUE(fs::exists(files[4]));

  const char* tmp = std::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string before = tmp ? tmp : "";
  ::setenv("TMPDIR", dir_.c_str(), 1);
  // Put back after the direct call above removed it; with TMPDIR pointing at dir_, making a Runner
  // alone must remove it again.
  std::ofstream(files[0]) << "x";
  { Runner runner = MakeRunner(); }
  if (tmp) {
    ::setenv("TMPDIR", before.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_FALSE(fs::exists(files[0]));
}

TEST_F(RunnerTest, EndsOfARunClearTheMarkAndTheFile) {
  struct Case {
    const char* mode;
    bool ok;
    std::string text;  // the error, or the log line
  };
  for (const Case& c : {Case{"exit0", true, "Runner: vesk closed(S1)"},
                        Case{"exit1", false, "waiting device(S1) end: exit status 1"}}) {
    SCOPED_TRACE(c.mode);
    // Each case starts with an empty report, so exactly one line belongs to this run.
    fs::remove(report_);
    Mode(c.mode);
    logs::Capture capture;
    Runner runner = MakeRunner();
    auto st = runner.Run(common::Context::Background(), Args("S1"));
    ASSERT_EQ(st.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(capture.Count(c.text), 1u);
    } else {
      EXPECT_EQ(st.error().Message(), c.text);
    }
    auto reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    fs::path file = startFile(reports[0]);
    EXPECT_EQ(file.extension(), ".qkf");
    // After the pid, random letters and digits only.
    EXPECT_TRUE(std::regex_match(
        file.filename().string(),
        std::regex("kindrel-" + std::to_string(::getpid()) + "-[A-Za-z0-9]{6}\\.qkf")))
        << file;
    EXPECT_EQ(file.parent_path(), fs::temp_directory_path());
    // Checked right after Run returned and without polling, as the clean-up must come before the
    // end is handed on.
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(devices_->IsStarted("S1"));
    EXPECT_EQ(runner.Running(), 0);
  }
  // One mark for each case: the child that exits with 1 was also marked busy before its end.
  EXPECT_EQ(devices_->Marks(), 2);
}

TEST_F(RunnerTest, RefusalsBeforeTheStartLeaveNoProcessNoMarkNoFile) {
  auto tmpQkf = [] {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
      // The comparison adds 1 or 0.
      n += e.path().extension() == ".qkf";
    }
    return n;
  };
  size_t before = tmpQkf();
  // The missing binary is noticed only after the start file was written, so this case covers the
  // removal on a failed start.
  Runner missing(devices_, std::make_shared<Vesk>((dir_ / "no-vesk").string()), key_);
  auto st = missing.Run(common::Context::Background(), Args("S1"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("start vesk: start vesk process: "))
      << st.error().Message();

  const common::Error refused("key file /x/start.key: refused");
  Runner badKey(devices_, std::make_shared<Vesk>(kChild), common::Fail(refused));
  st = badKey.Run(common::Context::Background(), Args("S1"));
  ASSERT_FALSE(st);
  // The refusal must stay findable inside the wrapped error, not just in its text.
  EXPECT_TRUE(common::Is(st.error(), refused));
  EXPECT_EQ(st.error().Message(), "encrypt json: key file /x/start.key: refused");

  st = MakeRunner().Run(common::Context::Background(), Args(""));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "could not find a device with serial number()");

  // The context ended before the run: start still writes its file, then refuses before any process
  // and removes it.
  auto [ctx, cancel] = common::WithCancel(common::Context::Background());
  cancel();
  EXPECT_FALSE(MakeRunner().Run(ctx, Args("S1")));

  EXPECT_EQ(devices_->Marks(), 0);
  EXPECT_TRUE(Reports().empty());
  // Not an exact match, because making a Runner sweeps stale files and may lower the count.
  EXPECT_LE(tmpQkf(), before);
}

TEST_F(RunnerTest, ACanceledChildIgnoringSigtermIsKilledAfterTheDelay) {
  Mode("ignoreterm");
  common::ManualClock clock;
  Runner runner = MakeRunner(clock);
  logs::Capture capture;
  auto [ctx, cancel] = common::WithCancel(common::Context::Background());
  // Written by the run thread and read only after the join.
  std::optional<common::Status> result;
  std::jthread run([&, ctx = ctx] { result = runner.Run(ctx, Args("S1")); });
  // The mark alone shows that the process was started; the report line shows that the child got to
  // its own code.
  ASSERT_TRUE(waitUntil([&] { return devices_->IsStarted("S1") && Reports().size() == 1; }));
  cancel();
  // The kill timer must be set before the clock moves; advancing earlier would let the 5 s pass
  // before the timer counts them.
  ASSERT_TRUE(clock.AwaitPending(1));
  EXPECT_EQ(runner.Running(), 1);  // SIGTERM alone did not end it
  clock.Advance(5s);
  run.join();
  // Death by SIGKILL is still a success for the caller, since its own context was canceled; the
  // signal shows only in the log.
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(capture.Count("Runner: vesk(S1) stopped(signal: killed)"), 1u);
  EXPECT_FALSE(devices_->IsStarted("S1"));
}

TEST_F(RunnerTest, AVeskThatOutlivesTheStopWaitIsReported) {
  Mode("ignoreterm");
  // Two clocks, so the wait of Stop can run out while the delay before SIGKILL has not moved at
  // all.
  common::ManualClock killClock, stopClock;
  Runner runner(devices_, std::make_shared<Vesk>(kChild, killClock), key_, 10s, stopClock);
  logs::Capture capture;
  std::optional<common::Status> result;
  std::jthread run([&] { result = runner.Run(common::Context::Background(), Args("S1")); });
  ASSERT_TRUE(waitUntil([&] { return devices_->IsStarted("S1") && Reports().size() == 1; }));
  std::optional<common::Status> stopped;
  std::jthread stop([&] { stopped = runner.StopAll(); });
  ASSERT_TRUE(stopClock.AwaitPending(1));
  stopClock.Advance(10s);
  stop.join();
  ASSERT_TRUE(stopped && !*stopped);
  EXPECT_EQ(stopped->error().Message(), "vesk for device(S1) did not stop in 10s");
  // The time-out gives up the wait, not the run: the reservation holds until the process is gone.
  EXPECT_EQ(runner.Running(), 1);
  // The kill that follows SIGTERM still comes.
  ASSERT_TRUE(killClock.AwaitPending(1));
  killClock.Advance(5s);
  run.join();
  EXPECT_EQ(runner.Running(), 0);
  EXPECT_FALSE(devices_->IsStarted("S1"));
}

TEST_F(RunnerTest, StopOfAnIdleSerialAndStopAllOfThree) {
  Mode("term0");
  Runner runner = MakeRunner();
  logs::Capture capture;
  ASSERT_TRUE(runner.Stop("idle"));
  EXPECT_EQ(capture.Count("Runner: no running vesk for device(idle)"), 1u);

  std::vector<std::jthread> runs;
  std::atomic<int> ok{0};
  for (const char* serial : {"A", "B", "C"}) {
    // serial is captured by value because the loop variable changes before the thread may read it.
    runs.emplace_back(
        [&, serial] { ok += runner.Run(common::Context::Background(), Args(serial)).has_value(); });
  }
  ASSERT_TRUE(waitUntil([&] { return Reports().size() == 3 && devices_->Marks() == 3; }));
  EXPECT_EQ(runner.Running(), 3);
  ASSERT_TRUE(runner.StopAll());
  EXPECT_EQ(runner.Running(), 0);
  // Joins the threads. StopAll returns when the entries are gone, which can be before each Run has
  // returned and added to ok.
  runs.clear();
  EXPECT_EQ(ok.load(), 3);
  for (const char* serial : {"A", "B", "C"}) {
    EXPECT_EQ(capture.Count(common::Sprintf("Runner: vesk for device(%v) stopped", serial)), 1u);
  }
}

// A launched vesk holds no task: the one reaper waits for all of them, and each end comes to
// its own callback.
TEST_F(RunnerTest, RunningVeskHoldNoTaskOfTheirOwn) {
  Mode("term0");
  Runner runner = MakeRunner();
  // Taken after the Runner is made, so the launcher's reaper is already counted and only threads
  // added by runs would show.
  const size_t idle = common::testing::ThreadCount();
  std::atomic<int> ended{0};
  for (const char* serial : {"A", "B", "C"}) {
    ASSERT_TRUE(runner.Launch(common::Context::Background(), Args(serial),
                              [&](common::Status end) { ended += end.has_value(); }));
  }
  ASSERT_TRUE(waitUntil([&] { return Reports().size() == 3 && devices_->Marks() == 3; }));
  EXPECT_EQ(common::testing::ThreadCount(), idle);
  EXPECT_EQ(runner.Running(), 3);
  ASSERT_TRUE(runner.StopAll());
  // Polled, because a run's done ends before its callback is called: StopAll may return with the
  // last callback still to come.
  EXPECT_TRUE(waitUntil([&] { return ended == 3; }));
  EXPECT_EQ(runner.Running(), 0);
}

TEST_F(RunnerTest, OverlappingStartsForOneSerialLaunchOneProcess) {
  Mode("term0");
  Runner runner = MakeRunner();
  // Repeated so that the two threads meet in different orders.
  constexpr int kRounds = 15;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> refused{0};
    std::vector<std::jthread> runs;
    for (int i = 0; i < 2; ++i) {
      runs.emplace_back([&] {
        // One of the two calls is refused at once, while the other blocks until the Stop below.
        auto st = runner.Run(common::Context::Background(), Args("S1"));
        if (!st && st.error().Message() == "attempted to start the device that was started(S1)")
          ++refused;
      });
    }
    // The report grows over all rounds: round 0 waits for 1 line, round 14 for 15.
    ASSERT_TRUE(waitUntil([&] { return refused == 1 && Reports().size() == size_t(round + 1); }));
    // Returns after the reservation is gone, so the next round starts with a free serial.
    ASSERT_TRUE(runner.Stop("S1"));
    runs.clear();
    EXPECT_EQ(runner.Running(), 0);
  }
  // 30 calls, 15 processes: no refused call started a child.
  EXPECT_EQ(Reports().size(), size_t(kRounds));
}

}  // namespace
}  // namespace kindrel::kindrel::vesk

namespace kindrel::kindrel::vesk {
namespace {

TEST_F(RunnerTest, TheRealVeskOpensTheSealedFileAndRefusesAnotherKey) {
  const std::string vesk = std::string(VESK_BINARY_DIR) + "/bin/vesk";
  fs::path keyFile = dir_ / "start.key";
  ::setenv("VESK_KEY_FILE", keyFile.c_str(), 1);
  ::setenv("VESK_LOG_LEVEL", "DEBUG", 1);
  auto key = LoadStartKey();  // made here, then read by every vesk through the environment
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(fs::status(keyFile).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Sealing the same text twice must not give the same bytes.
  auto first = EncryptAES("record", *key), second = EncryptAES("record", *key);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);

  struct Case {
    const char* name;
    std::vector<uint8_t> key;
    std::string line;
  };
  // With the shared key vesk gets as far as building the device, which proves that it read the
  // arguments; with another key it stops at decryption.
  const std::vector<Case> cases = {
      {"shared key", *key,
       R"(build device: serial "SIM-77" handled as ZARN: device did not answer)"},
      {"shared key again", *key,
       R"(build device: serial "SIM-77" handled as ZARN: device did not answer)"},
      {"another key", std::vector<uint8_t>(32, 1), "decrypt: decryption failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the Runner gets c.key. The vesk reads its key through VESK_KEY_FILE, so the third case
    // seals with one key and opens with another.
    Runner runner(devices_, std::make_shared<Vesk>(vesk), c.key);
    testchild::StdoutToFile out(dir_ / "out");
    auto st = runner.Run(common::Context::Background(), Args("SIM-77"));
    std::string output = out.Restore();
    ASSERT_FALSE(st);
    // The same status in all three cases, as the exit code says no more; only the line in the
    // output tells a failed device from a failed decryption.
    EXPECT_EQ(st.error().Message(), "waiting device(SIM-77) end: exit status 1");
    EXPECT_NE(output.find(c.line), std::string::npos) << output;
    EXPECT_FALSE(devices_->IsStarted("SIM-77"));
  }
  ::unsetenv("VESK_LOG_LEVEL");
  ::unsetenv("VESK_KEY_FILE");
}

}  // namespace
}  // namespace kindrel::kindrel::vesk
