#include "kindrel/internal/svcctl/systemd/systemd.hpp"

#include <gtest/gtest.h>

#include "kindrel/internal/svcctl/testing.hpp"

namespace kindrel::svcctl::systemd {
namespace {

using namespace std::chrono_literals;

// The bus as a script: one unit, and the D-Bus error each call fails with ("" for none).
class fakeBus final : public Bus {
 public:
  Unit unit{
      "loaded", "inactive", 0, {"/opt/quelda-kindrel/kindrel", "work", "--logs", "--http", "5531"}};
  std::string loadError, startError, stopError;
  std::vector<std::string> calls;
  std::string reachError;

  common::Status Reach() override {
    if (!reachError.empty()) return common::Fail(common::Error(reachError));
    return common::Ok();
  }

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
  static common::Error fail(const std::string& step, const std::string& name) {
    return common::Error::Typed(step + ": refused", BusError{name});
  }
};

TEST(Systemd, UnitStatesAreTheManagersStates) {
  struct Case {
    std::string active;
    int index;
  };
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

  auto missing = std::make_shared<fakeBus>();
  missing->unit.loadState = "not-found";
  Platform p(missing);
  auto q = Manager("quelda-kindrel", p, testing::FastTiming()).Query(common::Context());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->state, 1);
}

TEST(Systemd, StartStopAndThePort) {
  auto bus = std::make_shared<fakeBus>();
  Platform p(bus);
  Manager m("quelda-kindrel", p, testing::FastTiming());
  ASSERT_TRUE(m.Start(common::Context()));
  EXPECT_EQ(m.Query(common::Context())->pid, 321u);
  ASSERT_TRUE(m.Stop(common::Context()));
  bus->calls.clear();
  ASSERT_TRUE(m.Stop(common::Context()));  // already stopped: no stop job
  for (const auto& call : bus->calls) EXPECT_FALSE(call.starts_with("stop")) << call;
  EXPECT_EQ(m.Port().value_or(-1), 5531);
  bus->unit.execStart = {"/opt/quelda-kindrel/kindrel", "work", "--http=70000"};
  EXPECT_TRUE(common::Is(m.Port().error(), ErrPortNotFound));
}

}  // namespace
}  // namespace kindrel::svcctl::systemd
