// What a session waits for its transforms: in a process that has planned nothing yet, from
// building a receiver (the filters, the main and sub-receivers, the channel) at 192 kHz in USB
// and starting it to its first audio record ("start_ms"), and from a change that needs
// transform sizes never planned in the process (the receiver stopped, set to 768 kHz and NFM,
// started: a new spectrum size and new decimation sizes) to the first audio record after it
// ("change_ms"). No mode change at one rate needs a size the start has not planned. The radio's
// datagrams
// are fed as fast as the receiver takes them, so the times are vesk's own work. Run it alone
// (--benchmark_filter=BM_SessionStart) for a process without plans; BENCH_FFT_WISDOM names a
// wisdom file imported first, as the machine's wisdom would be.

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "tools/radiosim/frames.hpp"
#include "tools/radiosim/stream_role.hpp"
#include "vesk/internal/device/extractors/udp.hpp"
#include "vesk/internal/device/streams/bench_support.hpp"
#include "vesk/internal/device/streams/receive/ddc.hpp"
#include "vesk/internal/dsp/modem/modems.hpp"

namespace {

using namespace vesk::device;
using Bytes = std::vector<uint8_t>;
using Ms = std::chrono::duration<double, std::milli>;

class nullListener final : public streams::receive::channelListener {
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

void BM_SessionStart(benchmark::State& state) {
  streams::bench::PinTo("BENCH_CPU");
  if (const char* wisdom = std::getenv("BENCH_FFT_WISDOM"); wisdom && *wisdom) {
    if (!fftw_import_wisdom_from_filename(wisdom)) {
      state.SkipWithError("BENCH_FFT_WISDOM cannot be read");
      return;
    }
  }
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
  double startMs = 0, changeMs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto filters = std::make_shared<vesk::dsp::filters::DefaultFilters>(lowest);
    auto [main, sub] = streams::receive::NewChainGains();
    std::shared_ptr<streams::receive::ChainGain> gain = std::move(main);
    auto extractor = extractors::NewUdp(filters, gain);
    auto rx = streams::receive::NewRx(filters, gain, nullptr, extractor, lowest, clock);
    auto ddc =
        streams::receive::NewDDC(std::make_shared<nullListener>(), {}, 0, extractor, rx,
                                 streams::receive::NewSubRx(filters, std::move(sub), lowest));
    rx->SetSampleRate(rate);
    rx->Modem()->SetModulation(vesk::dsp::modem::kUsb);
    common::Context ctx;
    ddc->Start(ctx);
    const bool started = firstRecord(*rx, *ddc, atRate, rate);
    const auto t1 = std::chrono::steady_clock::now();
    ddc->Stop();
    while (rx->AudioChannel().TryRecv()) {
    }
    rx->SetSampleRate(changed);
    rx->Modem()->SetModulation(vesk::dsp::modem::kNfm);
    ddc->Start(ctx);
    const bool restarted = firstRecord(*rx, *ddc, atChanged, changed);
    const auto t2 = std::chrono::steady_clock::now();
    ddc->Stop();
    if (!started || !restarted) {
      state.SkipWithError("no audio record");
      return;
    }
    startMs = Ms(t1 - t0).count();
    changeMs = Ms(t2 - t1).count();
  }
  state.counters["start_ms"] = startMs;
  state.counters["change_ms"] = changeMs;
}
BENCHMARK(BM_SessionStart)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
