// One buffer through a receiver channel as its routing task takes it: the stream header, the
// channel's extractor (the network radios' or the USB receiver's, chosen by the first byte) and
// the distribution to a main receiver and a running sub-receiver. Input: a flags byte (bit 0 USB
// extractor, bit 1 16-bit USB samples, bit 2 sub-receiver running), then the buffer. Every block
// handed to a receiver must hold finite samples; nothing may read or write out of bounds.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "common/fuzz/entry.hpp"
#include "vesk/internal/device/extractors/ftdi.hpp"
#include "vesk/internal/device/extractors/udp.hpp"
#include "vesk/internal/device/streams/receive/ddc.hpp"

namespace {

using namespace vesk::device;

class nullListener final : public streams::receive::ChannelListener {
 public:
  void Process(const common::Context&) override {}
  void ReceiveChannel(vesk::udpCommands::CommandPtr, uint8_t, communication::QueuePtr) override {}
  void StopReceiving(vesk::udpCommands::CommandPtr, const communication::QueuePtr&) override {}
};

struct channel {
  explicit channel(bool usb) {
    auto filters = std::make_shared<vesk::dsp::filters::DefaultFilters>(48000);
    auto [main, sub] = streams::receive::NewChainGains();
    std::shared_ptr<streams::receive::ChainGain> gain = std::move(main);
    std::shared_ptr<extractors::Extractor> e;
    if (usb) {
      ftdi = extractors::NewFtdi(gain, filters, nullptr);
      e = ftdi;
    } else {
      e = extractors::NewUdp(filters, gain);
    }
    ddc = streams::receive::NewDDC(std::make_shared<nullListener>(), {}, 0, e,
                                   streams::receive::NewRx(filters, gain, nullptr, e, 48000),
                                   streams::receive::NewSubRx(filters, std::move(sub), 48000));
  }
  std::shared_ptr<extractors::Ftdi> ftdi;
  std::shared_ptr<streams::receive::DDC> ddc;
};

void check(streams::IqQueue& q) {
  while (auto block = q.TryRecv()) {
    for (auto z : *block) {
      if (!std::isfinite(z.real()) || !std::isfinite(z.imag())) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static channel udp(false), usb(true);
  static common::Context ctx;
  if (size < 1) return 0;
  const bool isUsb = data[0] & 1;
  channel& c = isUsb ? usb : udp;
  if (isUsb) c.ftdi->SetSampleRate(data[0] & 2 ? 1536000 : 48000);
  const bool sub = data[0] & 4;
  if (sub) c.ddc->Sub()->Start(ctx);
  c.ddc->Handle(communication::Datagram(data + 1, data + size));
  if (sub) c.ddc->Sub()->Stop();
  check(c.ddc->MainRx()->AudioInput());
  check(c.ddc->MainRx()->SpectrumInput());
  check(c.ddc->Sub()->AudioInput());
  return 0;
}
