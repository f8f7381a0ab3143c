// The real `kindrel work` under the limits a service manager sets (open descriptors, tasks) while
// a LAN host opens connections it never finishes and the cloud sends a burst of bans: the
// service stays up, answers its API as soon as the peers leave, keeps every ban and reports its
// devices on time, and ends cleanly on SIGTERM; a flood of bans past what it keeps never costs
// the owner's lock; floods of messages it refuses leave a few lines a site. Like every test of
// this program it runs in the
// network namespace of the test (service_commands_test.cpp).

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <iomanip>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>
#include <vector>

#include "common/base64.hpp"
#include "common/format.hpp"
#include "common/testing.hpp"
#include "kindrel/internal/client/cloud/commands/commands.hpp"
#include "kindrel/internal/httpclient/client.hpp"
#include "kindrel/internal/kindrel/cloud_side.hpp"
#include "kindrel/internal/scanner/registry.hpp"
#include "kindrel/internal/service/testing.hpp"
#include "kindrel/internal/settings/settings.hpp"
#include "kindrel/process_testing.hpp"
#include "tools/fakecloud/fake_cloud.hpp"
#include "tools/radiosim/discovery_role.hpp"

namespace kindrel::testing {
namespace {

using namespace std::chrono_literals;
using service::testing::RawClient;
using Clients = std::vector<std::unique_ptr<RawClient>>;

// Lets this test hold more connections than the service may; false when the system will not.
bool RaiseOwnDescriptorLimit(rlim_t want) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  if (r.rlim_cur >= want) return true;
  if (r.rlim_max < want) return false;
  r.rlim_cur = want;
  return ::setrlimit(RLIMIT_NOFILE, &r) == 0;
}

// One GET /api/version on a connection of its own; its status line, empty when none came.
std::string AskVersion(int port, std::chrono::milliseconds limit = 2s) {
  RawClient c("127.0.0.1", port);
  if (!c.Connected() ||
      !c.Send("GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
    return {};
  }
  (void)c.ReadToEnd(limit);
  return c.Received().substr(0, c.Received().find("\r\n"));
}

Clients OpenClients(int port, int n, std::string_view send) {
  Clients clients;
  for (int i = 0; i < n; ++i) {
    clients.push_back(std::make_unique<RawClient>("127.0.0.1", port));
    EXPECT_TRUE(clients.back()->Connected()) << i;
    if (!send.empty()) {
      EXPECT_TRUE(clients.back()->Send(send)) << i;
    }
  }
  return clients;
}

// A kindrel installed in a folder of its own, started through the shell so that limits apply to
// it alone.
class LimitedService {
 public:
  explicit LimitedService(const std::string& name) : dir_(TempDir(name)) {
    fs::copy_file(kKindrel, dir_ / "kindrel");
  }
  ~LimitedService() {
    if (pid_ > 0) Terminate(pid_);
    fs::remove_all(dir_);
  }
  LimitedService(const LimitedService&) = delete;
  LimitedService& operator=(const LimitedService&) = delete;

  const fs::path& Dir() const { return dir_; }
  int Port() const { return port_; }
  // Credentials for the fake cloud, whose CA the service then trusts.
  void LinkTo(const tools::fakecloud::FakeCloud& cloud, const std::string& key) {
    nlohmann::json credentials = {
        {"url", cloud.Url("/kindrel")}, {"apiKey", key}, {"kindrelId", "kid-" + key}};
    std::ofstream(dir_ / "site.qkf") << common::Base64Encode(credentials.dump());
    std::ofstream(dir_ / "ca.pem") << tools::fakecloud::FakeCloud::CaPem();
  }
  // setup: shell commands run before the service replaces the shell.
  bool Start(const std::string& setup) {
    port_ = webPort_.First();
    ::setenv("VESK_KEY_FILE", (dir_ / "start.key").c_str(), 1);
    if (fs::exists(dir_ / "ca.pem")) ::setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
    pid_ = Spawn({"/bin/sh", "-c",
                  setup + " && exec " + (dir_ / "kindrel").string() + " work --logs --http " +
                      std::to_string(port_)},
                 dir_ / "out.txt", dir_ / "err.txt");
    ::unsetenv("VESK_KEY_FILE");
    ::unsetenv("SSL_CERT_FILE");
    return pid_ > 0 && common::testing::WaitUntil(
                           [&] { return AskVersion(port_).starts_with("HTTP/1.1 200"); });
  }
  bool Running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // SIGTERM; the wait status.
  int Stop() {
    int status = Terminate(pid_);
    pid_ = 0;
    return status;
  }
  std::string Out() const { return Slurp(dir_ / "out.txt"); }
  std::string Err() const { return Slurp(dir_ / "err.txt"); }

 private:
  fs::path dir_;
  common::testing::ReservedPorts webPort_;
  int port_ = 0;
  pid_t pid_ = 0;
};

size_t Lines(const std::string& text) { return std::ranges::count(text, '\n'); }

TEST(KindrelUnderLimits, HalfOpenConnectionsPastTheDescriptorLimitNeverLockTheServerUp) {
  if (!EnterLoopbackNamespace()) GTEST_SKIP() << "no network namespace of our own";
  ASSERT_TRUE(RaiseOwnDescriptorLimit(4096));
  struct Case {
    const char* name;
    int descriptors;  // the service's limit
    int peers;
    bool refused;  // a newcomer is answered 503 while the peers hold
    // How soon the API answers once the peers left; starved, the service first drains the
    // backlog of peers that it could not accept, one connection each.
    std::chrono::milliseconds answers;
  };
  // The first is a service manager's default; in the second the service runs out of descriptors
  // before it reaches its connection limit, so accept itself fails.
  const Case cases[] = {{"systemd's default limit", 1024, 1100, true, 1s},
                        {"starved", 60, 300, false, common::testing::kDeadline}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LimitedService kindrel("kindrel-fds");
    ASSERT_TRUE(kindrel.Start("ulimit -n " + std::to_string(c.descriptors))) << kindrel.Err();
    // Half a header each, then silence.
    Clients peers = OpenClients(kindrel.Port(), c.peers, "GET /api/version HTTP/1.1\r\nHo");
    // The server keeps accepting: a newcomer is refused at once instead of waiting for good.
    if (c.refused) {
      std::string meanwhile = AskVersion(kindrel.Port(), 5s);
      EXPECT_TRUE(meanwhile.starts_with("HTTP/1.1 503")) << meanwhile;
    }
    peers.clear();
    auto left = std::chrono::steady_clock::now();
    ASSERT_TRUE(common::testing::WaitUntil(
        [&] { return AskVersion(kindrel.Port()).starts_with("HTTP/1.1 200"); }));
    auto answeredAfter = std::chrono::steady_clock::now() - left;
    RecordProperty(
        "answered_after_ms_at_" + std::to_string(c.descriptors) + "_descriptors",
        std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(answeredAfter).count()));
    EXPECT_LT(answeredAfter, c.answers);
    EXPECT_TRUE(kindrel.Running());
    // Stopped once the peers left: in a process with no free descriptor UBSan takes every object
    // whose type it has not checked before for one with an "invalid vptr" (its runtime probes
    // the memory through a pipe), so a SIGTERM while they hold shows false reports.
    int status = kindrel.Stop();
    std::string out = kindrel.Out(), err = kindrel.Err();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << err;
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
    // A refusal or a failed accept is logged once a second at most, not once per peer.
    EXPECT_LT(Lines(out), 60u) << out.substr(0, 4000);
  }
}

// The pids controller of this system's cgroups: a group of the test's own whose task limit the
// service is started in; removed when the test ends.
class TaskLimit {
 public:
  explicit TaskLimit(int tasks)
      : dir_(fs::path("/sys/fs/cgroup/pids") / ("kindrel-test-" + std::to_string(::getpid()))) {
    std::error_code ec;
    fs::create_directory(dir_, ec);
    made_ = !ec && fs::exists(dir_ / "pids.max");
    if (made_) made_ = bool(std::ofstream(dir_ / "pids.max") << tasks << std::flush);
  }
  ~TaskLimit() {
    std::error_code ec;
    if (made_) fs::remove(dir_, ec);
  }
  bool Made() const { return made_; }
  // The shell command that moves the shell (and so the service it becomes) into the group.
  std::string Enter() const { return "echo $$ > " + (dir_ / "cgroup.procs").string(); }
  std::string Read(const char* file) const { return Slurp(dir_ / file); }

 private:
  fs::path dir_;
  bool made_ = false;
};

size_t BannedInFile(const fs::path& settings) {
  auto json = nlohmann::json::parse(Slurp(settings), nullptr, false);
  if (!json.is_object() || !json["banned_devices"].is_array()) return 0;
  return json["banned_devices"].size();
}

TEST(KindrelUnderLimits, IdleConnectionsAndABanBurstUnderATaskLimit) {
  if (!EnterLoopbackNamespace()) GTEST_SKIP() << "no network namespace of our own";
  // RLIMIT_NPROC counts every task of the user and does not bind root: a cgroup does.
  TaskLimit limit(400);
  if (!limit.Made()) GTEST_SKIP() << "no pids cgroup of our own";
  const std::string key = "k-limits";
  tools::fakecloud::FakeCloud cloud;
  ASSERT_TRUE(cloud.Start(key));
  LimitedService kindrel("kindrel-tasks");
  kindrel.LinkTo(cloud, key);
  ASSERT_TRUE(kindrel.Start(limit.Enter())) << kindrel.Err();
  // The link's first attempt comes one reconnect period after the start.
  auto first = cloud.NextMessage(kindrel::kReconnectEvery + common::testing::kDeadline);
  ASSERT_TRUE(first) << kindrel.Err();

  Clients idle = OpenClients(kindrel.Port(), 500, "");
  constexpr int kBans = 2000;
  ASSERT_TRUE(
      cloud.Request({{"op", "burst"},
                     {"count", kBans},
                     {"text", R"({"event":"device-blocked","data":{"serial":"QZR05{i}"}})"}}));
  // The device report goes on once a second through the burst; the longest gap between two.
  const auto burst = std::chrono::steady_clock::now();
  auto last = burst;
  std::chrono::steady_clock::duration banned{};
  std::chrono::steady_clock::duration longestGap{};
  int reports = 0;
  const fs::path settings = kindrel.Dir() / "settings.json";
  bool allBanned = common::testing::WaitUntil(
      [&] {
        while (auto text = cloud.NextMessage(10ms)) {
          if (text->find("\"device-list\"") == std::string::npos) continue;
          auto now = std::chrono::steady_clock::now();
          longestGap = std::max(longestGap, now - last);
          last = now;
          ++reports;
        }
        if (banned == std::chrono::steady_clock::duration{} &&
            BannedInFile(settings) == size_t{kBans}) {
          banned = std::chrono::steady_clock::now() - burst;
        }
        return banned != std::chrono::steady_clock::duration{} && reports >= 3;
      },
      30s);
  EXPECT_TRUE(allBanned) << BannedInFile(settings) << " bans in the file, " << reports
                         << " reports";
  RecordProperty(
      "longest_report_gap_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(longestGap).count()));
  RecordProperty("peak_tasks", limit.Read("pids.peak"));
  RecordProperty(
      "all_bans_in_file_after_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(banned).count()));
  RecordProperty("reports", std::to_string(reports));
  EXPECT_LT(longestGap, 3s);
  EXPECT_TRUE(kindrel.Running());
  idle.clear();
  EXPECT_TRUE(common::testing::WaitUntil(
      [&] { return AskVersion(kindrel.Port()).starts_with("HTTP/1.1 200"); }));
  int status = kindrel.Stop();
  std::string out = kindrel.Out(), err = kindrel.Err();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << err;
  EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
  EXPECT_EQ(out.find("Resource temporarily unavailable"), std::string::npos);
  EXPECT_EQ(out.find("dropped"), std::string::npos);
}

// The owner locks a radio through the API, then the cloud bans more devices than the service
// keeps: the file stays one the service reads back, and after a restart the lock is there with
// every ban that was kept.
TEST(KindrelUnderLimits, ABanFloodPastTheBoundKeepsTheOwnersLockAcrossARestart) {
  if (!EnterLoopbackNamespace()) GTEST_SKIP() << "no network namespace of our own";
  const std::string key = "k-flood";
  tools::fakecloud::FakeCloud cloud;
  ASSERT_TRUE(cloud.Start(key));
  tools::radiosim::DiscoveryReply radio;
  radio.serial = 42;
  radio.date = {0x12, 0x34};
  radio.port = 50002;
  tools::radiosim::DiscoveryScript script;
  script.replies = {radio};
  tools::radiosim::DiscoveryResponder discovery(script);
  ASSERT_TRUE(discovery.Start());
  const std::string serial = "QZR06123400042";
  LimitedService kindrel("kindrel-flood");
  kindrel.LinkTo(cloud, key);
  ::setenv("KINDREL_BROADCAST", tools::radiosim::kLoopbackBroadcast, 1);
  auto api = [&](const std::string& method, const std::string& body = "") {
    httpclient::Options options;
    options.timeout = 10s;
    options.proxyFromEnvironment = false;
    options.bodyLimit = 64 << 20;
    httpclient::Request request{
        method, "http://127.0.0.1:" + std::to_string(kindrel.Port()) + "/api/devices", {}, body};
    if (!body.empty()) request.headers.push_back({"Content-Type", "application/json"});
    return httpclient::Client(options).Do(common::Context::Background(), request);
  };
  ASSERT_TRUE(kindrel.Start("true")) << kindrel.Err();
  // Discovery runs while the link is up; its first attempt comes one reconnect period after
  // the start.
  ASSERT_TRUE(common::testing::WaitUntil(
      [&] {
        auto r = api("GET");
        return r && r->body.find(serial) != std::string::npos;
      },
      kindrel::kReconnectEvery + common::testing::kDeadline))
      << kindrel.Out();
  auto locked = api("POST", R"({"serial":")" + serial + R"(","block":true})");
  ASSERT_TRUE(locked && locked->status == 200)
      << (locked ? locked->body : locked.error().Message());

  // In bursts the service takes whole (it keeps at most kMaxWaitingBans waiting), past the bound.
  constexpr size_t kBurst = 5000;
  const fs::path settings = kindrel.Dir() / "settings.json";
  for (size_t sent = 0; sent <= scanner::kMaxBanned; sent += kBurst) {
    ASSERT_TRUE(cloud.Request(
        {{"op", "burst"},
         {"count", kBurst},
         {"text", common::Sprintf(R"({"event":"device-blocked","data":{"serial":"QZR05%d-{i}"}})",
                                  sent / kBurst)}}));
    const size_t kept = std::min(sent + kBurst, scanner::kMaxBanned);
    ASSERT_TRUE(common::testing::WaitUntil([&] { return BannedInFile(settings) == kept; }, 120s))
        << BannedInFile(settings) << " bans in the file, " << kept << " due";
  }
  EXPECT_TRUE(common::testing::WaitUntil(
      [&] { return kindrel.Out().find("the most kept") != std::string::npos; }));
  EXPECT_LE(fs::file_size(settings), settings::kMaxFileSize);
  int status = kindrel.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << kindrel.Err();
  const std::string out = kindrel.Out();
  size_t said = 0;
  for (size_t at = out.find("the most kept"); at != std::string::npos;
       at = out.find("the most kept", at + 1)) {
    ++said;
  }
  EXPECT_EQ(said, 1u);

  ASSERT_TRUE(kindrel.Start("true")) << kindrel.Err();
  ::unsetenv("KINDREL_BROADCAST");
  auto listed = api("GET");
  ASSERT_TRUE(listed && listed->status == 200);
  auto devices = nlohmann::json::parse(listed->body, nullptr, false);
  ASSERT_TRUE(devices.is_array());
  size_t banned = 0;
  bool lockKept = false;
  for (const auto& d : devices) {
    if (d.value("isBanned", false)) ++banned;
    if (d.value("serial", "") == serial && d.value("isBlocked", false)) lockKept = true;
  }
  EXPECT_TRUE(lockKept) << listed->body.substr(0, 400);
  EXPECT_EQ(banned, scanner::kMaxBanned);
}

}  // namespace
}  // namespace kindrel::testing

namespace kindrel::testing {
namespace {

// The most lines of the service's log "[WARN] 2026/12/18 06:10:01 message" within any 10 s (by
// the lines' seconds), by the key that keyOf gives a line; lines without one are not counted.
std::map<std::string, size_t> MostIn10s(
    const std::string& out, const std::function<std::string(std::string_view message)>& keyOf) {
  std::map<std::string, std::vector<int64_t>> seconds;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const size_t tag = line.find("] ");
    if (!line.starts_with('[') || tag == std::string::npos || line.size() < tag + 22) continue;
    const std::string key = keyOf(std::string_view(line).substr(tag + 22));
    if (key.empty()) continue;
    std::tm t{};
    std::istringstream(line.substr(tag + 2, 19)) >> std::get_time(&t, "%Y/%m/%d %H:%M:%S");
    seconds[key].push_back(static_cast<int64_t>(::timegm(&t)));
  }
  std::map<std::string, size_t> most;
  for (const auto& [key, at] : seconds) {
    for (size_t i = 0, j = 0; j < at.size(); ++j) {
      while (at[j] - at[i] >= 10) ++i;
      most[key] = std::max(most[key], j - i + 1);
    }
  }
  return most;
}

// 200,000 messages that the cloud link refuses, 50,000 of each kind, as fast as the cloud sends
// them (a quarter under the sanitizers): each place in the service's code that they reach logs at
// most 36 lines and one count of the rest in any 10 s, and the service goes on taking the cloud's
// orders.
TEST(KindrelUnderLimits, FloodsOfRefusedCloudMessagesLeaveAFewLinesASite) {
  if (!EnterLoopbackNamespace()) GTEST_SKIP() << "no network namespace of our own";
  struct Flood {
    const char* name;
    std::string text;  // "{i}" is the message's number
    std::string line;  // the one line of each message
  };
  const Flood floods[] = {
      {"a serial over the limit",
       R"({"event":"device-blocked","data":{"serial":")" +
           std::string(client::cloud::commands::kMaxSerialBytes + 1, 'Q') + R"("}})",
       "Client: command(device-blocked) refused(text too long"},
      {"not JSON", "not json {i}", "Client: unmarshalling command("},
      {"no data", R"({"event":"device-blocked"})", "Client: command(device-blocked) without data"},
      {"a device it does not have", R"({"event":"start-connection","data":{"deviceId":"QZR0{i}"}})",
       "could not find a device"},
  };
  // A quarter of them under the sanitizers, whose service takes them several times slower: each
  // flood still passes the budget of its sites many times over.
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kEach = 12'500;
#else
  constexpr int kEach = 50'000;
#endif
  const std::string key = "k-refused";
  tools::fakecloud::FakeCloud cloud;
  ASSERT_TRUE(cloud.Start(key));
  LimitedService kindrel("kindrel-refused");
  kindrel.LinkTo(cloud, key);
  ASSERT_TRUE(kindrel.Start("true")) << kindrel.Err();
  ASSERT_TRUE(cloud.NextMessage(kindrel::kReconnectEvery + common::testing::kDeadline))
      << kindrel.Err();
  const auto start = std::chrono::steady_clock::now();
  for (const Flood& f : floods) {
    ASSERT_TRUE(cloud.Request({{"op", "burst"}, {"count", kEach}, {"text", f.text}})) << f.name;
  }
  // The link hands the messages on in order: once a ban sent after them is kept, each was taken.
  ASSERT_TRUE(
      cloud.Request({{"op", "burst"},
                     {"count", 1},
                     {"text", R"({"event":"device-blocked","data":{"serial":"QZR0LAST"}})"}}));
  const fs::path settings = kindrel.Dir() / "settings.json";
  ASSERT_TRUE(common::testing::WaitUntil(
      [&] { return Slurp(settings).find("QZR0LAST") != std::string::npos; }, 300s));
  std::printf("the service took the %d messages in %lld ms\n", 4 * kEach,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count()));
  // A count comes once its site may write again, within 10 s.
  constexpr std::string_view kLeftOut = " more lines like this left out";
  auto counts = [&] {
    const std::string out = kindrel.Out();
    size_t n = 0;
    for (size_t at = out.find(kLeftOut); at != std::string::npos; at = out.find(kLeftOut, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_TRUE(common::testing::WaitUntil([&] { return counts() >= std::size(floods); }, 30s))
      << counts() << " counts";
  int status = kindrel.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << kindrel.Err();
  const std::string out = kindrel.Out();
  const auto lines = MostIn10s(out, [&](std::string_view message) {
    if (message.ends_with(kLeftOut)) return std::string();
    for (const Flood& f : floods) {
      if (message.find(f.line) != std::string_view::npos) return f.line;
    }
    return std::string();
  });
  for (const Flood& f : floods) {
    SCOPED_TRACE(f.name);
    ASSERT_TRUE(lines.contains(f.line)) << out.substr(0, 4000);
    EXPECT_LE(lines.at(f.line), 36u);
  }
  // Counts by their place: "client.cpp:62: 49964 more lines like this left out".
  for (const auto& [place, most] : MostIn10s(out, [&](std::string_view message) {
         return message.ends_with(kLeftOut) ? std::string(message.substr(0, message.find(": ")))
                                            : std::string();
       })) {
    EXPECT_LE(most, 1u) << place;
  }
  std::printf("%zu bytes of log for %d refused messages\n", out.size(), 4 * kEach);
  EXPECT_LT(out.size(), size_t{1} << 20);
}

}  // namespace
}  // namespace kindrel::testing
