/*
 * Drives one named service through a Platform and turns the manager's result codes into the errors
 * callers test for. Query, CheckStarted, Start and Stop open a fresh handle with the rights they
 * use and read its status through one helper. Start and Stop then hand the handle to wait, which
 * polls until the wanted state, a failed start or the end of its time. Port opens no handle: it
 * reads the parameters text and searches it. A Manager keeps a reference to its Platform, so the
 * Platform must outlive it.
 */
#include "kindrel/internal/svcctl/svcctl.hpp"

#include <charconv>

#include "common/defer.hpp"
#include "common/format.hpp"

namespace kindrel::svcctl {
namespace {

// The state in words, for a manager that has none of its own.
std::string_view stateWord(uint32_t state) {
  switch (state) {
    case kStateStopped:
      return "stopped";
    case kStateStartPending:
      return "starting";
    case kStateStopPending:
      return "stopping";
    case kStateRunning:
      return "running";
    default:
      return "in a state of its own";
  }
}

bool hasCode(const common::Error& err, uint32_t code) {
  // Walks from err down through its causes, because wrapping leaves the SystemError further down
  // the chain.
  for (const common::Error* e = &err; e != nullptr; e = e->Cause()) {
    if (const SystemError* s = common::As<SystemError>(*e); s && s->code == code) return true;
  }
  return false;
}

}  // namespace

common::Error PlatformError(uint32_t code, std::string message) {
  return common::Error::Typed(common::Sprintf("%s (%d)", message, code), SystemError{code});
}

common::Error mapErr(const common::Error& err) {
  // The shared error replaces the whole chain, so the wrapping text and the SystemError are gone
  // afterwards. Callers that need a code must test for it before mapping.
  if (hasCode(err, kErrServiceDoesNotExist)) return ErrNotInstalled;
  if (hasCode(err, kErrAccessDenied)) return ErrAccessDenied;
  return err;
}

std::optional<int> FindPort(std::string_view p) {
  // A match refused below moves the search on by one character: in "--httpx 7 --http 8" the x is
  // no separator, so the second match gives 8.
  for (size_t at = p.find("--http"); at != std::string_view::npos; at = p.find("--http", at + 1)) {
    size_t i = at + 6;
    size_t seps = 0;
    while (i < p.size() && (p[i] == ' ' || p[i] == '=')) ++i, ++seps;
    if (seps == 0) continue;
    if (i < p.size() && p[i] == '"') ++i;
    size_t digits = i;
    while (digits < p.size() && p[digits] >= '0' && p[digits] <= '9') ++digits;
    if (digits == i) continue;
    // The first match decides, whatever its number.
    int port = 0;
    // Only digits get here, so an error from from_chars means a number too large for an int; 70000
    // parses and is refused by the range instead.
    auto [end, ec] = std::from_chars(p.data() + i, p.data() + digits, port);
    if (ec != std::errc() || port < 1 || port > 65535) return std::nullopt;
    return port;
  }
  return std::nullopt;
}

Manager::Manager(std::string name, Platform& platform, Timing timing)
    : name_(std::move(name)), platform_(platform), timing_(timing) {}

common::Result<std::unique_ptr<ServiceHandle>> Manager::openService(uint32_t rights) const {
  if (name_.empty()) return common::Fail(ErrNoServiceName);
  auto manager = platform_.Connect();
  if (!manager) {
    common::Error err = mapErr(common::Wrap("connect to service manager", manager.error()));
    // The not-installed error becomes the cause of one that carries NoManager: common::Is still
    // finds ErrNotInstalled, and Query tells the two cases apart by the payload.
    if (err.SameAs(ErrNotInstalled)) {
      return common::Fail(common::Error::Typed(std::string(kNoManagerDetail), NoManager{}, &err));
    }
    return common::Fail(err);
  }
  auto svc = (*manager)->OpenService(name_, rights);
  if (!svc) {
    return common::Fail(
        mapErr(common::Wrap(common::Sprintf("open service %s", name_), svc.error())));
  }
  // The ManagerHandle is destroyed on return, so a ServiceHandle has to stay usable without the
  // manager it came from.
  return std::move(*svc);
}

common::Result<QueryResult> Manager::Query(const common::Context&) const {
  auto svc = openService(kRightQueryStatus);
  if (!svc) {
    // Only a missing service counts as an answer; denied access and other failures stay errors.
    if (common::Is(svc.error(), ErrNotInstalled)) {
      bool noManager = common::As<NoManager>(svc.error()) != nullptr;
      return QueryResult{1, 0, noManager ? std::string(kNoManagerDetail) : ""};
    }
    return common::Fail(svc.error());
  }
  auto st = status(**svc);
  if (!st) return common::Fail(st.error());
  QueryResult r{0, st->pid, ""};
  switch (st->state) {
    case kStateStopped:
      r.state = 2;
      break;
    case kStateStartPending:
      r.state = 3;
      break;
    case kStateRunning:
      r.state = 4;
      break;
    case kStateStopPending:
      r.state = 5;
      break;
    default:
      // The state stays 0 and the detail names the number, so 7 gives "state 7".
      r.detail = common::Sprintf("state %d", st->state);
  }
  return r;
}

common::Result<ServiceStatus> Manager::status(ServiceHandle& svc) const {
  auto st = svc.QueryStatus();
  if (!st)
    return common::Fail(common::Wrap(common::Sprintf("query service %s", name_), st.error()));
  return st;
}

std::optional<common::Error> Manager::stoppedAfterStart(const ServiceStatus& st) const {
  // A settling status is no verdict yet. A restarting one counts as a failed start even though its
  // state may read start pending.
  if (st.settling || (st.state != kStateStopped && !st.restarting)) return std::nullopt;
  std::string how = st.words.empty() ? ", see" : ": " + st.words + "; see";
  return common::WrapWith(
      common::Sprintf("service %s stopped right after start%s service.log", name_, how),
      ErrStoppedAfterStart);
}

common::Status Manager::wait(const common::Context& ctx, ServiceHandle& svc,
                             uint32_t wanted) const {
  const bool starting = wanted == kStateRunning;
  auto st = status(svc);
  if (!st) return common::Fail(st.error());
  common::Duration limit = starting ? st->startLimit : st->stopLimit;
  // With settle at 5 s, a limit of 90 s from the manager waits 95 s. Zero falls back to Timing,
  // and max is left alone because adding to it would overflow.
  if (limit == common::Duration::zero()) {
    limit = starting ? timing_.startLimit : timing_.stopLimit;
  } else if (limit != common::Duration::max()) {
    limit += timing_.settle;
  }
  // The deadline derives from ctx, so the caller's context can end the wait before the limit does.
  auto [deadline, cancel] = limit == common::Duration::max()
                                ? common::WithCancel(ctx)
                                : common::WithTimeout(ctx, limit, *timing_.clock);
  common::Defer done([&cancel] { cancel(); });
  for (;;) {
    // The status read before the loop is tested first, so a service already in the wanted state
    // costs one query and no sleep.
    if (!st->settling && st->state == wanted) return common::Ok();
    if (starting) {
      if (auto stopped = stoppedAfterStart(*st)) return common::Fail(*stopped);
    }
    if (auto slept = common::Sleep(deadline, timing_.poll, *timing_.clock); !slept) {
      std::string now = st->words.empty() ? std::string(stateWord(st->state)) : st->words;
      // If ctx is not done, the limit ran out and the text gives it; otherwise the caller's
      // context ended the wait and the text gives its error.
      if (!ctx.Done()) {
        return common::Fail(common::WrapWith(
            common::Sprintf("service %s is still %s after %v", name_, now, limit), slept.error()));
      }
      return common::Fail(common::WrapWith(
          common::Sprintf("service %s is still %s: %v", name_, now, slept.error()), slept.error()));
    }
    st = status(svc);
    if (!st) return common::Fail(st.error());
  }
}

common::Status Manager::CheckStarted() const {
  auto svc = openService(kRightQueryStatus);
  if (!svc) return common::Fail(svc.error());
  auto st = status(**svc);
  if (!st) return common::Fail(st.error());
  if (auto stopped = stoppedAfterStart(*st)) return common::Fail(*stopped);
  return common::Ok();
}

common::Status Manager::Start(const common::Context& ctx) const {
  auto svc = openService(kRightStart | kRightQueryStatus);
  if (!svc) return common::Fail(svc.error());
  // A service that already runs is no failure; wait confirms it by reading the status.
  if (auto st = (*svc)->Start(); !st && !hasCode(st.error(), kErrServiceAlreadyRunning)) {
    return common::Fail(
        mapErr(common::Wrap(common::Sprintf("start service %s", name_), st.error())));
  }
  return wait(ctx, **svc, kStateRunning);
}

common::Result<Stopped> Manager::Stop(const common::Context& ctx) const {
  auto svc = openService(kRightStop | kRightQueryStatus);
  if (!svc) return common::Fail(svc.error());
  if (auto st = (*svc)->ControlStop(); !st) {
    // Not active ends the call without a wait. A service that cannot accept the control now may
    // still be on its way to stopped, so that case goes on to wait.
    if (hasCode(st.error(), kErrServiceNotActive)) return Stopped::WasNotRunning;
    if (!hasCode(st.error(), kErrCannotAcceptControl)) {
      return common::Fail(
          mapErr(common::Wrap(common::Sprintf("stop service %s", name_), st.error())));
    }
  }
  if (auto st = wait(ctx, **svc, kStateStopped); !st) {
    return common::Fail(st.error());
  }
  return Stopped::Now;
}

common::Status Manager::Restart(const common::Context& ctx) const {
  // WasNotRunning is a success, so a stopped service is simply started; if the stop fails or times
  // out, nothing is started.
  if (auto st = Stop(ctx); !st) return common::Fail(st.error());
  return Start(ctx);
}

common::Result<int> Manager::Port() const {
  if (name_.empty()) return common::Fail(ErrNoServiceName);
  auto params = platform_.ReadParameters(name_);
  if (!params) return common::Fail(common::Wrap("read AppParameters", params.error()));
  auto port = FindPort(*params);
  if (!port) return common::Fail(ErrPortNotFound);
  return *port;
}

}  // namespace kindrel::svcctl
