#pragma once
// For tests: a scripted service manager. Each status query takes the next step of the script
// (the last one stays); start and stop fail with the result codes given.
// Thread-safe: no; one test task drives it.

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "kindrel/internal/svcctl/svcctl.hpp"

namespace kindrel::svcctl::testing {

// One status of the script: a state, and what a manager with words of its own says of it.
struct Step {
  Step(uint32_t s) : state(s) {}  // NOLINT: a plain state is a step
  Step(uint32_t s, std::string w, bool restart = false)
      : state(s), restarting(restart), words(std::move(w)) {}
  uint32_t state;
  bool settling = false;
  bool restarting = false;
  std::string words;
};

struct Script {
  bool manager = true;  // false: no service manager runs at all
  bool installed = true;
  bool denied = false;
  std::deque<Step> states{kStateStopped};
  // The service's own start and stop limits, in every status (zero: none of its own).
  common::Duration startLimit{};
  common::Duration stopLimit{};
  uint32_t startError = 0;
  uint32_t stopError = 0;
  std::string parameters;
  int queries = 0;
  int starts = 0;
  int stops = 0;
  std::function<void()> onStart;  // after a start that succeeds
  std::function<void()> onStop;   // after a stop control that succeeds
};

class FakeService final : public ServiceHandle {
 public:
  explicit FakeService(Script& s) : s_(s) {}
  common::Result<ServiceStatus> QueryStatus() override {
    ++s_.queries;
    Step step = s_.states.front();
    if (s_.states.size() > 1) s_.states.pop_front();
    return ServiceStatus{step.state,    step.state == kStateStopped ? 0u : 77u,
                         step.settling, step.restarting,
                         step.words,    s_.startLimit,
                         s_.stopLimit};
  }
  common::Status Start() override {
    ++s_.starts;
    if (s_.startError) return common::Fail(PlatformError(s_.startError, "StartService"));
    if (s_.onStart) s_.onStart();
    return common::Ok();
  }
  common::Status ControlStop() override {
    ++s_.stops;
    if (s_.stopError) return common::Fail(PlatformError(s_.stopError, "ControlService"));
    if (s_.onStop) s_.onStop();
    return common::Ok();
  }

 private:
  Script& s_;
};

class FakeManager final : public ManagerHandle {
 public:
  explicit FakeManager(Script& s) : s_(s) {}
  common::Result<std::unique_ptr<ServiceHandle>> OpenService(const std::string&,
                                                             uint32_t) override {
    if (!s_.installed) return common::Fail(PlatformError(kErrServiceDoesNotExist, "OpenService"));
    if (s_.denied) return common::Fail(PlatformError(kErrAccessDenied, "OpenService"));
    return std::unique_ptr<ServiceHandle>(std::make_unique<FakeService>(s_));
  }

 private:
  Script& s_;
};

class FakePlatform final : public Platform {
 public:
  explicit FakePlatform(Script& s) : s_(s) {}
  common::Result<std::unique_ptr<ManagerHandle>> Connect() override {
    if (!s_.manager) return common::Fail(PlatformError(kErrServiceDoesNotExist, "no manager"));
    return std::unique_ptr<ManagerHandle>(std::make_unique<FakeManager>(s_));
  }
  common::Result<std::string> ReadParameters(const std::string&) override {
    if (!s_.installed) return common::Fail(PlatformError(2, "RegOpenKeyEx"));
    return s_.parameters;
  }

 private:
  Script& s_;
};

// Waits that poll every millisecond and give up after a second.
inline Timing FastTiming() {
  Timing t;
  t.poll = std::chrono::milliseconds(1);
  t.startLimit = std::chrono::seconds(1);
  t.stopLimit = std::chrono::seconds(1);
  return t;
}

}  // namespace kindrel::svcctl::testing
