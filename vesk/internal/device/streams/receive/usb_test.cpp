// The USB receiver's channel against the simulated FTDI library: blocks pushed into the device
// are read by the channel's own listener loop, extracted, demodulated and encoded.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/ftdi/fake/fake_device.hpp"
#include "vesk/internal/device/communication/data_listener_ftdi.hpp"
#include "vesk/internal/device/extractors/ftdi.hpp"
#include "vesk/internal/device/streams/receive/ddc.hpp"
#include "vesk/internal/device/streams/receive/test_support.hpp"
#include "vesk/internal/dsp/testsignals/signals.hpp"

namespace vesk::device::streams::receive {
namespace {

using namespace std::chrono_literals;
using dsp::audioformat::Codec;
using testing::AudioSink;
using testing::Next;
namespace ts = dsp::testsignals;

// The USB receiver's channel as its driver builds it, at its first rate.
struct UsbRig {
  explicit UsbRig(double rate) {
    device = fake.Lib().Add("QZR02A1");
    auto [d, ok] = libftd::Open(0);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(d->SetTimeouts(20, 200));  // a stopping read loop ends within 20 ms
    listener = std::make_shared<communication::DataListenerFtdi>(d);
    filters = std::make_shared<dsp::filters::DefaultFilters>(48000);
    auto [main, sub] = NewChainGains();
    std::shared_ptr<ChainGain> gain = std::move(main);
    extractor = extractors::NewFtdi(gain, filters, nullptr);
    rx = NewRx(filters, gain, nullptr, extractor, 48000);
    ddc = NewDDC(ChannelListenerOf(listener), udpCommands::StreamHeader{}, 0, extractor, rx,
                 NewSubRx(filters, std::move(sub), 48000), WithListenerLoop());
    rx->SetSampleRate(rate);
    rx->Modem().SetModulation(4);
    filters->SetLow(100, 0, 48000);
    filters->SetHigh(3000, 0, 48000);
    gain->SetEnabled(false);
    gain->SetMaxGain(0);
    rx->SetHeterodyne(10000);
    dsp::audioformat::Format f;
    f.Codec = Codec::Pcm;
    f.Channels = 1;
    rx->SetAudioFormat(f);
  }
  ~UsbRig() { ddc.reset(); }

  common::ftdi::fake::ScopedFake fake;
  std::shared_ptr<common::ftdi::fake::FakeDevice> device;
  std::shared_ptr<communication::DataListenerFtdi> listener;
  std::shared_ptr<dsp::filters::DefaultFilters> filters;
  std::shared_ptr<extractors::Ftdi> extractor;
  std::shared_ptr<Rx> rx;
  std::shared_ptr<DDC> ddc;
  common::Context ctx;
};

// A 1 kHz upper-sideband tone 10 kHz up the channel, in 8192-byte reads of 16 whole blocks.
tools::radiosim::Bytes Chunks(double rate, bool sixteen, double seconds) {
  const size_t pairs = sixteen ? 126 : 84;
  const size_t perRead = 16 * pairs;
  const auto n = static_cast<size_t>(seconds * rate) / perRead * perRead;
  return testing::UsbBlocks(ts::ComplexTone(n, rate, 11000, 0.4), sixteen);
}

void ExpectUsbTone(AudioSink& sink) {
  std::vector<double> x(sink.samples.begin() + sink.Rate() / 4, sink.samples.end());
  const auto fit = ts::MeasureTone(x, sink.Rate(), 300, 3500);
  EXPECT_NEAR(fit.freqHz, 1000, 1);
  EXPECT_NEAR(20 * std::log10(fit.amp / 0.4), 0, 1);
}

TEST(UsbReceiver, SameToneAt24And16BitRates) {
  for (auto [rate, sixteen] : {std::pair{48000.0, false}, std::pair{1536000.0, true}}) {
    SCOPED_TRACE(rate);
    UsbRig r(rate);
    EXPECT_EQ(r.extractor->Mode16Bit(), sixteen);
    // Pushed before the loop starts: the stream is there for every read, as from a radio.
    r.device->Push(Chunks(rate, sixteen, 0.7));
    r.ddc->Start(r.ctx);
    AudioSink sink;
    while (sink.Seconds() < 0.6) {
      auto a = Next(r.rx->AudioChannel());
      ASSERT_TRUE(a);
      sink.Add(*a);
    }
    ExpectUsbTone(sink);
    r.ddc->Stop();
  }
}

// After repeated restarts one read loop serves the device and one subscription the channel:
// every sample pushed comes out once, as one continuous tone.
TEST(UsbReceiver, RestartsHearEachBlockOnce) {
  UsbRig r(48000);
  for (int i = 0; i < 5; ++i) {
    r.ddc->Start(r.ctx);
    r.ddc->Stop();
  }
  const auto bytes = Chunks(48000, false, 0.7);
  const size_t samples = bytes.size() / 512 * 84;
  r.device->Push(bytes);
  r.ddc->Start(r.ctx);
  AudioSink sink;
  while (sink.samples.size() + 480 <= samples) {
    auto a = Next(r.rx->AudioChannel());
    ASSERT_TRUE(a);
    sink.Add(*a);
  }
  ASSERT_TRUE(r.device->AwaitAllRead());
  r.ddc->Stop();
  while (auto a = r.rx->AudioChannel().TryRecv()) sink.Add(*a);
  EXPECT_EQ(sink.samples.size(), samples / 480 * 480);
  ExpectUsbTone(sink);
}

}  // namespace
}  // namespace vesk::device::streams::receive
