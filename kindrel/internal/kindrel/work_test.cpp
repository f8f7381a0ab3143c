/*
 * Drives Work with fakes and checks the order of its steps, its exit codes and its log lines. The
 * fakes and the exit hook write to one shared Journal, so a test can compare a whole run as a list
 * of strings. Since Work blocks until a restart or a signal, a test ends the run by asking for a
 * restart while the updater is built, by sending SIGTERM from the waiting hook, or by a rollback
 * that returns early. The last test builds the real cloud side instead.
 */
#include "kindrel/internal/kindrel/work.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <thread>

#include "common/captured_text.hpp"
#include "kindrel/internal/kindrel/cloud_side.hpp"
#include "kindrel/logs/capture.hpp"

namespace kindrel::kindrel {
namespace {

// Records what Work asks of its components, in order.
class Journal {
 public:
  // Locked because the updater's thread adds its entry while Work's thread may be adding others.
  void Add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;  // guards: entries_
  std::vector<std::string> entries_;
};

// StopAll always fails, so a run that reaches shutdown also shows that Work logs the error and
// still goes on to stop the web server.
class fakeSessions final : public Sessions {
 public:
  explicit fakeSessions(Journal& j) : j_(j) {}
  int Running() override { return 0; }
  common::Status StopAll() override {
    j_.Add("stop vesks");
    return common::Fail("vesk ZRN1: kill failed");
  }
  Journal& j_;
};

class fakeCoordinator final : public Coordinator {
 public:
  explicit fakeCoordinator(Journal& j) : j_(j) {}
  State GetState() const override { return State::Ok; }
  void Start(const common::Context& ctx) override {
    j_.Add("start kindrel");
    // Kept so that a test can see after the run that Work canceled it.
    ctx_ = ctx;
  }
  Journal& j_;
  common::Context ctx_;
};

class fakeUpdater final : public Updater {
 public:
  explicit fakeUpdater(Journal& j) : j_(j) {}
  void Run(const common::Context& ctx) override {
    // Blocks until the root context is canceled; without that cancel, Work's join of the updater
    // thread would hang.
    ctx.Wait();
    j_.Add("updater ended");
  }
  Journal& j_;
};

class fakeWeb final : public WebServer {
 public:
  explicit fakeWeb(Journal& j) : j_(j) {}
  common::Status Start() override {
    // Holds the web thread as a serving server would; the stop_ call in Stop ends stopped_ and
    // lets Start return.
    stopped_.Wait();
    return common::Ok();
  }
  void Stop() override {
    j_.Add("stop web");
    stop_();
  }
  Journal& j_;
  common::Context stopped_;
  common::CancelFunc stop_;
};

class fakeComponents final : public Components {
 public:
  common::Result<std::string> InstallDir() override { return installDir; }
  common::Result<bool> Boot(const std::string&, const std::string&) override {
    j.Add("boot");
    return rolledBack;
  }
  common::Result<config::Config> ReadConfig() override {
    j.Add("read config");
    return config;
  }
  Local BuildLocal() override {
    j.Add("local");
    // All three pointers are null, which is enough here because Work only passes them on.
    return {};
  }
  std::shared_ptr<Sessions> BuildRunner(const Local&) override {
    j.Add("runner");
    return std::make_shared<fakeSessions>(j);
  }
  std::shared_ptr<Coordinator> BuildCloud(const config::Config&, const Local&,
                                          service::events::Broadcaster&) override {
    j.Add("cloud");
    coordinator = std::make_shared<fakeCoordinator>(j);
    return coordinator;
  }
  std::shared_ptr<Updater> BuildUpdater(const UpdaterArgs& args) override {
    j.Add("updater " + args.healthUrl + " " + args.cloudUrl);
    updaterArgs = args;
    if (restartsAtBuild) {
      // Work is not receiving yet, so the first request stays in the channel's one slot and ends
      // the wait as soon as it begins.
      args.restart();
      args.restart();  // dropped: one is pending
    }
    return std::make_shared<fakeUpdater>(j);
  }
  std::shared_ptr<WebServer> BuildWeb(const WebArgs& args) override {
    j.Add("web");
    // Read during the build to show which reporter Work wired in: the coordinator gives State::Ok,
    // the fixed one the state of the config error.
    state = args.reporter->GetState();
    auto web = std::make_shared<fakeWeb>(j);
    std::tie(web->stopped_, web->stop_) = common::WithCancel(common::Context());
    return web;
  }

  Journal j;
  common::Result<std::string> installDir = std::string("/opt/kindrel");
  common::Result<bool> rolledBack = false;
  common::Result<config::Config> config = config::Config{"wss://cloud/ws", "key", "id"};
  bool restartsAtBuild = false;
  std::shared_ptr<fakeCoordinator> coordinator;
  UpdaterArgs updaterArgs{};
  // No test expects Connecting, so a value left over because BuildWeb was not called fails the
  // check.
  State state = State::Connecting;
};

// Unlike ExitProcess, the hook returns, so Work runs on after it. The hook points to this object
// and to the journal, so both must outlive its use.
struct Exits {
  std::vector<int> codes;
  std::function<void(int)> Fn(Journal& j) {
    return [this, &j](int code) {
      j.Add("exit " + std::to_string(code));
      codes.push_back(code);
    };
  }
};

class WorkRun : public ::testing::Test {
 protected:
  WorkRun() {
    o.logs = true;
    o.exit = exits.Fn(c.j);
  }

  logs::Capture capture{logs::Level::DEBUG};
  fakeComponents c;
  Exits exits;
  WorkOptions o;
};

TEST_F(WorkRun, TwoRestartRequestsGiveOneRestartAfterEverythingStopped) {
  c.restartsAtBuild = true;
  o.webPort = 6001;
  Work(o, c);
  EXPECT_EQ(exits.codes, std::vector<int>{75});
  auto entries = c.j.Entries();
  // The updater task may end at any time after the root context is canceled.
  std::erase(entries, "updater ended");
  EXPECT_EQ(entries, (std::vector<std::string>{
                         "boot", "read config", "local", "runner", "cloud",
                         "updater http://127.0.0.1:6001/api/version wss://cloud/ws", "web",
                         "start kindrel", "stop vesks", "stop web", "exit 75"}));
  EXPECT_TRUE(c.coordinator->ctx_.Done());  // canceled before the vesks were stopped
  EXPECT_EQ(c.state, State::Ok);
  EXPECT_EQ(capture.Count("Work: restarting to apply update..."), 1u);
  EXPECT_EQ(capture.Count("Work: stop vesks: vesk ZRN1: kill failed"), 1u);
}

TEST_F(WorkRun, SigtermEndsWorkNormally) {
  // When waiting is called, Work has its SignalContext in place, so the signal ends the wait
  // instead of the test process.
  o.waiting = [] { kill(getpid(), SIGTERM); };
  Work(o, c);
  EXPECT_TRUE(exits.codes.empty());
  EXPECT_EQ(capture.Count("Work: got terminated, gracefully shutting down..."), 1u);
  auto entries = c.j.Entries();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "stop web"), 1);
}

TEST(Work, WithoutCredentialsTheStateIsFixedAndTheLineGoesToStandardError) {
  struct Case {
    common::Error err;
    State state;
  };
  // The last error is wrapped, so its state has to be found through the added context.
  const Case cases[] = {
      {config::ErrNoFiles, State::ConfigMissing},
      {config::ErrManyFiles, State::ConfigMany},
      {common::Wrap("decode", config::ErrIncorrectFile), State::Config},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Message());
    // Logging off: no line of Work appears, the credentials line on standard error does.
    logs::Capture capture(logs::Level::DEBUG, false);
    fakeComponents comp;
    comp.config = common::Fail(c.err);
    comp.restartsAtBuild = true;
    common::CapturedText errorOut;
    Exits exits;
    WorkOptions o;
    o.logs = false;
    o.errorOut = &errorOut;
    o.exit = exits.Fn(comp.j);
    Work(o, comp);
    EXPECT_EQ(comp.state, c.state);
    // &c - cases is the index of the case: it is 1 for the second, which picks "config-many".
    EXPECT_EQ(StateWord(c.state), std::vector<std::string_view>(
                                      {"config-missing", "config-many", "config"})[&c - cases]);
    EXPECT_EQ(errorOut.Text(), "Work: read config: " + c.err.Message() + "\n");
    EXPECT_EQ(comp.updaterArgs.cloudUrl, "");
    EXPECT_EQ(comp.coordinator, nullptr);
    EXPECT_EQ(capture.Text(), "");
  }
}

// The exit hook returns here, so a journal that ends at "exit 75" shows that Work itself returned
// before reading the credentials.
TEST_F(WorkRun, ARolledBackUpdateRestartsBeforeTheCredentialsAreRead) {
  c.rolledBack = true;
  Work(o, c);
  EXPECT_EQ(c.j.Entries(), (std::vector<std::string>{"boot", "exit 75"}));
  EXPECT_EQ(capture.Count("Work: new version kept failing to start, rolled back. Restarting on "
                          "the previous version"),
            1u);
}

TEST_F(WorkRun, WithoutAnInstallDirectoryTheBootCheckIsSkipped) {
  c.installDir = common::Fail("executable path unknown");
  c.rolledBack = true;  // never asked
  c.restartsAtBuild = true;
  Work(o, c);
  EXPECT_EQ(exits.codes, std::vector<int>{75});
  EXPECT_EQ(c.j.Entries().front(), "read config");
  EXPECT_EQ(c.updaterArgs.installDir, "");
  EXPECT_EQ(capture.Count("Work: executable path unknown"), 1u);
}

TEST_F(WorkRun, ABootCheckFailureIsLoggedAndStartUpGoesOn) {
  c.rolledBack = common::Fail("state file unreadable");
  c.restartsAtBuild = true;
  o.logLevel = "ERROR";
  Work(o, c);
  EXPECT_EQ(exits.codes, std::vector<int>{75});
  EXPECT_EQ(capture.Count("Work: update boot check: state file unreadable"), 1u);
  EXPECT_EQ(capture.Count("Work: restarting"), 0u);  // info, below the level ERROR
}

TEST(Work, TheCloudSideIsBuiltWithoutStarting) {
  CloudSide side = NewCloudSide(config::Config{"wss://localhost:1/ws", "k", "id"}, "1.0", "b");
  ASSERT_NE(side.checker, nullptr);
  ASSERT_NE(side.client, nullptr);
  // Nothing waits in the client's state channel, which is how the test sees that building alone
  // did not start the client.
  EXPECT_FALSE(side.client->StateChannel().Pending());
}

}  // namespace
}  // namespace kindrel::kindrel
