// What the owner's page and the cloud see of a service that holds 20,000 bans while four clients
// lock and unlock their radios as fast as it answers them: the release kindrel with the fake
// cloud and four simulated radios that discovery finds on the loopback network.
// - BM_DeviceListWhileLocksToggle: real time of one GET /api/devices (all 20,004 devices), one
//   every 50 ms, with its 95th percentile and its longest as counters; the device reports that
//   the cloud received per second meanwhile (one is due each second, target: 1) and the locks and
//   unlocks the clients had answered per second. Target: the list under 200 ms.
// - BM_TasksWithThreeVesk: kindrel's tasks (/proc/<pid>/task) beside the same load at rest,
//   then with three vesk running, started by the cloud's "start-connection" on three more radios
//   (a stand-in vesk that holds its session until the benchmark lets it go), and once they have
//   ended: tasks_idle, tasks_3_vesk, tasks_after. Target: tasks_3_vesk no more than tasks_idle.
// - BM_SlowReadersOfTheLongestList: kindrel's memory while 48 readers, each from an address of
//   its own, take nothing of its longest answer (/api/status with as many bans as it keeps, of
//   the longest serials, each character but a few written as a six-byte escape: about 13 MB), on
//   a service of its own: rss_mb before them, rss_growth_mb the most it grew while they held
//   their answers, answer_mb. Target: a growth under 100 MB.
// Run as root (the network namespace). kindrel runs on BENCH_CPU, the cloud and the clients on
// BENCH_PEER_CPU, when they are set; BENCH_KINDREL names another build's kindrel to measure.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/fail.hpp"
#include "bench/pin.hpp"
#include "bench/process.hpp"
#include "common/base64.hpp"
#include "common/format.hpp"
#include "kindrel/internal/httpclient/client.hpp"
#include "kindrel/internal/kindrel/cloud_side.hpp"
#include "kindrel/internal/scanner/registry.hpp"
#include "kindrel/internal/service/testing.hpp"
#include "kindrel/process_testing.hpp"
#include "tools/fakecloud/fake_cloud.hpp"
#include "tools/radiosim/discovery_role.hpp"

namespace kindrel::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kClients = 4;
constexpr int kSessions = 3;  // on the radios after the clients'
constexpr int kBans = 20000;
constexpr int kBanBurst = 4000;
constexpr auto kListEvery = 50ms;
constexpr int kSlowReaders = 48;

// What a service of the program holds: radios that discovery finds (none: only the cloud link)
// and the bans the cloud sends, the serials of each burst made of serial, with %d the burst and
// {i} the ban in it.
struct Holding {
  int radios;
  int bans;
  std::string serial;
};
// The lock race's: the clients' and the sessions' radios beside 20,000 bans.
const Holding kRaceHolding{kClients + kSessions, kBans, "QZR05%d-{i}"};
// The longest list: as many bans as the registry keeps, of serials of up to 63 bytes (the cloud
// may send 64).
const Holding kLongestHolding{0, int(scanner::kMaxBanned), std::string(57, '<') + "%d-{i}"};

// Checks done every 20 ms until it holds; false when limit passes first.
template <typename Done>
bool waitFor(Done&& done, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string serialOf(int radio) { return common::Sprintf("QZR06123400%03d", radio); }

// The service with its bans, its radios found, for the whole program.
class Service {
 public:
  // Empty when it runs as described; else why not.
  std::string Start(const Holding& holding) {
    if (!EnterLoopbackNamespace()) return "no network namespace of our own (run as root)";
    bench::PinTo("BENCH_PEER_CPU");
    const std::string key = "k-locks-bench";
    if (!cloud_.Start(key)) return "the fake cloud did not start";
    if (holding.radios > 0) {
      tools::radiosim::DiscoveryScript script;
      script.product = 0xFF32;  // the Brek family's requests only: one device per radio
      for (int i = 1; i <= holding.radios; ++i) {
        tools::radiosim::DiscoveryReply radio;
        radio.serial = uint32_t(i);
        radio.date = {0x12, 0x34};
        radio.port = 50002;
        script.replies.push_back(radio);
      }
      discovery_ = std::make_unique<tools::radiosim::DiscoveryResponder>(script);
      if (!discovery_->Start()) return "the discovery port is taken";
    }
    dir_ = TempDir("kindrel-locks-bench");
    fs::copy_file(bench::Program("BENCH_KINDREL", kKindrel), dir_ / "kindrel");
    // The stand-in vesk holds its session until the release pipe's writer has come and gone.
    ::mkfifo((dir_ / "release").c_str(), 0600);
    std::ofstream(dir_ / "vesk") << "#!/bin/sh\nexec cat '" << (dir_ / "release").string()
                                 << "' >/dev/null\n";
    fs::permissions(dir_ / "vesk", fs::perms::owner_all);
    nlohmann::json credentials = {
        {"url", cloud_.Url("/kindrel")}, {"apiKey", key}, {"kindrelId", "kid-locks-bench"}};
    std::ofstream(dir_ / "site.qkf") << common::Base64Encode(credentials.dump());
    std::ofstream(dir_ / "ca.pem") << tools::fakecloud::FakeCloud::CaPem();
    port_ = webPort_.First();
    ::setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
    ::setenv("VESK_KEY_FILE", (dir_ / "start.key").c_str(), 1);
    ::setenv("KINDREL_BROADCAST", tools::radiosim::kLoopbackBroadcast, 1);
    bench::PinTo("BENCH_CPU");
    pid_ = Spawn({(dir_ / "kindrel").string(), "work", "--logs", "--http", std::to_string(port_)},
                 dir_ / "out.txt", dir_ / "err.txt");
    bench::PinTo("BENCH_PEER_CPU");
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("VESK_KEY_FILE");
    ::unsetenv("KINDREL_BROADCAST");
    if (pid_ == 0) return "kindrel did not start";
    // The link comes one reconnect period after the start; discovery runs while it is up.
    const bool up = waitFor(
        [&] {
          if (holding.radios > 0) return Listed(false) == holding.radios;
          auto status = cloud_.Request({{"op", "status"}});
          return status && status->value("connected", false);
        },
        kindrel::kReconnectEvery + 30s);
    if (!up) return "the radios were not found: " + Slurp(dir_ / "out.txt").substr(0, 2000);
    // In bursts the service takes whole: it keeps at most 8192 bans waiting.
    for (int sent = 0; sent < holding.bans; sent += kBanBurst) {
      const int count = std::min(kBanBurst, holding.bans - sent);
      const std::string text = R"({"event":"device-blocked","data":{"serial":")" +
                               common::Sprintf(holding.serial, sent / kBanBurst) + "\"}}";
      if (!cloud_.Request({{"op", "burst"}, {"count", count}, {"text", text}})) {
        return "the cloud could not send its bans";
      }
      if (!waitFor([&] { return Listed(true) == sent + count; }, 120s)) {
        return common::Sprintf("%d of the bans were taken", Listed(true));
      }
    }
    return "";
  }
  ~Service() {
    if (pid_ > 0) Terminate(pid_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  common::Result<httpclient::Response> Api(const std::string& method, const std::string& body = "",
                                           const std::string& path = "/api/devices") {
    httpclient::Options options;
    options.timeout = 60s;
    options.proxyFromEnvironment = false;
    options.bodyLimit = 64 << 20;
    httpclient::Request request{
        method, "http://127.0.0.1:" + std::to_string(port_) + path, {}, body};
    if (!body.empty()) request.headers.push_back({"Content-Type", "application/json"});
    return httpclient::Client(options).Do(common::Context::Background(), request);
  }
  tools::fakecloud::FakeCloud& Cloud() { return cloud_; }
  int Port() const { return port_; }
  // kindrel's tasks that stay.
  int Tasks() const { return bench::FewestThreads(pid_); }
  // kindrel's resident memory.
  double RssMb() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024;  // kB
    }
    return 0;
  }
  // The devices the service marks busy.
  int Busy() { return Listed(true, "isBusy"); }
  // Ends the stand-in vesk that run: they read to the end of the release pipe.
  void ReleaseSessions() {
    int fd = ::open((dir_ / "release").c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }

 private:
  // The devices of the list whose flag is as given; by default the banned ones, or the others.
  int Listed(bool value, const char* flag = "isBanned") {
    auto r = Api("GET");
    if (!r || r->status != 200) return -1;
    auto list = nlohmann::json::parse(r->body, nullptr, false);
    if (!list.is_array()) return -1;
    return int(
        std::ranges::count_if(list, [&](const auto& d) { return d.value(flag, false) == value; }));
  }

  tools::fakecloud::FakeCloud cloud_;
  std::unique_ptr<tools::radiosim::DiscoveryResponder> discovery_;
  fs::path dir_;
  common::testing::ReservedPorts webPort_;
  int port_ = 0;
  pid_t pid_ = 0;
};

// The service of the program holding that, started once.
Service& startedService(const Holding& holding, std::string& failure) {
  struct started {
    Service service;
    std::string failure;
  };
  static std::map<const Holding*, std::unique_ptr<started>> services;
  std::unique_ptr<started>& s = services[&holding];
  if (!s) {
    s = std::make_unique<started>();
    s->failure = s->service.Start(holding);
  }
  failure = s->failure;
  return s->service;
}

void BM_DeviceListWhileLocksToggle(benchmark::State& state) {
  std::string failure;
  Service& service = startedService(kRaceHolding, failure);
  if (!failure.empty()) return bench::Fail(state, failure);
  // The reports of the time before.
  while (service.Cloud().NextMessage(10ms)) {
  }
  std::atomic<bool> stop{false};
  std::atomic<int64_t> changes{0}, reports{0};
  std::vector<std::jthread> clients;
  for (int i = 1; i <= kClients; ++i) {
    clients.emplace_back([&, serial = serialOf(i)] {
      bool block = true;
      while (!stop) {
        auto r =
            service.Api("POST", common::Sprintf(R"({"serial":"%s","block":%t})", serial, block));
        // A refusal ("already blocked") after a lost answer turns the switch back as well.
        if (r) block = !block;
        if (r && r->status == 200) ++changes;
      }
    });
  }
  std::jthread counting([&] {
    while (!stop) {
      auto text = service.Cloud().NextMessage(200ms);
      if (text && text->find("\"device-list\"") != std::string::npos) ++reports;
    }
  });
  std::vector<double> tookMs;
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto r = service.Api("GET");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!r || r->status != 200) {
      state.SkipWithError("GET /api/devices failed");
      break;
    }
    state.SetIterationTime(took.count());
    tookMs.push_back(took.count() * 1e3);
    std::this_thread::sleep_until(start + kListEvery);
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - begin;
  stop = true;
  clients.clear();
  counting = {};
  if (tookMs.empty()) return;
  std::ranges::sort(tookMs);
  state.counters["p95_ms"] = tookMs[tookMs.size() * 95 / 100];
  state.counters["max_ms"] = tookMs.back();
  state.counters["reports_per_s"] = double(reports.load()) / elapsed.count();
  state.counters["locks_per_s"] = double(changes.load()) / elapsed.count();
}
BENCHMARK(BM_DeviceListWhileLocksToggle)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);

void BM_TasksWithThreeVesk(benchmark::State& state) {
  std::string failure;
  Service& service = startedService(kRaceHolding, failure);
  if (!failure.empty()) return bench::Fail(state, failure);
  int idle = 0, running = 0, after = 0;
  for (auto _ : state) {
    idle = service.Tasks();
    for (int i = kClients + 1; i <= kClients + kSessions; ++i) {
      if (!service.Cloud().Event(
              "start-connection",
              common::Sprintf(R"({"deviceId":"%s","url":"wss://relay.test/s/1"})", serialOf(i)))) {
        return state.SkipWithError("the cloud could not send its start");
      }
    }
    if (!waitFor([&] { return service.Busy() == kSessions; }, 60s)) {
      return state.SkipWithError("the stand-in vesk did not all start");
    }
    running = service.Tasks();
    service.ReleaseSessions();
    if (!waitFor([&] { return service.Busy() == 0; }, 60s)) {
      return state.SkipWithError("the stand-in vesk did not end");
    }
    after = service.Tasks();
  }
  state.counters["tasks_idle"] = idle;
  state.counters["tasks_3_vesk"] = running;
  state.counters["tasks_after"] = after;
}
BENCHMARK(BM_TasksWithThreeVesk)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SlowReadersOfTheLongestList(benchmark::State& state) {
  std::string failure;
  Service& service = startedService(kLongestHolding, failure);
  if (!failure.empty()) return bench::Fail(state, failure);
  const std::string get =
      "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  double before = 0, growth = 0, answerMb = 0;
  for (auto _ : state) {
    // Read whole once first, as the page would after the last ban.
    auto whole = service.Api("GET", "", "/api/status");
    if (!whole || whole->status != 200) return state.SkipWithError("GET /api/status failed");
    answerMb = double(whole->body.size()) / (1 << 20);
    before = service.RssMb();
    std::vector<std::unique_ptr<service::testing::RawClient>> readers;
    for (int i = 0; i < kSlowReaders; ++i) {
      // Each from an address of its own, which may hold few connections.
      readers.push_back(std::make_unique<service::testing::RawClient>(
          "127.0.0.1", service.Port(),
          service::testing::RawOptions{"127.0.2." + std::to_string(i + 1), 4096}));
      // Its task has the answer in hand once the header has come.
      if (!readers.back()->Send(get) || !readers.back()->ReadUntil("\r\n\r\n", 60s)) {
        return state.SkipWithError("a reader got no answer");
      }
    }
    double most = before;
    for (int i = 0; i < 50; ++i) {
      most = std::max(most, service.RssMb());
      std::this_thread::sleep_for(20ms);
    }
    growth = most - before;
  }
  state.counters["rss_mb"] = before;
  state.counters["rss_growth_mb"] = growth;
  state.counters["answer_mb"] = answerMb;
}
BENCHMARK(BM_SlowReadersOfTheLongestList)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace kindrel::testing
