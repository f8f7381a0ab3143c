// The USB extractor's chunk parser, as the receiver's byte stream could drive it. Input: a flags
// byte (bit 0 16-bit samples, bit 1 blanker and notches on), a 16-bit little-endian offset at
// which the rest is cut into two reads, then the bytes. Every emitted block must hold 200 to
// 10240 finite samples, within full scale while the filters are off, and fewer than 200 samples
// may stay behind; nothing may read or write out of bounds.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "common/fuzz/entry.hpp"
#include "vesk/internal/device/extractors/fake_gain.hpp"
#include "vesk/internal/device/extractors/ftdi.hpp"

namespace {

class NoPreamp final : public vesk::device::extractors::AutoPreamp {
 public:
  void SetAdcValue(uint16_t) override {}
};

// Only the blanker and the notches: the pass-band filters cost a design each and the extractor
// never uses them.
class BlankerAndNotches final : public vesk::dsp::filters::FilterParts {
 public:
  explicit BlankerAndNotches(bool on) : blanker_(48000, 80, 300, on) {
    notches_.SetEnable(on);
    notches_.SetParam(0, on, 3000, 50);
  }
  common::Inbox& Commands(vesk::dsp::filters::Part) override { return inbox_; }
  vesk::dsp::filters::ChannelFilters& Channel(vesk::dsp::filters::Part) override {
    std::abort();  // the extractor runs no channel part
  }
  vesk::dsp::filters::NoiseBlanker& NoiseBlanker() override { return blanker_; }
  vesk::dsp::filters::NotchFilters& NotchFilters() override { return notches_; }
  void SetChannelRate(vesk::dsp::filters::Part, double) override {}

 private:
  vesk::dsp::filters::NoiseBlanker blanker_;
  vesk::dsp::filters::NotchFilters notches_;
  common::Inbox inbox_;
};

void check(vesk::device::extractors::BlockQueue& q, bool filtered) {
  while (auto block = q.TryRecv()) {
    if (block->size() < 200 || block->size() > 10240) std::abort();
    for (auto z : *block) {
      if (!std::isfinite(z.real()) || !std::isfinite(z.imag())) std::abort();
      // -32768 x 65536 / (32767 x 65536) is the largest magnitude of either width.
      if (!filtered && std::max(std::abs(z.real()), std::abs(z.imag())) > 1.0000306) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vesk::device::extractors;
  if (size < 3) return 0;
  const bool mode16 = data[0] & 1;
  const bool filtered = data[0] & 2;
  const size_t cut = data[1] | data[2] << 8;
  std::span<const uint8_t> chunk(data + 3, size - 3);

  auto filters = std::make_shared<BlankerAndNotches>(filtered);
  auto ftdi = NewFtdi(std::make_shared<testing::FakeGain>(), filters, std::make_shared<NoPreamp>());
  ftdi->SetSampleRate(mode16 ? 1536000 : 48000);
  BlockQueue audio(4), spectrum(4);
  const size_t first = std::min(cut, chunk.size());
  for (auto part : {chunk.first(first), chunk.subspan(first)}) {
    ftdi->Extract(&audio, &spectrum, {}, part);
    if (ftdi->Collected() >= 200) std::abort();
    check(audio, filtered);
    check(spectrum, filtered);
  }
  return 0;
}
