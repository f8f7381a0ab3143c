// What a session waits for its transforms, each repetition in a new process that has planned
// nothing, as each session's vesk is: from building a receiver (the filters, the main and
// sub-receivers, the channel) at 192 kHz in USB and starting it to its first audio record
// ("start_ms"), and from a change that needs transform sizes never planned in the process (the
// receiver stopped, set to 768 kHz and NFM, started: a new spectrum size and new decimation
// sizes) to the first audio record after it ("change_ms"). No mode change at one rate needs a
// size the start has not planned. The radio's datagrams are fed as fast as the receiver takes
// them, so the times are vesk's own work. "wisdom:0" plans without a wisdom cache, as on a
// machine where it was never made; "wisdom:1" plans from the cache that VESK_FFT_WISDOM_DIR names
// (the install's is /opt/quelda-kindrel/fftw) and fails without it.
// The new process is this program run again on the one benchmark, which sees the descriptor to
// report on in its environment and measures in itself.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/fd.hpp"
#include "common/format.hpp"
#include "common/heap.hpp"
#include "tools/radiosim/frames.hpp"
#include "tools/radiosim/stream_role.hpp"
#include "vesk/internal/device/extractors/udp.hpp"
#include "vesk/internal/device/streams/bench_support.hpp"
#include "vesk/internal/device/streams/receive/ddc.hpp"
#include "vesk/internal/dsp/modem/modems.hpp"
#include "vesk/internal/fftplans/plans.hpp"
#include "vesk/internal/fftplans/wisdom_cache.hpp"

namespace {

using namespace vesk::device;
using Bytes = std::vector<uint8_t>;
using Ms = std::chrono::duration<double, std::milli>;

class nullListener final : public streams::receive::ChannelListener {
 public:
  void Process(const common::Context&) override {}
  void ReceiveChannel(vesk::udpCommands::CommandPtr, uint8_t, communication::QueuePtr) override {}
  void StopReceiving(vesk::udpCommands::CommandPtr, const communication::QueuePtr&) override {}
};

// A second of a tone as the radio's datagrams of 200 samples.
std::vector<Bytes> datagrams(double rate) {
  std::vector<std::complex<double>> s(static_cast<size_t>(rate));
  const double step = 2 * M_PI * 11000 / rate;
  for (size_t k = 0; k < s.size(); ++k) s[k] = std::polar(0.3, step * static_cast<double>(k));
  std::vector<Bytes> out;
  for (size_t at = 0; at < s.size(); at += 200) {
    auto payload = tools::radiosim::EncodeIq24(std::span(s).subspan(at, 200));
    out.push_back(tools::radiosim::EncodeStream(0xFF32, 0x0040, static_cast<uint16_t>(at / 200), 1,
                                                0, payload));
  }
  return out;
}

struct startTimes {
  double startMs = 0, changeMs = 0;
};

// The two times in this process; false when the receiver gave no audio record.
bool measureHere(startTimes& out) {
  const double rate = 192000, changed = 768000, lowest = 48000;
  const auto atRate = datagrams(rate), atChanged = datagrams(changed);
  common::ManualClock clock;
  // Feeds datagrams until the receiver gives an audio record; false when a second is not enough.
  const auto firstRecord = [&clock](streams::receive::Rx& rx, streams::receive::DDC& ddc,
                                    const std::vector<Bytes>& input, double rateHz) {
    const auto step = std::chrono::nanoseconds(static_cast<int64_t>(1e9 * 200 / rateHz));
    for (const auto& d : input) {
      if (rx.AudioChannel().TryRecv()) return true;
      while (rx.AudioInput().Len() > 64) std::this_thread::sleep_for(std::chrono::microseconds(10));
      clock.Advance(step);
      ddc.Handle(d);
    }
    return false;
  };
  const auto t0 = std::chrono::steady_clock::now();
  auto filters = std::make_shared<vesk::dsp::filters::DefaultFilters>(lowest);
  auto [main, sub] = streams::receive::NewChainGains();
  std::shared_ptr<streams::receive::ChainGain> gain = std::move(main);
  auto extractor = extractors::NewUdp(filters, gain);
  auto rx = streams::receive::NewRx(filters, gain, nullptr, extractor, lowest, clock);
  auto ddc = streams::receive::NewDDC(std::make_shared<nullListener>(), {}, 0, extractor, rx,
                                      streams::receive::NewSubRx(filters, std::move(sub), lowest));
  rx->SetSampleRate(rate);
  rx->Modem().SetModulation(vesk::dsp::modem::kUsb);
  common::Context ctx;
  ddc->Start(ctx);
  const bool started = firstRecord(*rx, *ddc, atRate, rate);
  const auto t1 = std::chrono::steady_clock::now();
  ddc->Stop();
  while (rx->AudioChannel().TryRecv()) {
  }
  rx->SetSampleRate(changed);
  rx->Modem().SetModulation(vesk::dsp::modem::kNfm);
  ddc->Start(ctx);
  const bool restarted = firstRecord(*rx, *ddc, atChanged, changed);
  const auto t2 = std::chrono::steady_clock::now();
  ddc->Stop();
  out = {Ms(t1 - t0).count(), Ms(t2 - t1).count()};
  return started && restarted;
}

constexpr const char* kReportFd = "SESSION_START_REPORT_FD";

// The child's side: measures and writes "<start_ms> <change_ms>", or "error <why>".
void reportHere(bool wisdom, int fd) {
  std::string line;
  startTimes t;
  const char* dir = std::getenv(std::string(vesk::fftplans::kWisdomDirEnv).c_str());
  const auto cached = [dir](std::string_view file) {
    auto text = vesk::fftplans::ReadWisdom(dir, file);
    return text && !text->empty();
  };
  if (wisdom && (dir == nullptr || !cached(vesk::fftplans::kDoubleWisdomFile) ||
                 !cached(vesk::fftplans::kFloatWisdomFile))) {
    line = "error no wisdom cache in VESK_FFT_WISDOM_DIR (scripts/fft-wisdom --dir)";
  } else {
    if (wisdom) vesk::fftplans::KeepWisdomIn(dir);
    line = measureHere(t) ? std::to_string(t.startMs) + " " + std::to_string(t.changeMs)
                          : "error no audio record";
  }
  (void)common::WriteAll(fd, line);
}

// Runs this program again on the one benchmark whose name begins with prefix and reads what it
// reports; empty when it could not be run.
std::string reportOfNewProcess(const std::string& prefix) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  constexpr int kChildFd = 3;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], kChildFd);
  std::string filter = "--benchmark_filter=^" + prefix;
  std::string self = "/proc/self/exe";
  std::vector<char*> argv{self.data(), filter.data(), nullptr};
  std::vector<std::string> env{common::Sprintf("%s=%d", kReportFd, kChildFd)};
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string report;
  if (spawned == 0) {
    char buf[256];
    if (const auto got = common::ReadFull(out[0], buf)) report.assign(buf, *got);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(out[0]);
  return report;
}

void BM_SessionStart(benchmark::State& state) {
  const bool wisdom = state.range(0) != 0;
  if (const char* fd = std::getenv(kReportFd); fd && *fd) {
    streams::bench::PinTo("BENCH_CPU");
    common::KeepFreedHeap();  // as vesk's main does
    for (auto _ : state) reportHere(wisdom, std::atoi(fd));
    return;
  }
  startTimes t;
  for (auto _ : state) {
    const std::string report =
        reportOfNewProcess("BM_SessionStart/wisdom:" + std::to_string(state.range(0)) + "/");
    if (report.rfind("error ", 0) == 0) {
      state.SkipWithError(report.substr(6).c_str());
      return;
    }
    if (std::sscanf(report.c_str(), "%lf %lf", &t.startMs, &t.changeMs) != 2) {
      state.SkipWithError("the new process reported nothing");
      return;
    }
  }
  state.counters["start_ms"] = t.startMs;
  state.counters["change_ms"] = t.changeMs;
}
BENCHMARK(BM_SessionStart)
    ->ArgName("wisdom")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
