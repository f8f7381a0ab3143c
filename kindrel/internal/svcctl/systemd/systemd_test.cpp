/*
 * Checks how a systemd unit becomes the manager's states, errors, limits and words, on two levels.
 * The first tests put a scripted bus with one in-memory unit under Platform: a test sets the
 * unit's fields or an error name, goes through Manager or the handles, and reads the outcome. The
 * later ones leave Platform on the system bus and point DBUS_SYSTEM_BUS_ADDRESS at a simulated
 * manager that runs real processes. There start() sets the address, so it comes before the calls
 * meant for the simulator, which is stopped before it is started anew with other flags.
 */
#include "kindrel/internal/svcctl/systemd/systemd.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>

#include "common/testing.hpp"
#include "kindrel/internal/svcctl/testing.hpp"
#include "tools/svcsim/harness.hpp"

namespace kindrel::svcctl::systemd {
namespace {

using namespace std::chrono_literals;

// The bus as a script: one unit, and the D-Bus error each call fails with ("" for none).
class fakeBus final : public Bus {
 public:
  Unit unit = [] {
    Unit u;
    u.loadState = "loaded";
    u.activeState = "inactive";
    u.subState = "dead";
    u.execStart = {"/opt/quelda-kindrel/kindrel", "work", "--logs", "--http", "5531"};
    return u;
  }();
  // A call whose error name is set returns before it touches the unit, so a refused start leaves
  // the unit as it was.
  std::string loadError, startError, stopError;
  std::vector<std::string> calls;
  std::string reachError;

  common::Status Reach() override {
    if (!reachError.empty()) return common::Fail(common::Error(reachError));
    return common::Ok();
  }

  // A missing unit is no error here: the call succeeds with loadState "not-found", so the layer
  // above has to look at that field.
  common::Result<Unit> LoadUnit(const std::string& name) override {
    calls.push_back("load " + name);
    if (!loadError.empty()) return common::Fail(fail("LoadUnit", loadError));
    return unit;
  }
  common::Status StartUnit(const std::string& name) override {
    calls.push_back("start " + name);
    if (!startError.empty()) return common::Fail(fail("StartUnit", startError));
    unit.activeState = "active";
    unit.mainPid = 321;
    return common::Ok();
  }
  common::Status StopUnit(const std::string& name) override {
    calls.push_back("stop " + name);
    if (!stopError.empty()) return common::Fail(fail("StopUnit", stopError));
    unit.activeState = "inactive";
    unit.mainPid = 0;
    return common::Ok();
  }

 private:
  // The D-Bus name travels as the typed payload, not in the text. For an error without a mapping,
  // the text "StartUnit: refused" is what reaches the caller.
  static common::Error fail(const std::string& step, const std::string& name) {
    return common::Error::Typed(step + ": refused", BusError{name});
  }
};

TEST(Systemd, UnitStatesAreTheManagersStates) {
  struct Case {
    std::string active;
    int index;
  };
  // In Query's numbers 1 is left for a unit that is not installed. A reloading unit still runs, so
  // it is 4 like an active one; a failed unit is as stopped as an inactive one, so both are 2;
  // "maintenance" has no counterpart and gives 0.
  const Case cases[] = {{"active", 4},   {"reloading", 4}, {"activating", 3}, {"deactivating", 5},
                        {"inactive", 2}, {"failed", 2},    {"maintenance", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.active);
    auto bus = std::make_shared<fakeBus>();
    bus->unit.activeState = c.active;
    bus->unit.mainPid = 99;
    Platform p(bus);
    auto q = Manager("quelda-kindrel", p, testing::FastTiming()).Query(common::Context());
    ASSERT_TRUE(q) << q.error().Message();
    EXPECT_EQ(q->state, c.index);
    EXPECT_EQ(q->pid, 99u);
    EXPECT_EQ(bus->calls.front(), "load quelda-kindrel.service");
  }
}

TEST(Systemd, BusErrorsAndMissingUnits) {
  struct Case {
    const char* name;
    std::string loadState;
    std::string startError;
    const common::Error* mapped;
  };
  // The first case sets no bus error: "not-found" alone must become ErrNotInstalled. In the others
  // the unit loads and the start call is refused, so the D-Bus name decides. A null mapping means
  // the message is compared instead.
  const Case cases[] = {
      {"unit not found", "not-found", "", &ErrNotInstalled},
      {"access denied", "loaded", "org.freedesktop.DBus.Error.AccessDenied", &ErrAccessDenied},
      {"interactive authorisation", "loaded",
       "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired", &ErrAccessDenied},
      {"no such unit", "loaded", "org.freedesktop.systemd1.NoSuchUnit", &ErrNotInstalled},
      {"other", "loaded", "org.freedesktop.DBus.Error.Failed", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bus = std::make_shared<fakeBus>();
    bus->unit.loadState = c.loadState;
    bus->startError = c.startError;
    Platform p(bus);
    auto st = Manager("quelda-kindrel", p, testing::FastTiming()).Start(common::Context());
    ASSERT_FALSE(st);
    if (c.mapped) {
      EXPECT_TRUE(common::Is(st.error(), *c.mapped)) << st.error().Message();
    } else {
      EXPECT_EQ(st.error().Message(), "start service quelda-kindrel: StartUnit: refused");
    }
  }
  auto unreachable = std::make_shared<fakeBus>();
  unreachable->reachError = "connect to the system bus: error 2";
  Platform pu(unreachable);
  auto failed = Manager("quelda-kindrel", pu, testing::FastTiming()).Query(common::Context());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "connect to service manager: connect to the system bus: error 2");

  // The load state that made Start fail above is a plain answer to Query: success, with state 1.
  auto missing = std::make_shared<fakeBus>();
  missing->unit.loadState = "not-found";
  Platform p(missing);
  auto q = Manager("quelda-kindrel", p, testing::FastTiming()).Query(common::Context());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->state, 1);
}

// What the waits read of the unit: a queued job leaves the state unsettled, a unit waiting to
// be restarted failed its start, its time-outs are the limits (infinity: none), and its states,
// result and main process's end are the words.
TEST(Systemd, TheUnitsJobLimitsAndWords) {
  struct Case {
    std::string active, sub, result;
    int32_t code, status;
    uint32_t job;
    std::string words;
    bool settling, restarting;
  };
  // The second row is inactive but has job 7, so it is settling. The third is activating without a
  // job, so it is restarting and not settling. A "success" result adds nothing to the words, and
  // code 0 leaves out the main process part. An exit status stays a bare number, while a signal
  // gets its name: 9 becomes 9/KILL, 6 becomes 6/ABRT.
  const Case cases[] = {
      {"active", "running", "success", 0, 0, 0, "active (running)", false, false},
      {"inactive", "dead", "success", 0, 0, 7, "inactive (dead)", true, false},
      {"activating", "auto-restart", "exit-code", CLD_EXITED, 1, 0,
       "activating (auto-restart) (Result: exit-code), main process code=exited, status=1", false,
       true},
      {"failed", "failed", "signal", CLD_KILLED, 9, 0,
       "failed (Result: signal), main process code=killed, status=9/KILL", false, false},
      {"failed", "failed", "core-dump", CLD_DUMPED, 6, 0,
       "failed (Result: core-dump), main process code=dumped, status=6/ABRT", false, false},
      {"failed", "failed", "start-limit-hit", CLD_EXITED, 1, 0,
       "failed (Result: start-limit-hit), main process code=exited, status=1", false, false},
      {"activating", "start-pre", "success", 0, 0, 3, "activating (start-pre)", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    auto bus = std::make_shared<fakeBus>();
    bus->unit.activeState = c.active;
    bus->unit.subState = c.sub;
    bus->unit.result = c.result;
    bus->unit.execMainCode = c.code;
    bus->unit.execMainStatus = c.status;
    bus->unit.job = c.job;
    // The unit counts in microseconds, so 90'000'000 is 90 s. UINT64_MAX means no limit and must
    // come out as Duration::max(), not as a converted number.
    bus->unit.timeoutStartUsec = 90'000'000;
    bus->unit.timeoutStopUsec = UINT64_MAX;
    Platform p(bus);
    auto manager = p.Connect();
    ASSERT_TRUE(manager);
    auto svc = (*manager)->OpenService("quelda-kindrel", kRightQueryStatus);
    ASSERT_TRUE(svc);
    auto st = (*svc)->QueryStatus();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->words, c.words);
    EXPECT_EQ(st->settling, c.settling);
    EXPECT_EQ(st->restarting, c.restarting);
    EXPECT_EQ(st->startLimit, 90s);
    EXPECT_EQ(st->stopLimit, common::Duration::max());
  }
}

TEST(Systemd, StartStopAndThePort) {
  auto bus = std::make_shared<fakeBus>();
  Platform p(bus);
  Manager m("quelda-kindrel", p, testing::FastTiming());
  ASSERT_TRUE(m.Start(common::Context()));
  EXPECT_EQ(m.Query(common::Context())->pid, 321u);
  // The fallback of value_or is the opposite answer, so an error fails the check instead of
  // passing for the expected value.
  EXPECT_EQ(m.Stop(common::Context()).value_or(Stopped::WasNotRunning), Stopped::Now);
  bus->calls.clear();
  // already stopped: no stop job
  EXPECT_EQ(m.Stop(common::Context()).value_or(Stopped::Now), Stopped::WasNotRunning);
  for (const auto& call : bus->calls) EXPECT_FALSE(call.starts_with("stop")) << call;
  EXPECT_EQ(m.Port().value_or(-1), 5531);
  // 70000 is above 65535, the highest TCP port, so the flag is present but yields no port.
  bus->unit.execStart = {"/opt/quelda-kindrel/kindrel", "work", "--http=70000"};
  EXPECT_TRUE(common::Is(m.Port().error(), ErrPortNotFound));
}

// The system bus through sd-bus, with the simulated manager on a bus of its own standing in for
// systemd.
class SimulatedManager : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "svcctl-systemd-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override {
    // The simulator stops before its directory is removed, and the variable is cleared so that
    // later tests in this process do not inherit the address.
    sim_.Stop();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    std::filesystem::remove_all(dir_);
  }
  // The stand-in service sleeps; its parameters name a port.
  void start(const std::vector<std::string>& flags,
             const std::vector<std::string>& command = {"/bin/sh", "-c", "exec sleep 600", "sh",
                                                        "--http", "5544"}) {
    // A failed ASSERT leaves only this helper, not the test. In the default command the words
    // after the script are the shell's $0 and arguments, which the script ignores: "--http" and
    // "5544" are there for Port to find.
    ASSERT_TRUE(sim_.Start(dir_, flags, command));
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", sim_.Address().c_str(), 1);
  }

  std::string dir_;
  tools::svcsim::SvcSim sim_;
  // Built before start() sets the address and kept across a second start(), which works because
  // the bus is opened for each call and not held.
  Platform platform_;  // the system bus, which the environment points at the simulated manager
};

TEST_F(SimulatedManager, QueryStartStopAndThePort) {
  start({});
  Manager m("quelda-kindrel", platform_, testing::FastTiming());
  auto q = m.Query(common::Context());
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_EQ(q->state, 2);
  EXPECT_EQ(q->pid, 0u);
  EXPECT_EQ(m.Port().value_or(-1), 5544);

  ASSERT_TRUE(m.Start(common::Context()));
  q = m.Query(common::Context());
  EXPECT_EQ(q->state, 4);
  EXPECT_EQ(q->pid, static_cast<uint32_t>(sim_.Pid()));
  // Rules out that both sides above are 0, which would compare equal without a process.
  EXPECT_NE(q->pid, 0u);
  ASSERT_TRUE(m.Start(common::Context()));  // running already
  EXPECT_EQ(sim_.Starts(), 1) << sim_.Log() << sim_.ServiceLog();

  EXPECT_EQ(m.Stop(common::Context()).value_or(Stopped::WasNotRunning), Stopped::Now);
  EXPECT_EQ(m.Query(common::Context())->state, 2);
  EXPECT_EQ(sim_.State(), "inactive");
  EXPECT_EQ(m.Stop(common::Context()).value_or(Stopped::Now), Stopped::WasNotRunning);
  // The service is already stopped here, so Restart succeeds with nothing to stop, and its start
  // brings the count to 2.
  ASSERT_TRUE(m.Restart(common::Context()));
  EXPECT_EQ(sim_.Starts(), 2);

  // Another name is a unit systemd has no file for.
  Manager other("other-kindrel", platform_, testing::FastTiming());
  q = other.Query(common::Context());
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_EQ(q->state, 1);
  auto started = other.Start(common::Context());
  ASSERT_FALSE(started);
  EXPECT_TRUE(common::Is(started.error(), ErrNotInstalled)) << started.error().Message();
  auto stopped = other.Stop(common::Context());
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(common::Is(stopped.error(), ErrNotInstalled)) << stopped.error().Message();
  EXPECT_FALSE(other.Port());
}

// A computer without systemd has no system bus: not installed, and no manager to install under.
TEST_F(SimulatedManager, NoSystemBusIsNoManager) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir_ + "/no-bus").c_str(), 1);
  // start() is not called, so nothing listens at that path. Unlike the scripted Reach error above,
  // which fails the query, this is answered as not installed, and the detail says why.
  auto q = Manager("quelda-kindrel", platform_, testing::FastTiming()).Query(common::Context());
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_EQ(q->state, 1);
  EXPECT_EQ(q->detail, kNoManagerDetail);
}

TEST_F(SimulatedManager, DeniedAndDyingServices) {
  // The unit has to be up from the beginning, as this bus refuses to start it. Start is denied
  // although the unit is active: running already does not stand in for the right.
  start({"--deny", "--start"});
  Manager m("quelda-kindrel", platform_, testing::FastTiming());
  EXPECT_EQ(m.Query(common::Context())->state, 4);  // reading needs no right
  auto st = m.Start(common::Context());
  ASSERT_FALSE(st);
  EXPECT_TRUE(common::Is(st.error(), ErrAccessDenied)) << st.error().Message();
  auto stop = m.Stop(common::Context());
  ASSERT_FALSE(stop);
  EXPECT_TRUE(common::Is(stop.error(), ErrAccessDenied)) << stop.error().Message();
  sim_.Stop();

  // The first failure ends the wait, in systemd's words, while systemd is to restart it (a
  // minute later, so that no restart comes before the wait has seen the failure).
  start({"--die-after-start", "--restart-sec", "60000"});
  st = m.Start(common::Context());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "service quelda-kindrel stopped right after start: activating (auto-restart) "
            "(Result: signal), main process code=killed, status=9/KILL; see service.log");
  EXPECT_TRUE(common::Is(st.error(), ErrStoppedAfterStart));
  sim_.Stop();

  // A process that fails at once may be seen running first: the start reports it, or the
  // check after the start once systemd has seen it end (restarting it only a minute later).
  start({"--restart-sec", "60000"}, {"/bin/sh", "-c", "echo cannot work; exit 1"});
  st = m.Start(common::Context());
  if (st) {
    // The lambda assigns to the outer st, so the error that ends the polling is the one checked
    // below.
    ASSERT_TRUE(common::testing::WaitUntil([&] {
      st = m.CheckStarted();
      return !st;
    })) << sim_.Log();
  }
  EXPECT_TRUE(common::Is(st.error(), ErrStoppedAfterStart));
  EXPECT_EQ(st.error().Message(),
            "service quelda-kindrel stopped right after start: activating (auto-restart) "
            "(Result: exit-code), main process code=exited, status=1; see service.log");
}

// The empty trap makes the shell ignore TERM, and its child sleep inherits that, so it takes a
// KILL to end them. "wait" keeps the shell alive as the main process.
TEST_F(SimulatedManager, AServiceIgnoringTheStopIsKilled) {
  start({"--start", "--stop-timeout", "100"},
        {"/bin/sh", "-c", "trap '' TERM; echo ignoring TERM; sleep 600 & wait"});
  // A stop that came before the trap would end the shell at once.
  ASSERT_TRUE(common::testing::WaitUntil([&] {
    return sim_.ServiceLog().find("ignoring TERM") != std::string::npos;
  })) << sim_.ServiceLog();
  Manager m("quelda-kindrel", platform_, testing::FastTiming());
  // Stop succeeds although the unit ends as "failed": that state maps to 2 just like "inactive",
  // so the service counts as stopped.
  ASSERT_TRUE(m.Stop(common::Context()));
  EXPECT_EQ(sim_.State(), "failed");
  EXPECT_NE(sim_.Log().find("stop timed out"), std::string::npos) << sim_.Log();
}

}  // namespace
}  // namespace kindrel::svcctl::systemd
