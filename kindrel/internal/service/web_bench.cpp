#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <vector>

#include "kindrel/internal/httpclient/client.hpp"
#include "kindrel/internal/service/testing.hpp"
#include "kindrel/internal/service/web.hpp"

namespace kindrel::service {
namespace {

// What the status client pays per call: one request on a fresh connection, 64 devices in the
// answer. Real time per request.
void BM_StatusWith64Devices(benchmark::State& state) {
  std::vector<models::LockableDevice> devices;
  for (int i = 0; i < 64; ++i) {
    devices.push_back({"QZR05-" + std::to_string(10000 + i), "192.168.1." + std::to_string(i),
                       "50001", i % 3 == 0, i % 5 == 0, i % 7 == 0});
  }
  testing::Doubles d;
  d.registry.Set(std::move(devices));
  testing::RunningWeb s(d);
  httpclient::Options o;
  o.proxyFromEnvironment = false;
  httpclient::Client client(o);
  const std::string url = "http://127.0.0.1:" + std::to_string(s.Port()) + "/api/status";
  for (auto _ : state) {
    auto r = client.Do(common::Context(), {"GET", url, {}, ""});
    if (!r || r->status != 200) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_StatusWith64Devices)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One published event until every one of 32 open streams, from 32 addresses, has received it.
// Real time per event.
void BM_EventTo32Streams(benchmark::State& state) {
  testing::Doubles d;
  testing::RunningWeb s(d);
  std::vector<std::unique_ptr<testing::RawClient>> streams;
  for (int i = 0; i < 32; ++i) {
    auto c = std::make_unique<testing::RawClient>(
        "127.0.0.1", s.Port(), testing::RawOptions{"127.0.1." + std::to_string(i + 1)});
    (void)c->Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    (void)c->ReadUntil("\r\n\r\n");
    streams.push_back(std::move(c));
  }
  while (d.events.Subscribers() < streams.size()) std::this_thread::yield();
  size_t sent = 0;
  for (auto _ : state) {
    d.events.NotifyBanned("QZR05-1");
    ++sent;
    for (auto& c : streams) {
      if (!c->ReadUntilCount("data: ", sent)) state.SkipWithError("event not delivered");
    }
  }
  state.SetItemsProcessed(int64_t(sent));
}
BENCHMARK(BM_EventTo32Streams)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(500);

// What the owner on 127.0.0.2 waits for /api/version on a fresh connection while 127.0.0.1 holds
// 200 half headers and 200 event streams open (as many of each as it is let in). Real time per
// request; the target is well under 1 s.
void BM_VersionWhileAnotherAddressHoldsConnections(benchmark::State& state) {
  testing::Doubles d;
  WebConfig config;
  config.headerTimeout = std::chrono::hours(1);  // the half headers stay for the whole run
  testing::RunningWeb s(d, 0, std::move(config));
  std::vector<std::unique_ptr<testing::RawClient>> held;
  for (int i = 0; i < 200; ++i) {
    held.push_back(std::make_unique<testing::RawClient>("127.0.0.1", s.Port()));
    (void)held.back()->Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    (void)held.back()->ReadUntil("\r\n\r\n");
  }
  for (int i = 0; i < 200; ++i) {
    held.push_back(std::make_unique<testing::RawClient>("127.0.0.1", s.Port()));
    (void)held.back()->Send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  for (auto _ : state) {
    testing::RawClient owner("127.0.0.1", s.Port(), testing::RawOptions{"127.0.0.2"});
    (void)owner.Send("GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    if (!owner.ReadToEnd() || !owner.Received().starts_with("HTTP/1.1 200")) {
      state.SkipWithError("the owner was not served");
    }
  }
}
BENCHMARK(BM_VersionWhileAnotherAddressHoldsConnections)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kindrel::service
