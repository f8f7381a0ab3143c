// The whole receive path of one receiver: the radio's datagrams (or the USB receiver's 8192-byte
// chunks) through the channel's header decoding, extractor and routing into the main receiver,
// out as Opus records (USB mode, 48 kHz mono, 128 kbit/s) and spectrum lines of 1024 bins, 70 a
// second asked for, paced on the signal's own time. The process is pinned to one core and the
// CPU time of all its threads is counted against the signal's duration: "realtime" is how many
// times faster than real time one receiver runs, "core" its share of one core, "switches/s" the
// context switches of all its threads per second of signal (the hand-offs between its tasks),
// "lines/s" the spectrum lines it gave per second of signal, beside "lines_asked/s" and
// "lines_due/s", what the pacing gives: a line once 1000 / 70 = 14 ms (whole milliseconds) have
// passed since the last, and the channel hands the spectrum task the buffer that ends 14 ms or
// more after the last line's (with what it gathered before): at 3.072 MHz every 216th datagram,
// 14.06 ms, 71.1 lines/s; every 11th USB chunk, 14.4 ms, 69.3 lines/s. The feeder runs ahead
// of the spectrum task by a few batches at most, so the clock the task reads when it makes a line
// can be ahead of the buffer that made it due, and the next line is due that much later; a live
// stream's clock does not run ahead of its datagrams. It waits by yielding the core to the
// receiver's tasks, which share it: a sleep arms a timer whose interrupt and wake-up are charged
// to the process, and a faster receiver, whose queues reach their bound more often, would pay
// more of them (a tenth of the figure at 768 kS/s on a virtual machine).
// Timed on the plans a session settles on: the transforms plan up to measured plans (a patient
// child beside the timed loop would share its core), and each run waits for its sizes' plans, at
// most 60 s from its start ("plan_wait_s", all the waits of the process: the benchmark library
// runs it more than once, and the later runs find the plans settled); with VESK_FFT_WISDOM_DIR
// naming a wisdom cache the plans come from it, and what is planned here goes into it. Under
// callgrind (scripts/callgrind-receive) each second of signal is counted on its own: the counts are
// zeroed before it and dumped after it, named with its number of input samples.

#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/heap.hpp"
#include "tools/radiosim/frames.hpp"
#include "tools/radiosim/stream_role.hpp"
#include "tools/radiosim/usb_source.hpp"
#include "vesk/internal/device/extractors/ftdi.hpp"
#include "vesk/internal/device/extractors/udp.hpp"
#include "vesk/internal/device/streams/bench_support.hpp"
#include "vesk/internal/device/streams/receive/ddc.hpp"
#include "vesk/internal/fftplans/plans.hpp"
#include "vesk/internal/fftplans/wisdom_cache.hpp"

namespace {

using namespace vesk::device;
using Bytes = std::vector<uint8_t>;
using streams::bench::ProcessCpuSeconds;

class nullListener final : public streams::receive::ChannelListener {
 public:
  void Process(const common::Context&) override {}
  void ReceiveChannel(vesk::udpCommands::CommandPtr, uint8_t, communication::QueuePtr) override {}
  void StopReceiving(vesk::udpCommands::CommandPtr, const communication::QueuePtr&) override {}
};

std::vector<std::complex<double>> Tone(size_t n, double rate) {
  std::vector<std::complex<double>> s(n);
  const double step = 2 * M_PI * 11000 / rate;
  for (size_t k = 0; k < n; ++k) s[k] = std::polar(0.3, step * static_cast<double>(k));
  return s;
}

// One second of signal as the channel receives it, and the samples per buffer.
std::pair<std::vector<Bytes>, size_t> Buffers(double rate, bool usb) {
  std::vector<Bytes> out;
  if (usb) {
    const size_t pairs = tools::radiosim::UsbPairs(rate);
    const size_t perChunk = pairs * tools::radiosim::kUsbBlocksPerTransfer;
    const auto signal = Tone(static_cast<size_t>(rate) / perChunk * perChunk, rate);
    const bool sixteen = rate >= tools::radiosim::kUsb16BitFromHz;
    for (size_t at = 0; at < signal.size(); at += perChunk) {
      Bytes chunk;
      for (size_t b = 0; b < tools::radiosim::kUsbBlocksPerTransfer; ++b) {
        auto block = tools::radiosim::EncodeUsbBlock(
            std::span(signal).subspan(at + b * pairs, pairs), sixteen, 0);
        chunk.insert(chunk.end(), block.begin(), block.end());
      }
      out.push_back(std::move(chunk));
    }
    return {std::move(out), perChunk};
  }
  const auto signal = Tone(static_cast<size_t>(rate) / 200 * 200, rate);
  for (size_t at = 0; at < signal.size(); at += 200) {
    auto payload = tools::radiosim::EncodeIq24(std::span(signal).subspan(at, 200));
    out.push_back(tools::radiosim::EncodeStream(0xFF32, 0x0040, static_cast<uint16_t>(at / 200), 1,
                                                0, payload));
  }
  return {std::move(out), 200};
}

// Plans as a session does: from the wisdom cache VESK_FFT_WISDOM_DIR names, if any.
void planAsASession() {
  static const bool once = [] {
    vesk::fftplans::PlanUpTo(vesk::fftplans::Plan::Measured);
    if (const char* dir = std::getenv(std::string(vesk::fftplans::kWisdomDirEnv).c_str())) {
      vesk::fftplans::KeepWisdomIn(dir);
    }
    return true;
  }();
  (void)once;
}

// Seconds waited for the planner to be done with every size planned so far, at most kPlanWait.
double waitForPlans() {
  constexpr auto kPlanWait = std::chrono::seconds(60);
  const auto start = std::chrono::steady_clock::now();
  while (!vesk::fftplans::AllSettled() && std::chrono::steady_clock::now() - start < kPlanWait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ReceivePath(benchmark::State& state) {
  planAsASession();
  const double rate = static_cast<double>(state.range(0));
  const bool usb = state.range(1) != 0;
  streams::bench::PinTo("BENCH_CPU");  // the receiver's threads inherit it
  common::KeepFreedHeap();             // as vesk's main does

  common::ManualClock clock;
  const double lowest = 48000;
  auto filters = std::make_shared<vesk::dsp::filters::DefaultFilters>(lowest);
  auto [main, sub] = streams::receive::NewChainGains();
  std::shared_ptr<streams::receive::ChainGain> gain = std::move(main);
  std::shared_ptr<extractors::Extractor> extractor;
  if (usb) {
    extractor = extractors::NewFtdi(gain, filters, nullptr);
  } else {
    extractor = extractors::NewUdp(filters, gain);
  }
  auto rx = streams::receive::NewRx(filters, gain, nullptr, extractor, lowest, clock);
  auto ddc = streams::receive::NewDDC(std::make_shared<nullListener>(), {}, 0, extractor, rx,
                                      streams::receive::NewSubRx(filters, std::move(sub), lowest));
  rx->SetSampleRate(rate);
  rx->Modem().SetModulation(4);
  filters->SetLow(100, 0, lowest);
  filters->SetHigh(3000, 0, lowest);
  rx->SetHeterodyne(10000);
  constexpr uint32_t kLinesAsked = 70;  // per second of signal
  rx->SetSpectrumFps(kLinesAsked);
  rx->SetSpectrumWidth(1024);
  vesk::dsp::audioformat::Format opus;
  opus.Channels = 1;
  rx->SetAudioFormat(opus);
  rx->SetAudioBitRate(128000);
  common::Context ctx;
  ddc->Start(ctx);
  const auto [buffers, perBuffer] = Buffers(rate, usb);
  // The first buffers reach every transform the path runs.
  for (size_t i = 0; i < std::min<size_t>(buffers.size(), 64); ++i) ddc->Handle(buffers[i]);
  static double planWait = 0;  // seconds, over the process's runs
  planWait += waitForPlans();
  state.counters["plan_wait_s"] = planWait;

  const auto step = std::chrono::nanoseconds(static_cast<int64_t>(1e9 * perBuffer / rate));
  // The spectrum task may lag the clock by 2 ms of signal: lines stay paced at 70 per second of
  // signal while the tasks still take their blocks in runs, as from a live stream. The channel
  // hands it at least a millisecond of signal at a time, in whole buffers.
  const auto batch =
      static_cast<double>(perBuffer) *
      std::ceil(streams::receive::kSpectrumBatchSeconds * rate / static_cast<double>(perBuffer));
  const size_t ahead = std::max<size_t>(1, static_cast<size_t>(0.002 * rate / batch));
  double signalSeconds = 0, cpuSeconds = 0;
  size_t records = 0, lines = 0;
  double switches = 0;
  const std::string counted =
      "receive path: " + std::to_string(buffers.size() * perBuffer) + " input samples";
  for (auto _ : state) {
    CALLGRIND_ZERO_STATS;
    const double switches0 = streams::bench::ContextSwitches();
    const double cpu0 = ProcessCpuSeconds();
    for (const auto& b : buffers) {
      // Never far ahead of the receiver: its queues would overflow and lose blocks, and the
      // spectrum task would see the clock far ahead of the block it handles and pace out lines.
      while (rx->AudioInput().Len() > 256 || rx->SpectrumInput().Len() > ahead) {
        std::this_thread::yield();
      }
      clock.Advance(step);
      ddc->Handle(b);
    }
    while (rx->AudioInput().Len() > 0 || rx->SpectrumInput().Len() > 0) {
      std::this_thread::yield();
    }
    CALLGRIND_DUMP_STATS_AT(counted.c_str());
    cpuSeconds += ProcessCpuSeconds() - cpu0;
    switches += streams::bench::ContextSwitches() - switches0;
    signalSeconds += static_cast<double>(buffers.size() * perBuffer) / rate;
    while (rx->AudioChannel().TryRecv()) ++records;
    while (rx->SpectrumChannel().TryRecv()) ++lines;
    while (rx->JsonChannel().TryRecv()) {
    }
  }
  ddc->Stop();
  state.counters["realtime"] = signalSeconds / cpuSeconds;
  state.counters["switches/s"] = switches / signalSeconds;
  state.counters["core"] = cpuSeconds / signalSeconds;
  state.counters["records/s"] = static_cast<double>(records) / signalSeconds;
  state.counters["lines/s"] = static_cast<double>(lines) / signalSeconds;
  state.counters["lines_asked/s"] = kLinesAsked;
  const double bufferSeconds = static_cast<double>(perBuffer) / rate;
  const double interval = 0.001 * (1000 / kLinesAsked);
  state.counters["lines_due/s"] = 1 / (std::ceil(interval / bufferSeconds - 1e-9) * bufferSeconds);
}

BENCHMARK(BM_ReceivePath)
    ->ArgNames({"rate", "usb"})
    ->Args({192000, 0})
    ->Args({768000, 0})
    ->Args({3072000, 0})
    ->Args({3072000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2);

}  // namespace
