// The UDP extractor per datagram (200 pairs, blanker and notches off, no queues), with the
// receive gain read per pair as a relaxed atomic load, as the chain's gain control keeps it,
// and, side by side, through a gain control that takes a lock on every read: what a locked read
// costs on the sample path.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "vesk/internal/device/extractors/fake_gain.hpp"
#include "vesk/internal/device/extractors/udp.hpp"
#include "vesk/internal/dsp/filters/filters.hpp"

namespace {

using vesk::dsp::GainControl;

// The receive gain as one atomic word, as the chain's gain control keeps it.
class RelaxedGain final : public vesk::device::extractors::testing::FakeGain {
 public:
  double RxGain() override { return gain_.load(std::memory_order_relaxed); }
  void SetRxGain(double factor) override { gain_.store(factor, std::memory_order_relaxed); }

 private:
  std::atomic<double> gain_{1};
};

// The receive gain under a lock.
class LockedGain final : public vesk::device::extractors::testing::FakeGain {
 public:
  double RxGain() override {
    std::lock_guard lock(mu_);
    return gain_;
  }
  void SetRxGain(double factor) override {
    std::lock_guard lock(mu_);
    gain_ = factor;
  }

 private:
  std::mutex mu_;  // guards: gain_
  double gain_ = 1;
};

template <typename Gain>
void BM_UdpExtract(benchmark::State& state) {
  auto filters = std::make_shared<vesk::dsp::filters::DefaultFilters>(48000);
  std::shared_ptr<GainControl> gain = std::make_shared<Gain>();
  gain->SetRxGain(0.75);
  auto udp = vesk::device::extractors::NewUdp(filters, gain);
  std::vector<uint8_t> datagram(10 + vesk::device::extractors::kUdpPayloadSize);
  for (size_t k = 10; k < datagram.size(); ++k) datagram[k] = static_cast<uint8_t>(k * 37);
  for (auto _ : state) {
    udp->Extract(nullptr, nullptr, {}, datagram);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UdpExtract<RelaxedGain>)->Name("BM_UdpExtract/gain_lock_free");
BENCHMARK(BM_UdpExtract<LockedGain>)->Name("BM_UdpExtract/gain_locked");

}  // namespace
