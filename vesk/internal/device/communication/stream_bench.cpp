// Sustained stream datagrams through the UDP client and the stream listener on loopback: the
// simulated radio sends 1210-byte datagrams at a paced rate, one subscriber takes them, the
// listener answers each. Reports the rate received, datagrams lost anywhere on the way (socket
// buffer, queues), and the CPU time per datagram of everything but the sending thread.

#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <thread>

#include "tools/radiosim/radio.hpp"
#include "vesk/internal/device/communication/data_listener.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace {

using namespace vesk::device::communication;
using vesk::udpCommands::udpClient::UdpClient;

double CpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_StreamThroughListener(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const size_t count = static_cast<size_t>(state.range(1));
  tools::radiosim::RadioConfig config;
  config.recordStream = false;
  tools::radiosim::Radio radio(config);
  if (!radio.Start()) {
    state.SkipWithError("radio");
    return;
  }
  auto udp = UdpClient::NewUdpClient(0, "127.0.0.1:" + std::to_string(radio.StreamPort()), true,
                                     1 << 20, "127.0.0.1");
  DataListener listener(std::move(*udp));
  listener.Bind();
  auto queue = std::make_shared<Queue>(1024);
  listener.Receive(vesk::udpCommands::NewStreamKey(0x10), queue);
  auto [ctx, cancel] = common::WithCancel(common::Context::Background());
  std::jthread task([&listener, c = ctx] { listener.Process(c); });
  std::atomic<size_t> received{0};
  std::jthread consumer([&queue, &received, c = ctx] {
    while (queue->Recv(c)) received.fetch_add(1);
  });

  size_t sent = 0;
  double cpu = 0;
  double seconds = 0;
  for (auto _ : state) {
    const size_t start = received.load();
    const double cpu0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const auto t0 = std::chrono::steady_clock::now();
    double senderCpu = 0;
    {
      const double s0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
      radio.StreamPaced(listener.Udp().LocalPort(), 0x10, 0, count, rate);
      senderCpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - s0;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (received.load() - start < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0 - senderCpu;
    sent += count;
  }
  const size_t got = received.load();
  state.counters["datagrams_per_s"] = static_cast<double>(got) / seconds;
  state.counters["lost"] = static_cast<double>(sent - got);
  state.counters["cpu_us_per_datagram"] = cpu / static_cast<double>(got) * 1e6;
  cancel();
  task.join();
  consumer.join();
  listener.Close();
}
// Three times the 3.072 MHz single-channel packet rate, then a higher pace.
BENCHMARK(BM_StreamThroughListener)
    ->Args({50000, 25000})
    ->Args({100000, 50000})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
