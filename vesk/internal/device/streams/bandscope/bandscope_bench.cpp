// The bandscope at fps 1000: one frame per millisecond of the clock, each of 16 packets of 256
// 16-bit IQ pairs through the collector, the window and 4096-point transform, the average of the
// last 25 power spectra and the line of 1024 bins. The CPU time per iteration is one frame's.
// Target: under 100 us per frame.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "common/clock.hpp"
#include "tools/radiosim/bandscope_role.hpp"
#include "vesk/internal/device/streams/bandscope/bandscope.hpp"
#include "vesk/internal/device/streams/bench_support.hpp"

namespace {

using namespace vesk::device;
using Bytes = std::vector<uint8_t>;

class nullListener final : public streams::bandscope::BandscopeListener {
 public:
  void ReceiveWithCondition(communication::AnswerCondition, vesk::udpCommands::CommandPtr,
                            communication::QueuePtr) override {}
  void StopReceiving(vesk::udpCommands::CommandPtr, const communication::QueuePtr&) override {}
};

void BM_BandscopeFrame(benchmark::State& state) {
  streams::bench::PinTo("BENCH_CPU");
  common::ManualClock clock;
  auto b = streams::bandscope::NewBandscope(std::make_shared<nullListener>(),
                                            vesk::udpCommands::StreamHeader::ForCmd(0xFFFB),
                                            {80000000, false, false}, clock);
  b->SetFps(1000);
  b->SetWidth(1024);
  // Two series of a tone with some noise-like spread, so the transform works on varied data.
  std::vector<Bytes> packets;
  for (size_t n = 0; n < 2 * tools::radiosim::kBandscopeSeries; ++n) {
    Bytes payload;
    for (size_t k = n * 256; k < n * 256 + 256; ++k) {
      const double phase = 2 * std::numbers::pi * 0.123 * static_cast<double>(k);
      const double wobble = 0.01 * std::sin(0.7 * static_cast<double>(k * k % 4093));
      tools::radiosim::PutScope16(payload, 0.4 * std::cos(phase) + wobble);
      tools::radiosim::PutScope16(payload, 0.4 * std::sin(phase) - wobble);
    }
    packets.push_back(
        tools::radiosim::EncodeStream(0xFF12, 0xFFFB, static_cast<uint16_t>(n), 1, 0, payload));
  }
  size_t lines = 0, frames = 0;
  uint16_t count = 0;
  for (auto _ : state) {
    clock.Advance(std::chrono::milliseconds(1));
    for (size_t p = 0; p < tools::radiosim::kBandscopeSeries; ++p, ++count) {
      Bytes& packet = packets[count % packets.size()];
      packet[6] = static_cast<uint8_t>(count);
      packet[7] = static_cast<uint8_t>(count >> 8);
      b->handle(packet);
    }
    ++frames;
    while (b->SpectrumChannel().TryRecv()) ++lines;
  }
  state.SetItemsProcessed(static_cast<int64_t>(frames));
  state.counters["lines_per_frame"] = static_cast<double>(lines) / static_cast<double>(frames);
}

BENCHMARK(BM_BandscopeFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
