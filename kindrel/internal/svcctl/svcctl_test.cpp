#include "kindrel/internal/svcctl/svcctl.hpp"

#include <gtest/gtest.h>

#include "kindrel/internal/svcctl/testing.hpp"

namespace kindrel::svcctl {
namespace {

using namespace std::chrono_literals;
using testing::Script;
using fakePlatform = testing::FakePlatform;

TEST(Svcctl, QueryMapsTheStates) {
  struct Case {
    uint32_t state;
    int index;
    uint32_t pid;
    std::string detail;
  };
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
  EXPECT_EQ(md.Start(common::Context()).error().Message(), "insufficient privileges");
  EXPECT_EQ(md.Stop(common::Context()).error().Message(), "insufficient privileges");
  EXPECT_FALSE(md.Query(common::Context()));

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
    EXPECT_EQ(running.queries, 1);
  }
  {
    Script starting;
    starting.states = {kStateStartPending, kStateStartPending, kStateRunning};
    fakePlatform p(starting);
    EXPECT_TRUE(Manager("svc", p, testing::FastTiming()).Start(common::Context()));
    EXPECT_EQ(starting.queries, 3);
  }
  {
    Script dies;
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
    EXPECT_EQ(stopped.queries, 0);
  }
  {
    Script busy;  // cannot accept the control now: waits all the same
    busy.stopError = kErrCannotAcceptControl;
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
    t.stopLimit = 20ms;
    auto st = Manager("svc", p, t).Stop(common::Context());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "service svc: waiting for state 1: context deadline exceeded");
  }
  {
    Script other;
    other.stopError = 1051;
    fakePlatform p(other);
    auto st = Manager("svc", p, testing::FastTiming()).Stop(common::Context());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "stop service svc: ControlService (1051)");
  }
  {
    Script restart;
    restart.states = {kStateStopPending, kStateStopped, kStateStartPending, kStateRunning};
    fakePlatform p(restart);
    EXPECT_TRUE(Manager("svc", p, testing::FastTiming()).Restart(common::Context()));
    EXPECT_EQ(restart.stops, 1);
    EXPECT_EQ(restart.starts, 1);
  }
}

TEST(Svcctl, PortOfTheParameters) {
  struct Case {
    std::string parameters;
    std::optional<int> port;
  };
  const Case cases[] = {
      {"work --logs --http 5531", 5531},   {"work --http=5531 --logs", 5531},
      {R"(work --http "5531")", 5531},     {R"(work --http= "6000")", 6000},
      {"work --http 70000", std::nullopt}, {"work --http 0", std::nullopt},
      {"work --logs", std::nullopt},       {"work --httpx 7 --http 8", 8},
      {"work --http", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameters);
    EXPECT_EQ(FindPort(c.parameters), c.port);
    Script s;
    s.parameters = c.parameters;
    fakePlatform p(s);
    auto port = Manager("svc", p, testing::FastTiming()).Port();
    if (c.port) {
      EXPECT_EQ(port.value_or(-1), *c.port);
    } else {
      ASSERT_FALSE(port);
      EXPECT_TRUE(common::Is(port.error(), ErrPortNotFound));
    }
  }
}

}  // namespace
}  // namespace kindrel::svcctl
