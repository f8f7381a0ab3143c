// Loopback round trip of one command through the session sender with the secure channel on:
// the request is wrapped, written, opened and answered by the simulated radio inside an
// envelope, unwrapped, matched and returned. Reports the median and the 99th percentile.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "common/format.hpp"
#include "tools/radiosim/session_radio.hpp"
#include "vesk/internal/device/communication/session_sender.hpp"

namespace {

using namespace vesk::device::communication;

void BM_SecureRoundTrip(benchmark::State& state) {
  tools::radiosim::SecureConfig secure;
  for (size_t i = 0; i < 32; ++i) secure.key[i] = static_cast<uint8_t>(i * 5 + 1);
  const std::string d = "bench-derive", c = "bench-confirm-lab";
  std::copy(d.begin(), d.end(), secure.deriveLabel.begin());
  std::copy(c.begin(), c.end(), secure.confirmLabel.begin());
  tools::radiosim::SessionRadioConfig rc;
  const bool keyed = state.range(0) != 0;
  if (keyed) rc.secure = secure;
  tools::radiosim::SessionRadio radio(rc);
  if (!radio.Start()) {
    state.SkipWithError("radio did not start");
    return;
  }
  SessionConfig config;
  config.Product = 0xFF01;
  config.PingID = 30;
  config.OpenCloseID = 29;
  config.InfoID = 26;
  if (keyed) config.Key = secure.key;
  config.Labels = vesk::device::sec::Labels{secure.deriveLabel, secure.confirmLabel};
  auto udp = vesk::udpCommands::udpClient::UdpClient::NewUdpClient(
      0, common::Sprintf("127.0.0.1:%d", radio.Port()), true, 1 << 20, "127.0.0.1");
  auto sender = SessionSender::NewSessionSender(std::move(*udp), config);
  (void)sender->Connect();
  auto [ctx, cancel] = common::WithCancel(common::Context::Background());
  std::jthread process([&, ctx] { sender->Process(ctx); });
  if (!sender->OpenSession(ctx)) {
    state.SkipWithError("secure session did not open");
  } else {
    const Datagram request = tools::radiosim::EncodeFrame(
        tools::radiosim::Frame{0xFF01, 10, 1, 0, {1, 2, 3, 4, 5, 6, 7, 8}});
    std::vector<double> us;
    us.reserve(100000);
    for (auto _ : state) {
      const auto t0 = std::chrono::steady_clock::now();
      Reply r = sender->Exchange(request);
      us.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      if (!r.Err) {
        state.SkipWithError(r.Err.error().Message().c_str());
        break;
      }
    }
    if (!us.empty()) {
      std::sort(us.begin(), us.end());
      state.counters["median_us"] = us[us.size() / 2];
      state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    }
  }
  cancel();
  sender->Close();
  process.join();
  radio.Stop();
}
// Argument 1: the secure channel on; 0: the plain session for comparison.
BENCHMARK(BM_SecureRoundTrip)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
