// The receive path's capacity: the simulated radio sends 1180-byte stream datagrams on loopback
// at a paced rate from its own core (BENCH_PEER_CPU), and the UDP client, the stream listener
// and one subscriber's reader run on the benchmark's core (BENCH_CPU); the listener answers
// each datagram. One iteration offers a rate for BENCH_STREAM_SECONDS (10 s) of real time,
// once the path is up. The answers are left unread in the radio's socket: on loopback the
// receiving side of each answer runs on the sending core, and a full socket's drop is the
// nearest to a network interface taking the answer away, which costs the sender nothing more.
// Counters: lost, the datagrams sent that the subscriber never got (socket buffer, ring,
// queues), counted after the stream has drained rather than timed; lost_in_queue, those of them
// that the reader's full queue refused; cpu_us_per_datagram, the CPU time of everything but
// the sending thread per datagram received; and sent_per_s, the rate the sender reached, which
// falls short of the offered one when its core cannot keep the pace. The capacity is the highest
// rate reached whose runs lose nothing.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "bench/fail.hpp"
#include "common/writer.hpp"
#include "tools/radiosim/radio.hpp"
#include "vesk/internal/device/communication/data_listener.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace {

using namespace vesk::device::communication;
using vesk::udpCommands::udpClient::UdpClient;

// Stream header (10 bytes) and payload.
constexpr size_t kPayload = 1170;
// The socket's receive buffer: 4 MiB (the kernel books 8 MiB, as far as net.core.rmem_max lets
// it), some 25 ms of the fastest stream, so that the core being taken away from the receive loop
// for a few milliseconds, as a shared machine does, loses nothing.
constexpr int kReadBuffer = 4 << 20;

// Counts the listener's lines for a datagram a full subscriber queue refused, so that the loss
// splits into what the reader's queue dropped and what never reached the listener (socket).
class DropCounter final : public common::Writer {
 public:
  common::Result<size_t> Write(std::string_view bytes) override {
    if (bytes.find("dropped udp packet from subscriber") != std::string_view::npos) ++dropped;
    return bytes.size();
  }
  std::atomic<size_t> dropped{0};
};

double cpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double envSeconds(const char* name, double fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atof(v) : fallback;
}

// Moves the calling thread to the core named by the variable, if any.
void pinTo(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(std::atoi(v), &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

void BM_StreamReceivePath(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const double seconds = envSeconds("BENCH_STREAM_SECONDS", 10);
  const size_t count = static_cast<size_t>(rate * seconds);
  pinTo("BENCH_CPU");  // the listener's threads start from this one and stay there
  tools::radiosim::RadioConfig config;
  config.recordStream = false;
  tools::radiosim::Radio radio(config);
  if (!radio.Start()) {
    bench::Fail(state, "radio");
    return;
  }
  DropCounter drops;
  vesk::logs::Std().SetOutput(&drops);
  auto udp = UdpClient::NewUdpClient(0, "127.0.0.1:" + std::to_string(radio.StreamPort()), true,
                                     kReadBuffer, "127.0.0.1");
  DataListener listener(std::move(*udp));
  listener.Bind();
  auto queue = std::make_shared<Queue>(1024);
  listener.Receive(vesk::udpCommands::NewStreamKey(0x10), queue);
  auto [ctx, cancel] = common::WithCancel(common::Context::Background());
  std::jthread task([&listener, c = ctx] { listener.Process(c); });
  std::atomic<size_t> received{0};
  std::jthread consumer([&queue, &received, c = ctx] {
    while (queue->Recv(c)) received.fetch_add(1, std::memory_order_relaxed);
  });

  // A radio streams once the session has set it up, the listener long running by then: the
  // measured stream starts after one datagram has come through to the reader, not while the
  // listener's task is still starting.
  const int port = listener.Udp().LocalPort();
  radio.StreamPaced(port, 0x10, 0, 1, rate, kPayload);
  const auto upBy = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (received.load() == 0 && std::chrono::steady_clock::now() < upBy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const size_t primed = received.load();
  if (primed == 0) state.SkipWithError("the first datagram never came through");
  size_t sent = 0;
  double cpu = 0, sendSeconds = 0;
  for (auto _ : state) {
    const size_t start = received.load();
    const double cpu0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    double senderCpu = 0;
    std::thread sender([&] {
      pinTo("BENCH_PEER_CPU");
      const double s0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
      const auto t0 = std::chrono::steady_clock::now();
      radio.StreamPaced(port, 0x10, 0, count, rate, kPayload);
      sendSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      senderCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - s0;
    });
    sender.join();
    // Drained when the count stops moving for 200 ms: a loss is counted, never waited for.
    size_t last = received.load();
    auto quiet = std::chrono::steady_clock::now();
    while (received.load() - start < count &&
           std::chrono::steady_clock::now() - quiet < std::chrono::milliseconds(200)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (const size_t now = received.load(); now != last) {
        last = now;
        quiet = std::chrono::steady_clock::now();
      }
    }
    cpu += cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0 - senderCpu;
    sent += count;
  }
  const size_t got = received.load() - primed;
  state.counters["offered_per_s"] = rate;
  state.counters["sent_per_s"] = sendSeconds > 0 ? static_cast<double>(sent) / sendSeconds : 0;
  state.counters["lost"] = static_cast<double>(sent - got);
  state.counters["lost_in_queue"] = static_cast<double>(drops.dropped.load());
  state.counters["cpu_us_per_datagram"] = got ? cpu / static_cast<double>(got) * 1e6 : 0;
  cancel();
  task.join();
  consumer.join();
  listener.Close();
  vesk::logs::Std().SetOutput(nullptr);
}
// Three to five times the 3.072 MHz single-channel packet rate.
BENCHMARK(BM_StreamReceivePath)
    ->Arg(100000)
    ->Arg(150000)
    ->Arg(200000)
    ->Arg(250000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
