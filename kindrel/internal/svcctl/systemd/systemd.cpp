/*
 * Implements the svcctl Platform over systemd's D-Bus interface. Connect only checks that the bus
 * can be reached; opening a service loads its unit, and the handle keeps the shared Bus and the
 * unit name, not a connection. Each status is a fresh LoadUnit snapshot, which StateOf, limitOf
 * and Words translate into the state number, limits and words that Manager waits on. Bus errors
 * carry their D-Bus name until MapBusError puts a result code beneath them, by which mapErr
 * recognises a missing unit or a denial.
 */
#include "kindrel/internal/svcctl/systemd/systemd.hpp"

#include <signal.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <tuple>
#include <utility>

#include "common/defer.hpp"
#include "common/format.hpp"

namespace kindrel::svcctl::systemd {
namespace {

constexpr const char* kDest = "org.freedesktop.systemd1";
constexpr const char* kPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitIface = "org.freedesktop.systemd1.Unit";
constexpr const char* kServiceIface = "org.freedesktop.systemd1.Service";

std::string unitName(const std::string& name) { return name + ".service"; }

// A time-out of the unit's; systemd's infinity is no limit at all.
common::Duration limitOf(uint64_t usec) {
  // 90000000 gives 90 s. 0 gives zero, which Manager::wait takes as no limit of the manager's own
  // and replaces with its default.
  if (usec == UINT64_MAX) return common::Duration::max();
  return std::chrono::microseconds(usec);
}

common::Error busError(const std::string& step, const sd_bus_error& e, int r) {
  // A call can fail with no D-Bus error filled in. The text then comes from r, -110 reading "error
  // 110", and the empty name matches nothing in MapBusError.
  std::string name = e.name ? e.name : "";
  std::string message = e.message ? e.message : common::Sprintf("error %d", -r);
  return common::Error::Typed(common::Sprintf("%s: %s", step, message), BusError{name});
}

// A machine without a system bus (no systemd, or a container without it) has no service
// manager to install the service under: that reads as not installed.
common::Status openSystemBus(sd_bus** bus) {
  int r = sd_bus_open_system(bus);
  if (r >= 0) return common::Ok();
  std::string message = common::Sprintf("connect to the system bus: error %d", -r);
  // ENOENT means there is no socket, ECONNREFUSED that nothing listens on it. The result code
  // placed in the chain is what makes Manager::openService report NoManager; other failures carry
  // no code.
  if (r == -ENOENT || r == -ECONNREFUSED) {
    return common::Fail(common::WrapWith("no service manager: " + message,
                                         PlatformError(kErrServiceDoesNotExist, message)));
  }
  return common::Fail(message);
}

// An sd-bus connection must not be used by two threads at once. This class has no fields and opens
// a connection for each call, so handles can share one object.
class sdBus final : public Bus {
 public:
  common::Status Reach() override {
    sd_bus* bus = nullptr;
    if (auto st = openSystemBus(&bus); !st) return common::Fail(st.error());
    sd_bus_flush_close_unref(bus);
    return common::Ok();
  }
  common::Result<Unit> LoadUnit(const std::string& unit) override {
    sd_bus* bus = nullptr;
    if (auto st = openSystemBus(&bus); !st) return common::Fail(st.error());
    // Cleanups run in reverse order of declaration, so the error and the ExecStart message are
    // released before the bus closes.
    common::Defer closeBus([&] { sd_bus_flush_close_unref(bus); });
    sd_bus_error err = SD_BUS_ERROR_NULL;
    common::Defer freeErr([&] { sd_bus_error_free(&err); });
    sd_bus_message* reply = nullptr;
    // LoadUnit also answers for a unit that is not in memory. A unit that does not exist comes
    // back as an object whose LoadState is "not-found", not as an error.
    int r = sd_bus_call_method(bus, kDest, kPath, kManager, "LoadUnit", &err, &reply, "s",
                               unit.c_str());
    if (r < 0) return common::Fail(busError("LoadUnit", err, r));
    const char* path = nullptr;
    r = sd_bus_message_read(reply, "o", &path);
    // path points into reply, so it is copied before the message is released.
    std::string objectPath = r >= 0 && path ? path : "";
    sd_bus_message_unref(reply);
    if (objectPath.empty()) return common::Fail(common::Error("LoadUnit: no object path"));

    Unit u;
    // Both helpers fill the shared err. A failure leaves LoadUnit at once, so no later call is
    // given an err that is already set.
    auto text = [&](const char* iface, const char* prop, std::string& out) -> common::Status {
      char* value = nullptr;
      int rr =
          sd_bus_get_property_string(bus, kDest, objectPath.c_str(), iface, prop, &err, &value);
      if (rr < 0) return common::Fail(busError(prop, err, rr));
      out = value ? value : "";
      free(value);
      return common::Ok();
    };
    // out is untyped, so type must match the field behind it: 'u' and 'i' write four bytes, 't'
    // eight. A wrong pair would overwrite a neighbouring field or fill only half of one.
    auto trivial = [&](const char* iface, const char* prop, char type,
                       void* out) -> common::Status {
      int rr =
          sd_bus_get_property_trivial(bus, kDest, objectPath.c_str(), iface, prop, &err, type, out);
      if (rr < 0) return common::Fail(busError(prop, err, rr));
      return common::Ok();
    };
    for (auto [prop, out] :
         {std::pair{"LoadState", &u.loadState}, std::pair{"ActiveState", &u.activeState},
          std::pair{"SubState", &u.subState}}) {
      if (auto st = text(kUnitIface, prop, *out); !st) return common::Fail(st.error());
    }
    // Such a unit is returned with its three states only; callers look for "not-found" in
    // loadState.
    if (u.loadState != "loaded") return u;
    // Job: (uo), the job's id and object path.
    sd_bus_message* job = nullptr;
    r = sd_bus_get_property(bus, kDest, objectPath.c_str(), kUnitIface, "Job", &err, &job, "(uo)");
    if (r < 0) return common::Fail(busError("Job", err, r));
    const char* jobPath = nullptr;
    // The id is 0 when no job is queued; QueryStatus reports any other value as settling. Only the
    // id is kept, since jobPath points into the message.
    r = sd_bus_message_read(job, "(uo)", &u.job, &jobPath);
    sd_bus_message_unref(job);
    if (r < 0) return common::Fail(busError("Job", err, r));
    if (auto st = text(kServiceIface, "Result", u.result); !st) return common::Fail(st.error());
    for (auto [prop, type, out] :
         {std::tuple<const char*, char, void*>{"MainPID", 'u', &u.mainPid},
          std::tuple<const char*, char, void*>{"ExecMainCode", 'i', &u.execMainCode},
          std::tuple<const char*, char, void*>{"ExecMainStatus", 'i', &u.execMainStatus},
          std::tuple<const char*, char, void*>{"TimeoutStartUSec", 't', &u.timeoutStartUsec},
          std::tuple<const char*, char, void*>{"TimeoutStopUSec", 't', &u.timeoutStopUsec}}) {
      if (auto st = trivial(kServiceIface, prop, type, out); !st) return common::Fail(st.error());
    }
    // ExecStart: a(sasbttttuii), the path, argv, ignore-failure flag and run-time stamps.
    sd_bus_message* exec = nullptr;
    r = sd_bus_get_property(bus, kDest, objectPath.c_str(), kServiceIface, "ExecStart", &err, &exec,
                            "a(sasbttttuii)");
    if (r < 0) return common::Fail(busError("ExecStart", err, r));
    common::Defer freeExec([&] { sd_bus_message_unref(exec); });
    // Each container is entered once, so only the first command is read. An empty list gives 0
    // here and leaves execStart empty.
    if (sd_bus_message_enter_container(exec, 'a', "(sasbttttuii)") > 0 &&
        sd_bus_message_enter_container(exec, 'r', "sasbttttuii") > 0) {
      const char* program = nullptr;
      // The path is read only to move on to argv, which follows it in the message.
      if (sd_bus_message_read(exec, "s", &program) >= 0) {
        char** argv = nullptr;
        if (sd_bus_message_read_strv(exec, &argv) >= 0 && argv) {
          // The array and its strings are allocated for the caller: each string is freed once
          // copied, then the array itself.
          for (char** a = argv; *a; ++a) {
            u.execStart.emplace_back(*a);
            free(*a);
          }
          free(argv);
        }
      }
    }
    return u;
  }

  common::Status StartUnit(const std::string& unit) override { return job("StartUnit", unit); }
  common::Status StopUnit(const std::string& unit) override { return job("StopUnit", unit); }

 private:
  // Returns when systemd has queued the job, not when it is done; Manager::wait follows the rest
  // by polling.
  common::Status job(const char* method, const std::string& unit) {
    sd_bus* bus = nullptr;
    if (auto st = openSystemBus(&bus); !st) return common::Fail(st.error());
    common::Defer closeBus([&] { sd_bus_flush_close_unref(bus); });
    // Asking for authorisation interactively would block a command; a denial is reported.
    sd_bus_set_allow_interactive_authorization(bus, 0);
    sd_bus_error err = SD_BUS_ERROR_NULL;
    common::Defer freeErr([&] { sd_bus_error_free(&err); });
    sd_bus_message* reply = nullptr;
    // "replace" lets the new job take the place of a conflicting one already queued, such as a
    // stop that arrives during a start.
    int r = sd_bus_call_method(bus, kDest, kPath, kManager, method, &err, &reply, "ss",
                               unit.c_str(), "replace");
    // reply is still null after a failed call, which unref accepts, so it can be released before r
    // is tested.
    sd_bus_message_unref(reply);
    if (r < 0) return common::Fail(busError(method, err, r));
    return common::Ok();
  }
};

class unitService final : public ServiceHandle {
 public:
  unitService(std::shared_ptr<Bus> bus, std::string unit)
      : bus_(std::move(bus)), unit_(std::move(unit)) {}
  common::Result<ServiceStatus> QueryStatus() override {
    auto u = bus_->LoadUnit(unit_);
    if (!u) return common::Fail(MapBusError(u.error()));
    // The values go by position, in the field order of ServiceStatus. Between a failed run and the
    // next, systemd shows "activating" with the sub state "auto-restart", which becomes
    // restarting.
    return ServiceStatus{StateOf(u->activeState),
                         u->mainPid,
                         u->job != 0,
                         u->activeState == "activating" && u->subState == "auto-restart",
                         Words(*u),
                         limitOf(u->timeoutStartUsec),
                         limitOf(u->timeoutStopUsec)};
  }
  common::Status Start() override {
    if (auto st = bus_->StartUnit(unit_); !st) return common::Fail(MapBusError(st.error()));
    return common::Ok();
  }
  common::Status ControlStop() override {
    // StopUnit also succeeds on an inactive unit, so the state is read first to give the result
    // that Manager::Stop turns into WasNotRunning. If this read fails, StopUnit is still tried and
    // its error is the one reported.
    auto u = bus_->LoadUnit(unit_);
    if (u && StateOf(u->activeState) == kStateStopped) {
      return common::Fail(PlatformError(kErrServiceNotActive, "StopUnit"));
    }
    if (auto st = bus_->StopUnit(unit_); !st) return common::Fail(MapBusError(st.error()));
    return common::Ok();
  }

 private:
  std::shared_ptr<Bus> bus_;
  std::string unit_;
};

class unitManager final : public ManagerHandle {
 public:
  explicit unitManager(std::shared_ptr<Bus> bus) : bus_(std::move(bus)) {}
  // The rights go unused: systemd decides when a start or stop is asked for, so a denial appears
  // there and not on opening.
  common::Result<std::unique_ptr<ServiceHandle>> OpenService(const std::string& name,
                                                             uint32_t) override {
    auto u = bus_->LoadUnit(unitName(name));
    if (!u) return common::Fail(MapBusError(u.error()));
    if (u->loadState == "not-found") {
      return common::Fail(PlatformError(kErrServiceDoesNotExist, "LoadUnit: unit not found"));
    }
    // The service handle takes its own share of the bus, because Manager::openService drops this
    // manager handle on return.
    return std::unique_ptr<ServiceHandle>(std::make_unique<unitService>(bus_, unitName(name)));
  }

 private:
  std::shared_ptr<Bus> bus_;
};

}  // namespace

std::unique_ptr<Bus> SystemBus() { return std::make_unique<sdBus>(); }

common::Error MapBusError(const common::Error& err) {
  const BusError* b = common::As<BusError>(err);
  // Without a bus error name there is nothing to translate; an error from openSystemBus already
  // carries its code where it has one.
  if (!b) return err;
  if (b->name == "org.freedesktop.DBus.Error.AccessDenied" ||
      b->name == "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired") {
    // The text stays the same and the PlatformError goes beneath it, where hasCode finds it.
    return common::WrapWith(err.Message(), PlatformError(kErrAccessDenied, b->name));
  }
  if (b->name == "org.freedesktop.systemd1.NoSuchUnit") {
    return common::WrapWith(err.Message(), PlatformError(kErrServiceDoesNotExist, b->name));
  }
  return err;
}

uint32_t StateOf(const std::string& s) {
  // A reloading service still runs, and a failed one counts as stopped, with the failure left to
  // Words. An unlisted name gives 0, which equals no kState constant, so a wait for running or
  // stopped does not end on it.
  if (s == "active" || s == "reloading") return kStateRunning;
  if (s == "activating") return kStateStartPending;
  if (s == "deactivating") return kStateStopPending;
  if (s == "inactive" || s == "failed") return kStateStopped;
  return 0;
}

std::string Words(const Unit& u) {
  // Active and sub state "failed", result "exit-code", an exited main process and status 1 give
  // "failed (Result: exit-code), main process code=exited, status=1".
  std::string words = u.activeState;
  // As systemctl status: a sub state that repeats the active state is left out.
  if (!u.subState.empty() && u.subState != u.activeState) words += " (" + u.subState + ")";
  if (!u.result.empty() && u.result != "success") words += " (Result: " + u.result + ")";
  // A code of 0 means that no main process has ended yet, so there is no exit to describe.
  if (u.activeState == "active" || u.execMainCode == 0) return words;
  std::string status = std::to_string(u.execMainStatus);
  std::string code = "exited";
  // Here the status is a signal number: 9 gives "status=9/KILL". A number without a known
  // abbreviation is printed alone.
  if (u.execMainCode == CLD_KILLED || u.execMainCode == CLD_DUMPED) {
    code = u.execMainCode == CLD_KILLED ? "killed" : "dumped";
    if (const char* name = sigabbrev_np(u.execMainStatus)) status += std::string("/") + name;
  }
  return words + ", main process code=" + code + ", status=" + status;
}

// A null bus selects the real system bus.
Platform::Platform(std::shared_ptr<Bus> bus) : bus_(bus ? std::move(bus) : SystemBus()) {}

common::Result<std::unique_ptr<ManagerHandle>> Platform::Connect() {
  if (auto st = bus_->Reach(); !st) return common::Fail(st.error());
  return std::unique_ptr<ManagerHandle>(std::make_unique<unitManager>(bus_));
}

common::Result<std::string> Platform::ReadParameters(const std::string& name) {
  auto u = bus_->LoadUnit(unitName(name));
  if (!u) return common::Fail(common::Wrap("open service parameters", MapBusError(u.error())));
  if (u->loadState == "not-found") {
    return common::Fail(common::Wrap("open service parameters",
                                     PlatformError(kErrServiceDoesNotExist, "unit not found")));
  }
  std::string text;
  // The words are joined by single blanks without quoting, a form FindPort can search: "work",
  // "--http" and "5531" give "work --http 5531".
  for (const auto& a : u->execStart) text += (text.empty() ? "" : " ") + a;
  return text;
}

}  // namespace kindrel::svcctl::systemd
