// Loopback round trips, side by side in one run: a bare UDP echo (one socket each way, a
// thread that sends every datagram back), and one command through the session sender, plain
// and with the secure channel on (the request wrapped, written, opened and answered by the
// simulated radio inside an envelope, unwrapped, matched and returned). Reports the median and
// the 99th percentile of the wall time, the CPU time of the whole process per exchange (the
// echo thread and the simulated radio included), and the median as a multiple of the bare
// echo's, measured just before in the same process.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include "bench/fail.hpp"
#include "common/format.hpp"
#include "tools/radiosim/session_radio.hpp"
#include "vesk/internal/device/communication/session_sender.hpp"

namespace {

using namespace vesk::device::communication;
using Clock = std::chrono::steady_clock;

// The size of the session's request below: header and an 8-byte payload.
constexpr size_t kEchoSize = 26;

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Wall times of exchanges and the process CPU they took.
class Timing {
 public:
  Timing() {
    us_.reserve(200000);
    cpu0_ = CpuSeconds();
  }
  template <typename F>
  bool Time(F&& exchange) {
    const auto t0 = Clock::now();
    const bool ok = exchange();
    us_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    return ok;
  }
  double MedianUs() {
    if (us_.empty()) return 0;
    std::sort(us_.begin(), us_.end());
    return us_[us_.size() / 2];
  }
  void Report(benchmark::State& state, double echoMedianUs) {
    const double cpu = CpuSeconds() - cpu0_;
    if (us_.empty()) return;
    const double median = MedianUs();
    state.counters["median_us"] = median;
    state.counters["p99_us"] = us_[std::min(us_.size() - 1, us_.size() * 99 / 100)];
    state.counters["cpu_us_per_exchange"] = cpu / static_cast<double>(us_.size()) * 1e6;
    if (echoMedianUs > 0) state.counters["x_echo"] = median / echoMedianUs;
  }

 private:
  std::vector<double> us_;
  double cpu0_ = 0;
};

// A UDP socket on 127.0.0.1 that sends every datagram back, on its own thread; an empty
// datagram ends it.
class Echo {
 public:
  Echo() {
    server_ = bound();
    client_ = bound();
    sockaddr_in to = address(server_);
    ok_ = server_ >= 0 && client_ >= 0 &&
          ::connect(client_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    if (ok_) thread_ = std::jthread([this] { serve(); });
  }
  ~Echo() {
    if (ok_) (void)::send(client_, nullptr, 0, 0);
    if (thread_.joinable()) thread_.join();
    if (server_ >= 0) ::close(server_);
    if (client_ >= 0) ::close(client_);
  }
  bool Ok() const { return ok_; }
  bool Exchange() {
    std::array<uint8_t, kEchoSize> out{1, 2, 3};
    std::array<uint8_t, 2048> in{};
    if (::send(client_, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size()))
      return false;
    return ::recv(client_, in.data(), in.size(), 0) == static_cast<ssize_t>(out.size());
  }

 private:
  static int bound() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }
  static sockaddr_in address(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    if (fd >= 0) ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return a;
  }
  void serve() {
    std::array<uint8_t, 2048> buf{};
    for (;;) {
      sockaddr_in from{};
      socklen_t n = sizeof from;
      const ssize_t got =
          ::recvfrom(server_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
      if (got <= 0) return;
      (void)::sendto(server_, buf.data(), static_cast<size_t>(got), 0,
                     reinterpret_cast<sockaddr*>(&from), n);
    }
  }

  int server_ = -1;
  int client_ = -1;
  bool ok_ = false;
  std::jthread thread_;
};

// The median of a short bare-echo run, the yardstick of the session's round trips.
double EchoMedianUs() {
  Echo echo;
  if (!echo.Ok()) return 0;
  Timing t;
  for (int i = 0; i < 3000; ++i) {
    if (!t.Time([&] { return echo.Exchange(); })) return 0;
  }
  return t.MedianUs();
}

void BM_UdpEcho(benchmark::State& state) {
  Echo echo;
  if (!echo.Ok()) {
    bench::Fail(state, "echo socket");
    return;
  }
  Timing t;
  for (auto _ : state) {
    if (!t.Time([&] { return echo.Exchange(); })) {
      state.SkipWithError("echo lost");
      break;
    }
  }
  t.Report(state, 0);
}
BENCHMARK(BM_UdpEcho)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SessionRoundTrip(benchmark::State& state) {
  const double echoUs = EchoMedianUs();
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
    bench::Fail(state, "radio did not start");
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
  if (!sender->Connect()) {
    bench::Fail(state, "socket did not open");
    return;
  }
  auto [ctx, cancel] = common::WithCancel(common::Context::Background());
  std::jthread process([&, ctx] { sender->Process(ctx); });
  if (!sender->OpenSession(ctx)) {
    bench::Fail(state, "session did not open");
  } else {
    const Datagram request = tools::radiosim::EncodeFrame(
        tools::radiosim::Frame{0xFF01, 10, 1, 0, {1, 2, 3, 4, 5, 6, 7, 8}});
    Timing t;
    for (auto _ : state) {
      Reply r;
      t.Time([&] {
        r = sender->Exchange(request);
        return !r.Err;
      });
      if (r.Err) {
        state.SkipWithError(r.Err->Message().c_str());
        break;
      }
    }
    t.Report(state, echoUs);
  }
  cancel();
  sender->Close();
  process.join();
  radio.Stop();
}
// Argument 1: the secure channel on; 0: the plain session.
BENCHMARK(BM_SessionRoundTrip)
    ->ArgName("secure")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
