/*
 * Tests Manager and FindPort against a scripted platform, without a real service manager. A case
 * fills a Script with the states, limits or error codes the fake is to give, wraps it in a
 * fakePlatform and calls a Manager with short timings. The fake works on the caller's Script, so
 * the tests read the counts of queries, starts and stops back from it, and one changes a limit
 * between two calls. Error texts are compared word for word, so new wording in the code under test
 * has to be carried over here.
 */
#include "kindrel/internal/svcctl/svcctl.hpp"

#include <gtest/gtest.h>

#include "kindrel/internal/svcctl/testing.hpp"

namespace kindrel::svcctl {
namespace {

using namespace std::chrono_literals;
using testing::Script;
using testing::Step;
using fakePlatform = testing::FakePlatform;

TEST(Svcctl, QueryMapsTheStates) {
  struct Case {
    uint32_t state;
    int index;
    uint32_t pid;
    std::string detail;
  };
  // The last row uses a number outside the kState constants, which has to give index 0 and be
  // named in the detail.
  const Case cases[] = {{kStateStopped, 2, 0, ""},
                        {kStateStartPending, 3, 77, ""},
                        {kStateRunning, 4, 77, ""},
                        {kStateStopPending, 5, 77, ""},
                        {7, 0, 77, "state 7"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    Script s;
    s.states = {c.state};
    fakePlatform p(s);
    auto q = Manager("quelda-kindrel", p, testing::FastTiming()).Query(common::Context());
    ASSERT_TRUE(q);
    EXPECT_EQ(q->state, c.index);
    EXPECT_EQ(q->pid, c.pid);
    EXPECT_EQ(q->detail, c.detail);
  }
}

TEST(Svcctl, MissingServiceDeniedAccessAndNoName) {
  // A missing unit and a computer without any service manager both read as not installed; the
  // second says so in its detail and its errors.
  for (bool manager : {true, false}) {
    SCOPED_TRACE(manager ? "no unit" : "no manager");
    Script missing;
    missing.installed = false;
    missing.manager = manager;
    fakePlatform p(missing);
    Manager m("quelda-kindrel", p, testing::FastTiming());
    auto q = m.Query(common::Context());
    ASSERT_TRUE(q);
    EXPECT_EQ(q->state, 1);
    EXPECT_EQ(q->detail, manager ? "" : kNoManagerDetail);
    auto start = m.Start(common::Context());
    ASSERT_FALSE(start);
    EXPECT_TRUE(common::Is(start.error(), ErrNotInstalled));
    // The payload is there exactly when the manager is missing, while ErrNotInstalled is found in
    // both rounds.
    EXPECT_EQ(common::As<NoManager>(start.error()) == nullptr, manager);
    EXPECT_TRUE(common::Is(m.Stop(common::Context()).error(), ErrNotInstalled));
    EXPECT_FALSE(m.Port());
  }
  Script missing;
  missing.installed = false;
  fakePlatform p(missing);

  Script denied;
  denied.denied = true;
  fakePlatform pd(denied);
  Manager md("quelda-kindrel", pd, testing::FastTiming());
  // The bare text is expected because mapErr puts the shared error in place of the wrapped one.
  EXPECT_EQ(md.Start(common::Context()).error().Message(), "insufficient privileges");
  EXPECT_EQ(md.Stop(common::Context()).error().Message(), "insufficient privileges");
  // Unlike a missing service, denied access makes Query itself fail.
  EXPECT_FALSE(md.Query(common::Context()));

  // The service is missing on p as well, so getting ErrNoServiceName shows that the name is
  // checked before the platform is asked.
  Manager unnamed("", p, testing::FastTiming());
  EXPECT_TRUE(common::Is(unnamed.Query(common::Context()).error(), ErrNoServiceName));
  EXPECT_TRUE(common::Is(unnamed.Port().error(), ErrNoServiceName));
}

TEST(Svcctl, StartAndStopWait) {
  {
    Script running;  // already running: one query after the refused start
    running.states = {kStateRunning};
    running.startError = kErrServiceAlreadyRunning;
    fakePlatform p(running);
    EXPECT_TRUE(Manager("svc", p, testing::FastTiming()).Start(common::Context()));
    // Result 1056 does not fail the start, and the first read in wait already finds the service
    // running.
    EXPECT_EQ(running.queries, 1);
  }
  {
    Script starting;
    // Two pending reads and the running one make the three queries.
    starting.states = {kStateStartPending, kStateStartPending, kStateRunning};
    fakePlatform p(starting);
    EXPECT_TRUE(Manager("svc", p, testing::FastTiming()).Start(common::Context()));
    EXPECT_EQ(starting.queries, 3);
  }
  {
    Script dies;
    // The second read is stopped, not settling and without words, which gives the ", see" form of
    // the text.
    dies.states = {kStateStartPending, kStateStopped};
    fakePlatform p(dies);
    auto st = Manager("quelda-kindrel", p, testing::FastTiming()).Start(common::Context());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "service quelda-kindrel stopped right after start, see service.log");
  }
  {
    Script stopped;  // not active: success without waiting
    stopped.stopError = kErrServiceNotActive;
    stopped.states = {kStateRunning};
    fakePlatform p(stopped);
    auto st = Manager("svc", p, testing::FastTiming()).Stop(common::Context());
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, Stopped::WasNotRunning);
    // The script would report running, but result 1062 alone decides and wait is not entered.
    EXPECT_EQ(stopped.queries, 0);
  }
  {
    Script busy;  // cannot accept the control now: waits all the same
    busy.stopError = kErrCannotAcceptControl;
    // Both states are read, so result 1061 led into the wait instead of ending the call.
    busy.states = {kStateStopPending, kStateStopped};
    fakePlatform p(busy);
    auto st = Manager("svc", p, testing::FastTiming()).Stop(common::Context());
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, Stopped::Now);
    EXPECT_EQ(busy.queries, 2);
  }
  {
    Script stuck;
    stuck.states = {kStateStopPending};
    fakePlatform p(stuck);
    Timing t = testing::FastTiming();
    // The script has no stop limit yet, so this one applies and shows up in the text.
    t.stopLimit = 20ms;
    auto st = Manager("svc", p, t).Stop(common::Context());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "service svc is still stopping after 20ms");
    // A service with a stop limit of its own is waited for that long, and the settling time.
    stuck.stopLimit = 30ms;
    // The service's 30ms and this 10ms make the 40ms of the text; the 20ms in t.stopLimit no
    // longer counts.
    t.settle = 10ms;
    st = Manager("svc", p, t).Stop(common::Context());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "service svc is still stopping after 40ms");
  }
  {
    Script other;
    // Neither Stop nor mapErr handles 1051, so the error keeps its wrapping and its number.
    other.stopError = 1051;
    fakePlatform p(other);
    auto st = Manager("svc", p, testing::FastTiming()).Stop(common::Context());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "stop service svc: ControlService (1051)");
  }
  {
    Script restart;
    // One list serves both halves: Stop reads the first two states and Start the last two.
    restart.states = {kStateStopPending, kStateStopped, kStateStartPending, kStateRunning};
    fakePlatform p(restart);
    EXPECT_TRUE(Manager("svc", p, testing::FastTiming()).Restart(common::Context()));
    EXPECT_EQ(restart.stops, 1);
    EXPECT_EQ(restart.starts, 1);
  }
}

// A start waits as long as the service's own limit allows, whatever the default, and ends in the
// manager's words: a start it still carries out, one that failed, one past every limit.
TEST(Svcctl, AStartWaitsForTheManagersVerdict) {
  const std::string failedWords =
      "activating (auto-restart) (Result: exit-code), main process code=exited, status=1";
  Step queued(kStateStopped);  // a start job queued, the unit not yet moved
  // Without this flag the first stopped read would end the start with ErrStoppedAfterStart.
  queued.settling = true;
  // Fifty pending reads and the running one make 51 queries, checked below against the length of
  // the list.
  std::deque<Step> slow(50, Step(kStateStartPending, "activating (start-pre)"));
  slow.push_back(kStateRunning);
  struct Case {
    const char* name;
    std::deque<Step> states;
    common::Duration unitLimit;  // the service's own; zero: none
    common::Duration callerLimit;
    std::string error;  // empty: started
  };
  // The loop sets startLimit and settle to 10ms each. A service limit of 20ms therefore gives 30ms
  // in the text, and no service limit gives 10ms. With Duration::max() only the caller's 20ms ends
  // the wait, and the text shows the context's error in place of a limit.
  const Case cases[] = {
      {"slower than the default, within its own limit", slow, 60s, 0s, ""},
      {"a queued start", {queued, kStateStartPending, kStateRunning}, 60s, 0s, ""},
      {"restarted after a failure",
       {kStateStartPending, Step(kStateStartPending, failedWords, true)},
       60s,
       0s,
       "service svc stopped right after start: " + failedWords + "; see service.log"},
      {"failed at its own limit",
       {kStateStartPending, Step(kStateStopped, "failed (Result: timeout)")},
       60s,
       0s,
       "service svc stopped right after start: failed (Result: timeout); see service.log"},
      {"past its own limit and the manager's verdict",
       {Step(kStateStartPending, "activating (start)")},
       20ms,
       0s,
       "service svc is still activating (start) after 30ms"},
      {"past the default of a manager without limits",
       {kStateStartPending},
       0s,
       0s,
       "service svc is still starting after 10ms"},
      {"no limit at all: the caller's",
       {kStateStartPending},
       common::Duration::max(),
       20ms,
       "service svc is still starting: context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.states = c.states;
    s.startLimit = c.unitLimit;
    fakePlatform p(s);
    Timing t = testing::FastTiming();
    t.startLimit = 10ms;
    t.settle = 10ms;
    common::Context ctx;
    // Does nothing by default, so cancel() below can be called whether or not the case sets a
    // caller limit.
    common::CancelFunc cancel = [] {};
    if (c.callerLimit > 0s) std::tie(ctx, cancel) = common::WithTimeout(ctx, c.callerLimit);
    auto st = Manager("svc", p, t).Start(ctx);
    cancel();
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
      // Each scripted state is read once: the wait neither gives up before running nor reads on
      // after it.
      EXPECT_EQ(s.queries, int(c.states.size()));
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    // The chain must hold ErrStoppedAfterStart for a start that ended in a stop or failure and
    // must not hold it for a time-out, so that callers can tell them apart.
    EXPECT_EQ(common::Is(st.error(), ErrStoppedAfterStart),
              c.error.find("stopped right after start") != std::string::npos);
  }
}

TEST(Svcctl, PortOfTheParameters) {
  struct Case {
    std::string parameters;
    std::optional<int> port;
  };
  // "=" and a blank may stand together before the quote. 70000 and 0 are found but out of range,
  // "--httpx" is passed over for the later match, and a bare "--http" has no separator or digits.
  const Case cases[] = {
      {"work --logs --http 5531", 5531},   {"work --http=5531 --logs", 5531},
      {R"(work --http "5531")", 5531},     {R"(work --http= "6000")", 6000},
      {"work --http 70000", std::nullopt}, {"work --http 0", std::nullopt},
      {"work --logs", std::nullopt},       {"work --httpx 7 --http 8", 8},
      {"work --http", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameters);
    // The same text is tried directly and through Port, which turns nullopt into ErrPortNotFound.
    EXPECT_EQ(FindPort(c.parameters), c.port);
    Script s;
    s.parameters = c.parameters;
    fakePlatform p(s);
    auto port = Manager("svc", p, testing::FastTiming()).Port();
    if (c.port) {
      // No port can be -1, so a failed call shows up as a mismatch here.
      EXPECT_EQ(port.value_or(-1), *c.port);
    } else {
      ASSERT_FALSE(port);
      EXPECT_TRUE(common::Is(port.error(), ErrPortNotFound));
    }
  }
}

}  // namespace
}  // namespace kindrel::svcctl
