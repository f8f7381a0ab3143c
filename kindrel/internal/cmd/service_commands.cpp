/*
 * Carries out status, start, stop, restart and update-config with two sources: the service manager
 * through manager_, and the service itself over HTTP through fetchStatus. collect joins both
 * answers in one ui::Report, which becomes the screen or the JSON document. The changing commands
 * give the manager its order first and then poll the port, because the manager's word does not
 * prove that the API came up or went away. Steps and failures go to env_.err, results to env_.out.
 * A failure narrated here goes back as an ExitCode error, so that Execute does not print it again.
 */
#include "kindrel/internal/cmd/service_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/format.hpp"
#include "common/json/json.hpp"
#include "kindrel/internal/config/config.hpp"
#include "kindrel/internal/utils/rfc3339.hpp"

namespace kindrel::cmd {
namespace {

using Clock = std::chrono::system_clock;

inline const common::Error ErrNotReady{"kindrel is not ready"};

// "900ms", "3.2s", "1m2.3s": the span rounded to 0.1 s.
std::string elapsed(Clock::duration span) {
  // Adding 50 before the division rounds to the nearest tenth: 940 ms gives 9 and "900ms", 950 ms
  // gives 10 and "1s", 3240 ms gives 32 and "3.2s". 62340 ms gives 623, which splits into one
  // minute and 23 tenths, "1m2.3s".
  auto tenths = (std::chrono::duration_cast<std::chrono::milliseconds>(span).count() + 50) / 100;
  if (tenths < 10) return common::Sprintf("%dms", tenths * 100);
  long long minutes = tenths / 600;
  long long rest = tenths % 600;
  std::string seconds = rest % 10 == 0 ? common::Sprintf("%ds", rest / 10)
                                       : common::Sprintf("%d.%ds", rest / 10, rest % 10);
  return minutes > 0 ? common::Sprintf("%dm", minutes) + seconds : seconds;
}

// A query of the manager's platform; without one the manager is absent: not installed.
class absentPlatform final : public svcctl::Platform {
 public:
  common::Result<std::unique_ptr<svcctl::ManagerHandle>> Connect() override {
    return common::Fail(svcctl::PlatformError(svcctl::kErrServiceDoesNotExist, "no manager"));
  }
  common::Result<std::string> ReadParameters(const std::string&) override {
    return common::Fail(svcctl::PlatformError(svcctl::kErrServiceDoesNotExist, "no manager"));
  }
};

svcctl::Platform& platformOf(Env& env) {
  static absentPlatform absent;
  return env.platform ? *env.platform : absent;
}

bool isConsole(std::FILE* f) { return ::isatty(::fileno(f)) == 1; }

// An unreadable time gives nullopt, which waitReady does not take for an old instance.
std::optional<utils::Time> startedAt(const service::handlers::StatusBody& s) {
  auto t = utils::ParseRFC3339(s.startedAt);
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

// An answer counts when the request succeeds, the status is 200 and the body decodes. The received
// text is kept beside the decoded form because statusDoc passes it on as it came; it is moved out
// after decoding has read it.
common::Result<Fetched> fetchStatus(const common::Context& ctx, int port, common::Duration limit) {
  httpclient::Options o;
  o.timeout = limit;
  o.proxyFromEnvironment = false;
  httpclient::Client client(o);
  std::string url = common::Sprintf("http://127.0.0.1:%d/api/status", port);
  auto r = client.Do(ctx, httpclient::Request{"GET", url, {}, ""});
  if (!r) return common::Fail(common::Wrap("request status", r.error()));
  if (r->status != 200) {
    return common::Fail(common::Sprintf("request status: unexpected HTTP %d", r->status));
  }
  auto s = common::json::Decode<service::handlers::StatusBody>(r->body);
  if (!s) return common::Fail(common::Wrap("decode status", s.error()));
  return Fetched{std::move(*s), std::move(r->body)};
}

int statusCode(const ui::Report& r) { return r.Healthy() ? 0 : r.Running() ? 1 : 3; }

namespace {

struct serviceDoc {
  std::string name;
  std::string state;
  uint32_t pid = 0;
  std::string detail;
  std::optional<std::string> error;
  static constexpr auto JsonFields() {
    using common::json::Field;
    using common::json::OmitEmpty;
    // The document starts with the name and follows this order. A pid of 0, an empty detail and an
    // unset error are left out.
    return std::tuple(Field("name", &serviceDoc::name), Field("state", &serviceDoc::state),
                      Field("pid", &serviceDoc::pid, OmitEmpty),
                      Field("detail", &serviceDoc::detail, OmitEmpty),
                      Field("error", &serviceDoc::error, OmitEmpty));
  }
};

struct statusDocument {
  serviceDoc service;
  int port = 0;
  common::json::Raw kindrel;  // unset: null
  std::optional<std::string> error;
  static constexpr auto JsonFields() {
    using common::json::Field;
    return std::tuple(Field("service", &statusDocument::service),
                      Field("port", &statusDocument::port),
                      Field("kindrel", &statusDocument::kindrel),
                      Field("error", &statusDocument::error, common::json::OmitEmpty));
  }
};

std::optional<std::string> messageOf(const std::optional<common::Error>& err) {
  if (!err) return std::nullopt;
  return err->Message();
}

}  // namespace

std::string statusDoc(const ui::Report& r) {
  statusDocument doc;
  // Filled by position: name, state, pid, detail, error. Several are strings, so swapping two of
  // them in serviceDoc would swap their values here without a compile error.
  doc.service = {r.serviceName, std::string(ui::StateWord(r.ShownState())), r.pid, r.detail,
                 messageOf(r.queryError)};
  doc.port = r.port;
  // The service's own document as it came; one that is not JSON is shown as none.
  if (r.status && common::json::Valid(r.statusJson)) doc.kindrel = common::json::Raw(r.statusJson);
  doc.error = messageOf(r.requestError);
  auto text = common::json::EncodeIndented(doc, 2);
  // Every value above is one the codec writes, so this is a programming error.
  if (!text) common::Fatal(common::Sprintf("status document: %v", text.error()));
  return *text + "\n";
}

ServiceCommands::ServiceCommands(Env& env, const common::Context& ctx, int portFlag,
                                 std::string command, std::vector<std::string> args, bool screen)
    : env_(env),
      ctx_(ctx),
      portFlag_(portFlag),
      command_(std::move(command)),
      args_(std::move(args)),
      manager_(env.build.serviceName, platformOf(env), env.managerTiming),
      themes_(ui::NewThemes(env.out, env.err, screen)) {}

// Flushed at each call, so that a step is seen before the wait it announces.
void ServiceCommands::console(const std::string& line) {
  std::fputs(line.c_str(), env_.err);
  std::fflush(env_.err);
}

void ServiceCommands::printScreen(const ui::Report& r) {
  std::fputs(ui::Screen(themes_.out).Status(r).c_str(), env_.out);
  std::fflush(env_.out);
}

// The flag wins, then the port from the service's settings, then 5531. The settings are read again
// on each call, so a watch follows a changed port.
int ServiceCommands::resolvePort() {
  if (portFlag_ > 0) return portFlag_;
  auto p = manager_.Port();
  return p ? *p : kDefaultPort;
}

// A source that fails does not end the gathering; its error is kept in the report beside what the
// other one said. The port is asked even when the manager's query fails, so a kindrel that runs
// outside the manager still shows up.
ui::Report ServiceCommands::collect() {
  ui::Report r;
  r.serviceName = env_.build.serviceName;
  r.port = resolvePort();
  auto [queryCtx, cancel] = common::WithTimeout(ctx_, env_.timing.queryLimit);
  auto q = manager_.Query(queryCtx);
  cancel();
  if (q) {
    r.state = q->state;
    r.pid = q->pid;
    r.detail = q->detail;
  } else {
    r.queryError = q.error();
  }
  auto s = fetchStatus(ctx_, r.port, env_.timing.requestLimit);
  if (s) {
    r.status = std::move(s->status);
    r.statusJson = std::move(s->json);
  } else {
    r.requestError = s.error();
  }
  r.at = Clock::now();
  return r;
}

common::Status ServiceCommands::Status(bool json, bool watch) {
  if (json) {
    ui::Report r = collect();
    std::string doc = statusDoc(r);
    if (std::fputs(doc.c_str(), env_.out) < 0) {
      return common::Fail(common::SystemError("write status", errno));
    }
    std::fflush(env_.out);
    int code = statusCode(r);
    return code == 0 ? common::Ok() : common::Status(common::Fail(exitCodeError(code)));
  }
  if (watch) {
    const bool console = isConsole(env_.out);
    for (;;) {
      ui::Report r = collect();
      // An interrupt during collect can make its queries fail; that report is dropped, not shown
      // as a broken service, and the watch ends with code 0.
      if (ctx_.Done()) return common::Ok();
      std::string screen =
          ui::Screen(themes_.out).Status(r) + "  Refreshing every 2s, Ctrl+C to exit\n";
      // Moves the cursor to the top left and clears the terminal; a file or a pipe gets the plain
      // screens one after another.
      if (console) screen = "\x1b[H\x1b[2J" + screen;
      std::fputs(screen.c_str(), env_.out);
      std::fflush(env_.out);
      if (!common::Sleep(ctx_, env_.timing.watchEvery)) return common::Ok();
    }
  }
  ui::Report r = collect();
  printScreen(r);
  int code = statusCode(r);
  return code == 0 ? common::Ok() : common::Status(common::Fail(exitCodeError(code)));
}

common::Result<Fetched> ServiceCommands::waitReady(int port, Clock::time_point start,
                                                   common::Duration limit, common::Duration grace) {
  auto [deadline, cancel] = common::WithTimeout(ctx_, limit);
  std::optional<common::Error> lastErr;
  std::optional<Fetched> fresh;
  std::optional<Clock::time_point> firstFresh;
  for (;;) {
    auto s = fetchStatus(deadline, port, env_.timing.requestLimit);
    if (!s) {
      lastErr = s.error();
      // A service the manager reports stopped or failed since its start never answers.
      if (auto st = manager_.CheckStarted();
          !st && common::Is(st.error(), svcctl::ErrStoppedAfterStart)) {
        cancel();
        return common::Fail(st.error());
      }
    } else if (auto t = startedAt(s->status); t && t->instant < start - std::chrono::seconds(1)) {
      // The second of slack admits a start time cut to whole seconds: for a command begun at 10.7
      // s, a stamp of 10 s is not below 9.7 s and counts, while one of 9 s does not.
      lastErr = ErrNotReady;  // an instance from before the command still answers
    } else {
      auto now = Clock::now();
      if (!firstFresh) firstFresh = now;
      // An answer that is still connecting is held back until the grace has passed since the first
      // answer that counted. With the default of 5 s, a service first seen at 3 s is accepted at
      // about 8 s even without the cloud.
      if (s->status.cloud != "connecting" || now - *firstFresh >= grace) {
        cancel();
        return std::move(*s);
      }
      fresh = std::move(*s);
      lastErr = ErrNotReady;
    }
    if (!common::Sleep(deadline, env_.timing.poll)) break;
  }
  cancel();
  // At the limit a connecting answer is still a success: first seen at 18 s of 20, it has no time
  // left for its 5 s of grace and is returned here.
  if (fresh) return std::move(*fresh);
  return common::Fail(common::WrapWith(
      common::Sprintf("kindrel did not answer on port %d within %v: %v", port, limit,
                      lastErr ? lastErr->Message() : std::string("no answer")),
      lastErr.value_or(ErrNotReady)));
}

common::Status ServiceCommands::waitDown(int port, common::Duration limit) {
  auto [deadline, cancel] = common::WithTimeout(ctx_, limit);
  for (;;) {
    auto s = fetchStatus(deadline, port, env_.timing.requestLimit);
    // Must come before the test of s: at the deadline or on Ctrl+C the request fails for that
    // reason, and would pass for a service that is down.
    if (deadline.Done()) break;
    if (!s) {
      cancel();
      return common::Ok();
    }
    if (!common::Sleep(deadline, env_.timing.poll)) break;
  }
  cancel();
  return common::Fail(common::Sprintf("kindrel still answers on port %d after %v", port, limit));
}

// Tells the failure on the error stream and returns code 1 in an ExitCode, so a caller can return
// the result directly. The verb completes "Failed to".
common::Status ServiceCommands::fail(std::string_view verb, const common::Error& err) {
  ui::Screen s(themes_.err);
  if (common::Is(err, svcctl::ErrAccessDenied)) {
    std::string run = command_;
    for (const auto& a : args_) run += " " + a;
    console(s.Failure("Not enough privileges to " + std::string(verb) + " the service"));
    console(s.HintLine("Run: " + ui::AdminCommand(run)));
  } else if (common::Is(err, svcctl::ErrNotInstalled)) {
    console(s.Failure("Service " + env_.build.serviceName + " is not installed"));
    console(s.HintLine(ui::InstallHint(common::As<svcctl::NoManager>(err) != nullptr)));
  } else if (common::Is(err, svcctl::ErrNoServiceName)) {
    console(s.Failure("This debug build does not know the service name"));
    console(s.HintLine("Use a release build (make release) to manage the service."));
  } else {
    console(s.Failure("Failed to " + std::string(verb) + ": " + ui::Clean(err.Message())));
  }
  return common::Fail(exitCodeError(1));
}

// start is both the line between an old instance and the new one and the beginning of the time
// shown after "Started in".
common::Status ServiceCommands::waitAndReport(Clock::time_point start, std::string_view verb,
                                              std::string_view done) {
  ui::Screen s(themes_.err);
  auto ready = waitReady(resolvePort(), start, env_.timing.readyLimit, env_.timing.grace);
  if (!ready) {
    if (common::Is(ready.error(), svcctl::ErrStoppedAfterStart)) {
      (void)fail(verb, ready.error());
    } else {
      console(s.Failure("The service started, but " + ui::Clean(ready.error().Message())));
    }
    printScreen(collect());
    return common::Fail(exitCodeError(1));
  }
  console(s.Success(common::Sprintf("%s in %s", done, elapsed(Clock::now() - start))));
  printScreen(collect());
  return common::Ok();
}

// The caller gives start, so that UpdateConfig can count the stop in the time shown.
common::Status ServiceCommands::startAndWait(Clock::time_point start) {
  if (auto st = manager_.Start(ctx_); !st) return fail("start", st.error());
  return waitAndReport(start, "start", "Started");
}

common::Result<svcctl::Stopped> ServiceCommands::stopAndWait() {
  auto stopped = manager_.Stop(ctx_);
  if (!stopped) return stopped;
  // Also after a manager that had nothing to stop: a kindrel it does not run may answer.
  if (auto st = waitDown(resolvePort(), env_.timing.downLimit); !st) {
    return common::Fail(st.error());
  }
  return stopped;
}

common::Status ServiceCommands::Start() {
  ui::Screen s(themes_.err);
  ui::Report r = collect();
  if (r.status) {
    console(s.Success("Already running"));
    printScreen(r);
    return common::Ok();
  }
  console(s.Step("Starting " + env_.build.serviceName + "…"));
  return startAndWait(Clock::now());
}

common::Status ServiceCommands::Stop() {
  ui::Screen s(themes_.err);
  auto start = Clock::now();
  console(s.Step("Stopping " + env_.build.serviceName + "…"));
  auto stopped = stopAndWait();
  if (!stopped) return fail("stop", stopped.error());
  if (*stopped == svcctl::Stopped::WasNotRunning) {
    console(s.Success(env_.build.serviceName + " was not running"));
  } else {
    console(s.Success("Stopped in " + elapsed(Clock::now() - start)));
  }
  return common::Ok();
}

common::Status ServiceCommands::Restart() {
  ui::Screen s(themes_.err);
  // Taken before the manager acts, so waitReady can reject an old instance that started more than
  // a second before it and still serves the port. A restart has no waitDown of its own, which
  // leaves that check to tell the two apart.
  auto start = Clock::now();
  console(s.Step("Restarting " + env_.build.serviceName + "…"));
  if (auto st = manager_.Restart(ctx_); !st) return fail("restart", st.error());
  return waitAndReport(start, "restart", "Restarted");
}

common::Status ServiceCommands::UpdateConfig(const std::string& path) {
  ui::Screen s(themes_.err);
  struct stat info {};
  // This check and the one for a directory come before the stop, so a wrong path does not
  // interrupt the service.
  if (::stat(path.c_str(), &info) != 0) {
    return fail("update the config", common::SystemError("stat " + path, errno));
  }
  if (S_ISDIR(info.st_mode))
    return fail("update the config", common::Error(path + " is a directory"));
  auto start = Clock::now();
  console(s.Step("Stopping " + env_.build.serviceName + "…"));
  // A failed stop ends the command here, with the config untouched and no start tried.
  if (auto st = stopAndWait(); !st) return fail("stop", st.error());
  console(s.Step("Replacing the config…"));
  if (auto st = config::UpdateConfig(path, env_.build.installDir); !st) {
    (void)fail("update the config", st.error());
    // The service was stopped for the replacement, so it is started again with the config it has.
    // The result of that start is ignored, since the command has failed either way.
    console(s.Step("Starting " + env_.build.serviceName + " again…"));
    (void)startAndWait(Clock::now());
    return common::Fail(exitCodeError(1));
  }
  console(s.Step("Starting " + env_.build.serviceName + "…"));
  return startAndWait(start);
}

}  // namespace kindrel::cmd
