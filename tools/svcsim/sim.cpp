/*
 * Runs one command as a service and answers for it on a bus under systemd's names, all on a single
 * sd-event loop. Run connects to the bus, publishes the objects and enters the loop; bus calls,
 * the end of the child process, timers and signals then arrive as callbacks on one thread, so
 * nothing is locked. Unit holds the state machine: calls change it, and each change is also
 * written to files in the state folder. The bus getters read the Unit through the Served record
 * passed as userdata. SIGCHLD, SIGTERM and SIGINT must be blocked before Run is called.
 */
#include "tools/svcsim/sim.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>

namespace tools::svcsim {
namespace {

namespace fs = std::filesystem;

constexpr const char* kName = "org.freedesktop.systemd1";
constexpr const char* kPath = "/org/freedesktop/systemd1";
constexpr const char* kUnitPrefix = "/org/freedesktop/systemd1/unit";
constexpr int kExitExec = 203;  // systemd's status for a program that could not be run

// Milliseconds to the microseconds that sd-event and systemd's properties use: 1500 ms gives
// 1500000.
uint64_t usec(std::chrono::milliseconds d) { return static_cast<uint64_t>(d.count()) * 1000; }

// The monotonic clock does not jump when the wall clock is set, so differences between two stamps
// stay true. 2 s and 500000000 ns give 2500000.
uint64_t nowUsec() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// Characters that an object path may not hold are escaped: "a.service" ends the path as
// "a_2eservice". If encoding fails, the bare prefix is returned.
std::string encodePath(const std::string& unit) {
  char* p = nullptr;
  if (sd_bus_path_encode(kUnitPrefix, unit.c_str(), &p) < 0 || !p) return kUnitPrefix;
  std::string s = p;
  free(p);
  return s;
}

// Written whole under a temporary name, so a reader never sees a cut value.
void writeFile(const fs::path& path, const std::string& text) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    // The inner block closes the stream, and so flushes it, before the rename makes the file
    // visible.
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
}

// The service's process group, as systemd signals every process of the unit; the process alone
// while it has not made its own session yet.
void signalGroup(pid_t pid, int sig) {
  // A negative pid addresses the group. That fails until the child has called setsid, as no group
  // has its id before then.
  if (::kill(-pid, sig) != 0) ::kill(pid, sig);
}

// The service's life: inactive, active, deactivating, failed, or activating while a restart is
// due. pid_ is nonzero exactly while a main process is being watched, and stopping_ tells a
// requested end from an unexpected one when ended runs. The event sources hold a plain pointer to
// the object, so it must stay at its address while they exist.
class Unit {
 public:
  // Publishes at once, so the files exist and say "inactive" before the first start. The
  // parameters file joins the words with single spaces and no quoting: "/bin/sleep" and "30" give
  // "/bin/sleep 30".
  Unit(const Options& o, sd_event* ev) : o_(o), ev_(ev), dir_(o.stateDir) {
    std::string params;
    for (const auto& a : o_.command) params += (params.empty() ? "" : " ") + a;
    writeFile(dir_ / "parameters", params + "\n");
    publish();
  }
  ~Unit() {
    sd_event_source_unref(child_);
    sd_event_source_unref(timer_);
  }

  const Options& options() const { return o_; }
  const std::string& active() const { return active_; }
  const std::string& sub() const { return sub_; }
  const std::string& result() const { return result_; }
  int mainCode() const { return mainCode_; }
  int mainStatus() const { return mainStatus_; }
  pid_t pid() const { return pid_; }

  // A start asked for by a user: a unit that runs already stays as it is.
  void Start() {
    if (pid_ && !stopping_) return;
    // The old process still runs, so the start is only noted; ended carries it out once that
    // process is gone.
    if (stopping_) {
      startAfterStop_ = true;
      return;
    }
    cancelTimer();
    // A start by hand after a failure is a fresh start, as after "systemctl reset-failed".
    startTimes_.clear();
    spawn();
  }

  void Stop() {
    // The latest request wins: a stop takes back a start that was waiting for the stop to finish.
    startAfterStop_ = false;
    if (!pid_) {
      cancelTimer();  // an automatic restart that was due
      // A failed unit stays failed, so stopping it does not hide the failure from a reader of the
      // state.
      if (active_ != "failed") setState("inactive", "dead");
      return;
    }
    if (stopping_) return;
    stopping_ = true;
    signalGroup(pid_, SIGTERM);
    setState("deactivating", "stop-sigterm");
    // Runs only if the process outlives the stop time, since ended cancels the timer. killed_ is
    // set before the signal so that ended reports "timeout" and "failed" rather than a normal
    // stop.
    arm(o_.stopTimeout, [](Unit& u) {
      std::fprintf(stderr, "svcsim: %s: stop timed out, killing %d\n", u.o_.unit.c_str(), u.pid_);
      u.killed_ = true;
      signalGroup(u.pid_, SIGKILL);
    });
  }

  // The end of svcsim: the service is stopped and the loop left once it has ended.
  void Shutdown() {
    shuttingDown_ = true;
    Stop();
    // With a process still running, the loop has to go on to see it end; ended then leaves the
    // loop.
    if (!pid_) sd_event_exit(ev_, 0);
  }

 private:
  // Does one start, by hand or automatic: checks the rate limit, runs the start step, then forks
  // the program and watches it. Each failure on the way ends in the state "failed" with its own
  // result and no timer armed.
  void spawn() {
    uint64_t now = nowUsec();
    // Stamps are added in time order, so the oldest are at the front and the loop can stop at the
    // first one still inside the interval. One exactly as old as the interval still counts.
    while (!startTimes_.empty() && now - startTimes_.front() > usec(o_.startLimitInterval)) {
      startTimes_.pop_front();
    }
    // With a burst of 3, three starts within the interval pass and the fourth is refused. This
    // ends a crash loop: the unit stays failed until a start by hand clears the stamps.
    if (static_cast<int>(startTimes_.size()) >= o_.startLimitBurst) {
      std::fprintf(stderr, "svcsim: %s: start request repeated too quickly\n", o_.unit.c_str());
      result_ = "start-limit-hit";
      setState("failed", "failed");
      return;
    }
    startTimes_.push_back(now);
    // Clears the reason of the previous end, which is readable only while the restart is pending.
    result_ = "success";

    if (!o_.preCommand.empty() && !runPre()) {
      result_ = "exit-code";
      setState("failed", "failed");
      return;
    }
    pid_t pid = startProcess(o_.command);
    if (pid < 0) {
      std::fprintf(stderr, "svcsim: %s: fork: %s\n", o_.unit.c_str(), std::strerror(errno));
      result_ = "resources";
      setState("failed", "failed");
      return;
    }
    pid_ = pid;
    ++starts_;
    // sd-event reports the end through the loop and needs SIGCHLD blocked for that. A program that
    // ends at once is not missed, as it stays a zombie until it is waited for.
    sd_event_add_child(ev_, &child_, pid, WEXITED, &Unit::onChild, this);
    std::fprintf(stderr, "svcsim: %s: started %d\n", o_.unit.c_str(), pid);
    // The kill comes back through ended as an unclean end with result "signal", so the unit goes
    // on to the automatic restart, where the next process is killed too.
    if (o_.dieAfterStart) {
      ::kill(pid, SIGKILL);
      setState("activating", "start");
    } else {
      setState("active", "running");
    }
  }

  // The program in its own session, in the unit's folder, its output appended to the log; -1
  // when it could not be forked.
  pid_t startProcess(std::vector<std::string> args) {
    // Everything the child needs is made before the fork: it only calls async-signal-safe
    // functions until it runs the program.
    std::vector<char*> argv;
    // args is a copy owned by this call, so these pointers stay valid through the fork; the child
    // works on its own image of the memory.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Without a set folder the program's own is used: "/opt/x/run" runs in "/opt/x". A start step
    // gets the same folder, since it is taken from the service command and not from args.
    std::string workDir =
        o_.workDir.empty() ? fs::path(o_.command[0]).parent_path().string() : o_.workDir;
    int log =
        ::open((dir_ / "service.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = ::fork();
    if (pid == 0) {
      PrepareChild(null, log, log);
      ::setsid();
      if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) ::_exit(kExitExec);
      ::execv(argv[0], argv.data());
      ::_exit(kExitExec);
    }
    if (log >= 0) ::close(log);
    if (null >= 0) ::close(null);
    return pid;
  }

  // ExecStartPre, waited for on the loop's thread: the step is short, and systemd too starts
  // nothing of the unit before it has ended. True when the start may go on.
  bool runPre() {
    std::vector<std::string> args = o_.preCommand;
    // The leading "-" is systemd's mark for a step whose failure is ignored. It must come off
    // before the exec, as it is not part of the path.
    const bool mayFail = args[0].starts_with("-");
    if (mayFail) args[0].erase(0, 1);
    pid_t pid = startProcess(args);
    int status = 0;
    if (pid > 0) {
      // Only an interrupted wait is repeated. The step has no event source, so nothing else
      // collects its status.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    bool ok = pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::fprintf(stderr, "svcsim: %s: start step %s %s\n", o_.unit.c_str(), args[0].c_str(),
                 ok ? "succeeded" : (mayFail ? "failed, ignored" : "failed"));
    return ok || mayFail;
  }

  static int onChild(sd_event_source*, const siginfo_t* si, void* self) {
    static_cast<Unit*>(self)->ended(*si);
    return 0;
  }

  // Handles the end of the main process. The source and pid_ are cleared first, so the state files
  // written below say pid 0 and a following spawn finds both free.
  void ended(const siginfo_t& si) {
    sd_event_source_unref(child_);
    child_ = nullptr;
    pid_t pid = pid_;
    pid_ = 0;
    bool exited = si.si_code == CLD_EXITED;
    // An exit code when the process exited, otherwise the number of the signal that ended it: exit
    // 9 and SIGKILL both give 9, and only si_code tells them apart.
    int status = si.si_status;
    // As systemd judges a main process: exit code 0 and the polite signals are a clean end.
    bool clean =
        exited ? status == 0
               : status == SIGTERM || status == SIGINT || status == SIGHUP || status == SIGPIPE;
    std::fprintf(stderr, "svcsim: %s: %d %s %d\n", o_.unit.c_str(), pid,
                 exited ? "exited with" : "killed by signal", status);
    mainCode_ = si.si_code;
    mainStatus_ = status;
    if (killed_) {
      result_ = "timeout";
    } else if (!clean) {
      result_ = exited ? "exit-code" : si.si_code == CLD_DUMPED ? "core-dump" : "signal";
    }
    // A requested stop never leads to an automatic restart. The timer dropped here is the one that
    // would have sent SIGKILL.
    if (stopping_) {
      stopping_ = false;
      cancelTimer();
      setState(killed_ ? "failed" : "inactive", killed_ ? "failed" : "dead");
      killed_ = false;
      // Comes before the waiting start is looked at, so no new process is begun while the
      // simulator is ending.
      if (shuttingDown_) {
        sd_event_exit(ev_, 0);
        return;
      }
      if (startAfterStop_) {
        startAfterStop_ = false;
        // The waiting start was asked for by a user, so it gets a fresh limit, as in Start.
        startTimes_.clear();
        spawn();
      }
      return;
    }
    bool restart = !clean || (exited && status == 75);
    if (!restart) {
      setState("inactive", "dead");
      return;
    }
    // No process exists during the delay. Start cuts the delay short, and Stop cancels the
    // restart.
    setState("activating", "auto-restart");
    arm(o_.restartSec, [](Unit& u) { u.spawn(); });
  }

  // Replaces a pending timer, so one at most is armed. fire must be a function or a lambda without
  // captures, because it is kept as a plain function pointer and gets the Unit as its argument.
  void arm(std::chrono::milliseconds after, void (*fire)(Unit&)) {
    cancelTimer();
    fire_ = fire;
    // The 1000 is the accuracy in microseconds. With 0, sd-event would use its default of 250 ms
    // and could fire short delays noticeably late.
    sd_event_add_time_relative(
        ev_, &timer_, CLOCK_MONOTONIC, usec(after), 1000,
        [](sd_event_source*, uint64_t, void* self) -> int {
          Unit& u = *static_cast<Unit*>(self);
          // The fired source is released before the action runs, so the action can arm the next
          // timer without this code dropping that one afterwards.
          sd_event_source_unref(u.timer_);
          u.timer_ = nullptr;
          u.fire_(u);
          return 0;
        },
        this);
  }

  void cancelTimer() {
    if (timer_) {
      // Turned off first, so it cannot fire even if something else still holds a reference. The
      // unref returns null, which marks the timer as gone.
      sd_event_source_set_enabled(timer_, SD_EVENT_OFF);
      timer_ = sd_event_source_unref(timer_);
    }
  }

  void setState(const char* active, const char* sub) {
    active_ = active;
    sub_ = sub;
    publish();
  }

  // The state goes last: a reader that waits for "active" and then reads pid and starts finds the
  // values that belong to it.
  void publish() {
    writeFile(dir_ / "pid", std::to_string(pid_) + "\n");
    writeFile(dir_ / "starts", std::to_string(starts_) + "\n");
    writeFile(dir_ / "state", active_ + "\n");
  }

  Options o_;
  sd_event* ev_;
  fs::path dir_;
  std::string active_ = "inactive";
  std::string sub_ = "dead";
  std::string result_ = "success";
  int mainCode_ = 0;  // how the last process ended (CLD_EXITED, ...), 0 before the first end
  int mainStatus_ = 0;
  pid_t pid_ = 0;
  int starts_ = 0;
  bool stopping_ = false;
  bool killed_ = false;
  bool startAfterStop_ = false;
  bool shuttingDown_ = false;
  std::deque<uint64_t> startTimes_;  // monotonic µs of the starts within the limit's interval
  sd_event_source* child_ = nullptr;
  // Serves both the stop time and the restart delay. They cannot overlap, since one needs a
  // running process and the other needs none.
  sd_event_source* timer_ = nullptr;
  void (*fire_)(Unit&) = nullptr;
};

// --- the manager's objects on the bus ---

struct Served {
  Unit* unit;
  std::string path;  // the object path of the unit
  uint32_t jobs = 0;
};

Served& served(void* userdata) { return *static_cast<Served*>(userdata); }

// Sets the error and returns a negative number, which makes sd-bus send the error as the reply.
int noSuchUnit(sd_bus_error* e, const char* name) {
  return sd_bus_error_setf(e, "org.freedesktop.systemd1.NoSuchUnit", "Unit %s not found.", name);
}

int loadUnit(sd_bus_message* m, void*, sd_bus_error*) {
  const char* name = nullptr;
  if (int r = sd_bus_message_read(m, "s", &name); r < 0) return r;
  // Like systemd, any name loads: one it has no file for comes back "not-found".
  return sd_bus_reply_method_return(m, "o", encodePath(name).c_str());
}

int getUnit(sd_bus_message* m, void* userdata, sd_bus_error* e) {
  const char* name = nullptr;
  if (int r = sd_bus_message_read(m, "s", &name); r < 0) return r;
  Served& s = served(userdata);
  // Unlike LoadUnit, this knows just the one configured name, compared exactly.
  if (s.unit->options().unit != name) return noSuchUnit(e, name);
  return sd_bus_reply_method_return(m, "o", s.path.c_str());
}

// Shared by StartUnit and StopUnit, which differ only in the member function called. StopUnit
// replies once SIGTERM is sent, not when the process has ended; the caller sees that in
// ActiveState. The mode is read but changes nothing.
template <void (Unit::*Op)()>
int job(sd_bus_message* m, void* userdata, sd_bus_error* e) {
  const char* name = nullptr;
  const char* mode = nullptr;
  if (int r = sd_bus_message_read(m, "ss", &name, &mode); r < 0) return r;
  Served& s = served(userdata);
  if (s.unit->options().unit != name) return noSuchUnit(e, name);
  // Checked after the name, so an unknown unit is "not found" even when calls are denied. The
  // error is the one systemd gives a caller who may not ask for a password.
  if (s.unit->options().deny) {
    return sd_bus_error_set(e, SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED,
                            "Interactive authentication required.");
  }
  (s.unit->*Op)();
  // Appended rather than concatenated: GCC 12 at -O2 warns falsely on the moved temporaries.
  std::string jobPath(kPath);
  jobPath += "/job/";
  // Counted up before use, so the first job is ".../job/1". The path is only a number for the
  // caller; no object is served there.
  jobPath += std::to_string(++s.jobs);
  return sd_bus_reply_method_return(m, "o", jobPath.c_str());
}

bool isServed(const Served& s, const char* path) { return s.path == path; }

// Getter for the text properties of any path below the unit prefix. Paths other than the served
// unit's get the values of a unit that has no file: "not-found", "inactive", "dead".
int unitText(sd_bus*, const char* path, const char*, const char* property, sd_bus_message* reply,
             void* userdata, sd_bus_error*) {
  Served& s = served(userdata);
  bool ours = isServed(s, path);
  std::string value;
  if (std::strcmp(property, "Id") == 0) {
    char* name = nullptr;
    // The name comes from the path asked for, so a unit that is not found reports its own name
    // too. The decoded string is allocated and must be freed.
    if (sd_bus_path_decode(path, kUnitPrefix, &name) > 0 && name) {
      value = name;
      free(name);
    }
  } else if (std::strcmp(property, "LoadState") == 0) {
    value = ours ? "loaded" : "not-found";
  } else if (std::strcmp(property, "ActiveState") == 0) {
    value = ours ? s.unit->active() : "inactive";
  } else if (std::strcmp(property, "SubState") == 0) {
    value = ours ? s.unit->sub() : "dead";
  } else if (std::strcmp(property, "Result") == 0) {
    value = ours ? s.unit->result() : "success";
  }
  return sd_bus_message_append(reply, "s", value.c_str());
}

int mainPid(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply,
            void* userdata, sd_bus_error*) {
  Served& s = served(userdata);
  // 0 stands for no main process, as well as for a unit not served here.
  uint32_t pid = isServed(s, path) ? static_cast<uint32_t>(s.unit->pid()) : 0;
  return sd_bus_message_append(reply, "u", pid);
}

// Job: (uo), none, since every job here is done before its call returns.
int noJob(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
          sd_bus_error*) {
  return sd_bus_message_append(reply, "(uo)", 0u, "/");
}

// ExecMainCode and ExecMainStatus: how the last process ended.
int mainEnd(sd_bus*, const char* path, const char*, const char* property, sd_bus_message* reply,
            void* userdata, sd_bus_error*) {
  Served& s = served(userdata);
  bool code = std::strcmp(property, "ExecMainCode") == 0;
  int32_t value = !isServed(s, path) ? 0 : code ? s.unit->mainCode() : s.unit->mainStatus();
  return sd_bus_message_append(reply, "i", value);
}

// TimeoutStartUSec: systemd's default, which the instant starts here never come near;
// TimeoutStopUSec: the stop's time before SIGKILL.
int timeouts(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
             void* userdata, sd_bus_error*) {
  Served& s = served(userdata);
  uint64_t value = std::strcmp(property, "TimeoutStartUSec") == 0
                       ? usec(std::chrono::seconds(90))
                       : usec(s.unit->options().stopTimeout);
  return sd_bus_message_append(reply, "t", value);
}

// a(sasbttttuii): path, argv, ignore-errors flag, start and exit stamps, pid, code, status.
int execStart(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply,
              void* userdata, sd_bus_error*) {
  Served& s = served(userdata);
  int r = sd_bus_message_open_container(reply, 'a', "(sasbttttuii)");
  if (r < 0) return r;
  // Any other unit gets an empty array, which is still a valid reply of this type.
  if (isServed(s, path)) {
    const auto& cmd = s.unit->options().command;
    std::vector<const char*> argv;
    for (const auto& a : cmd) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    // The zeros for the stamps are typed as 64 bits because the append call is variadic and reads
    // 8 bytes for each "t"; a plain 0 would pass an int. cmd[0] exists because Run refuses an
    // empty command.
    if ((r = sd_bus_message_open_container(reply, 'r', "sasbttttuii")) < 0 ||
        (r = sd_bus_message_append(reply, "s", cmd[0].c_str())) < 0 ||
        (r = sd_bus_message_append_strv(reply, const_cast<char**>(argv.data()))) < 0 ||
        (r = sd_bus_message_append(reply, "bttttuii", 0, uint64_t{0}, uint64_t{0}, uint64_t{0},
                                   uint64_t{0}, static_cast<uint32_t>(s.unit->pid()), 0, 0)) < 0 ||
        (r = sd_bus_message_close_container(reply)) < 0) {
      return r;
    }
  }
  return sd_bus_message_close_container(reply);
}

// The unprivileged flag lets any caller in. Without it sd-bus would check the caller's rights
// itself, and the answer would no longer depend on the deny option alone.
const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("LoadUnit", "s", "o", loadUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetUnit", "s", "o", getUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StartUnit", "ss", "o", job<&Unit::Start>, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StopUnit", "ss", "o", job<&Unit::Stop>, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kUnitVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Id", "s", unitText, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("LoadState", "s", unitText, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("ActiveState", "s", unitText, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("SubState", "s", unitText, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Job", "(uo)", noJob, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END,
};

// These getters run on each request, so a client reads the Unit's present values and not a stored
// copy.
const sd_bus_vtable kServiceVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("MainPID", "u", mainPid, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("Result", "s", unitText, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("ExecMainCode", "i", mainEnd, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("ExecMainStatus", "i", mainEnd, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("TimeoutStartUSec", "t", timeouts, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TimeoutStopUSec", "t", timeouts, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ExecStart", "a(sasbttttuii)", execStart, 0,
                    SD_BUS_VTABLE_PROPERTY_EMITS_INVALIDATION),
    SD_BUS_VTABLE_END,
};

// sd-bus and sd-event return negative errno values, hence the minus. The 1 is the exit code that
// Run passes on.
int fail(const char* step, int r) {
  std::fprintf(stderr, "svcsim: %s: %s\n", step, std::strerror(-r));
  return 1;
}

}  // namespace

// Runs in a forked child before the exec. The signal mask survives an exec, so without the reset a
// service would start with SIGTERM blocked and not react to a stop. dup2 makes copies without the
// close-on-exec flag, so the streams reach the program although the originals close. A negative
// descriptor leaves that stream as inherited.
void PrepareChild(int in, int out, int err) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (in >= 0) ::dup2(in, 0);
  if (out >= 0) ::dup2(out, 1);
  if (err >= 0) ::dup2(err, 2);
}

// Returns 0 after a normal shutdown and 1 when a step fails. ready is called once, and only if
// everything is being served.
int Run(const Options& options, const std::string& busAddress, const std::function<void()>& ready) {
  if (options.command.empty()) {
    std::fprintf(stderr, "svcsim: no command to run\n");
    return 1;
  }
  sd_event* ev = nullptr;
  if (int r = sd_event_new(&ev); r < 0) return fail("event loop", r);
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, busAddress.c_str());
  // Makes the connection say Hello to the daemon, which it must do before it can own a name.
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) {
    sd_bus_unref(bus);
    sd_event_unref(ev);
    return fail("connect to the bus", r);
  }
  int code = 0;
  {
    // The inner block ends the Unit, and releases its event sources, before the bus and the loop
    // are let go.
    Unit unit(options, ev);
    Served s{&unit, encodePath(options.unit)};
    auto onSignal = [](sd_event_source*, const signalfd_siginfo*, void* u) -> int {
      static_cast<Unit*>(u)->Shutdown();
      return 0;
    };
    // The order matters: the objects are registered before the name is requested, so whoever sees
    // the name finds them. The first failing step skips the rest. The fallback tables answer for
    // every path below the prefix, which is how units that are not served get a reply.
    if ((r = sd_bus_add_object_vtable(bus, nullptr, kPath, "org.freedesktop.systemd1.Manager",
                                      kManagerVtable, &s)) < 0 ||
        (r = sd_bus_add_fallback_vtable(bus, nullptr, kUnitPrefix, "org.freedesktop.systemd1.Unit",
                                        kUnitVtable, nullptr, &s)) < 0 ||
        (r = sd_bus_add_fallback_vtable(bus, nullptr, kUnitPrefix,
                                        "org.freedesktop.systemd1.Service", kServiceVtable, nullptr,
                                        &s)) < 0 ||
        (r = sd_bus_request_name(bus, kName, 0)) < 0 || (r = sd_bus_attach_event(bus, ev, 0)) < 0 ||
        (r = sd_event_add_signal(ev, nullptr, SIGTERM, onSignal, &unit)) < 0 ||
        (r = sd_event_add_signal(ev, nullptr, SIGINT, onSignal, &unit)) < 0) {
      code = fail("serve the manager", r);
    } else {
      // The start comes before ready, so whoever waits for that sign finds the first start already
      // attempted. Calls sent in between wait in the socket until the loop runs.
      if (options.startNow) unit.Start();
      ready();
      if ((r = sd_event_loop(ev)) < 0) code = fail("event loop", r);
    }
  }
  // Sends replies still queued before closing, so a client's last call is not left without its
  // answer.
  sd_bus_flush_close_unref(bus);
  sd_event_unref(ev);
  return code;
}

}  // namespace tools::svcsim
