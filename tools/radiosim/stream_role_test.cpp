/*
 * Checks the simulated radio's sample coding and its network and USB streams by running them into
 * vesk's own listeners and extractors. The stream tests start a Radio, build a Vesk on its stream
 * port, and only then a StreamRole aimed at the listener's port; datagrams are read from
 * per-channel queues and the acknowledgements come back through the radio. Expected samples are
 * computed again from the same signal function, so a sample that is shifted, missing or on the
 * wrong channel shows up as a difference. The USB test does the same over a fake FTDI device.
 */
#include "tools/radiosim/stream_role.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/ftdi/fake/fake_device.hpp"
#include "tools/radiosim/radio.hpp"
#include "tools/radiosim/usb_source.hpp"
#include "vesk/internal/device/communication/data_listener.hpp"
#include "vesk/internal/device/communication/data_listener_ftdi.hpp"
#include "vesk/internal/device/extractors/test_support.hpp"
#include "vesk/internal/device/extractors/udp.hpp"
#include "vesk/internal/device/streams/acknowledger.hpp"
#include "vesk/internal/dsp/filters/filters.hpp"
#include "vesk/pkg/libftd/ftdi.hpp"
#include "vesk/pkg/logs/capture.hpp"
#include "vesk/pkg/udpCommands/cmd.hpp"
#include "vesk/pkg/udpCommands/udpClient/udp_client.hpp"

namespace tools::radiosim {
namespace {

using namespace std::chrono_literals;
namespace comm = vesk::device::communication;
namespace ex = vesk::device::extractors;
using Complex = std::complex<double>;

constexpr uint16_t kCmd = 0x0050;

TEST(StreamCoding, SamplesFromTheWireTables) {
  struct Case {
    double v;
    Bytes b24, b16;
  } cases[] = {
      {1.0, {0xFF, 0xFF, 0x7F}, {0xFF, 0x7F}},     {-1.0, {0x01, 0x00, 0x80}, {0x01, 0x80}},
      {0.5, {0x00, 0x00, 0x40}, {0x00, 0x40}},     {2.0, {0xFF, 0xFF, 0x7F}, {0xFF, 0x7F}},
      {-7.0, {0x01, 0x00, 0x80}, {0x01, 0x80}},    {NAN, {0, 0, 0}, {0, 0}},
      {1.0 / 8388607, {0x01, 0x00, 0x00}, {0, 0}},
  };
  // 2.0 and -7.0 are limited to full scale and NaN becomes 0. 0.5 lands on a half step, 4194303.5,
  // and rounds away from zero to 0x400000. One 24-bit step is about 0.004 of a 16-bit step, so it
  // vanishes there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    Bytes b24, b16;
    Put24(b24, c.v);
    Put16Sample(b16, c.v);
    EXPECT_EQ(b24, c.b24);
    EXPECT_EQ(b16, c.b16);
  }
  // 84 pairs of 6 bytes fill the 504 bytes after the 8-byte block header exactly. The status word
  // 0x8123 must appear low byte first, as 23 81.
  const std::vector<Complex> pairs(84, {1.0, -1.0});
  const Bytes block = EncodeUsbBlock(pairs, false, 0x8123);
  ASSERT_EQ(block.size(), 512u);
  EXPECT_EQ(
      Bytes(block.begin(), block.begin() + 14),
      (Bytes{0x55, 0x55, 0x55, 0x55, 0x01, 0x00, 0x23, 0x81, 0xFF, 0xFF, 0x7F, 0x01, 0x00, 0x80}));
  EXPECT_EQ(UsbPairs(768000), 84u);
  EXPECT_EQ(UsbPairs(1536000), 126u);
  const Bytes b16 = EncodeUsbBlock(std::vector<Complex>(126, {0.5, 0}), true, 0);
  ASSERT_EQ(b16.size(), 512u);
  // The last four bytes are the last pair (0.5, 0), which shows that 126 pairs of 4 bytes reach
  // the end of the block with no padding after them.
  EXPECT_EQ(Bytes(b16.end() - 4, b16.end()), (Bytes{0x00, 0x40, 0x00, 0x00}));
}

// A tone per channel: channel c at (c + 1) kHz.
std::complex<double> twoTones(uint8_t channel, uint64_t k) {
  // Nothing is kept between calls, so a test can ask for the expected value of any sample in any
  // order. The different tones make a mix-up of the channels visible in the samples.
  return ToneSignal(48000, 1000.0 * (channel + 1), 0.5)(channel, k);
}

// vesk's stream listener on loopback, subscribed per channel, acknowledging like a UDP radio.
struct Vesk {
  explicit Vesk(Radio& radio, int channels, double rate) {
    auto udp = vesk::udpCommands::udpClient::UdpClient::NewUdpClient(
        0, "127.0.0.1:" + std::to_string(radio.StreamPort()), true, 0, "127.0.0.1");
    EXPECT_TRUE(udp);
    listener = std::make_shared<comm::DataListener>(std::move(*udp));
    listener->Bind();
    for (int c = 0; c < channels; ++c) {
      // The tests may send a whole run before they take anything, so a queue has to hold all of a
      // channel's datagrams; 4096 is far above the 60 sent in the paced test.
      queues.push_back(std::make_shared<comm::Queue>(4096));
      listener->ReceiveChannel(vesk::udpCommands::NewStreamKey(kCmd), static_cast<uint8_t>(c),
                               queues.back());
    }
    auto [c, cancel] = ::common::WithCancel(::common::Context::Background());
    cancel_ = cancel;
    ack = vesk::device::streams::ListenReceivers(
        c, listener, rate, vesk::udpCommands::StreamHeader(radio.Product(), kCmd, 0, 0, 0, 0));
    ack->SetChannels(channels);
  }
  ~Vesk() {
    // The context is cancelled and the acknowledger released before the listener they work on is
    // closed.
    cancel_();
    ack.reset();
    listener->Close();
  }
  int Port() { return listener->Udp().LocalPort(); }
  // The next n datagrams of channel c.
  std::vector<comm::Datagram> Take(int c, size_t n) {
    std::vector<comm::Datagram> out;
    while (out.size() < n) {
      auto d = queues[static_cast<size_t>(c)]->RecvFor(10s);
      // Each datagram gets up to 10 s; on a timeout the result is shorter than n, so callers check
      // its size.
      if (!d) break;
      out.push_back(std::move(*d));
    }
    return out;
  }

  std::shared_ptr<comm::DataListener> listener;
  std::vector<comm::QueuePtr> queues;
  std::shared_ptr<vesk::device::streams::RxAcknowledger> ack;
  ::common::CancelFunc cancel_;
};

// The Udp extractor's block of a datagram (one extractor for all: its filter bank is costly).
ex::Block extract(const comm::Datagram& d) {
  // The filters are built for 48000 Hz, so this helper suits only streams at that rate.
  static const auto udp = ex::NewUdp(std::make_shared<vesk::dsp::filters::DefaultFilters>(48000),
                                     std::make_shared<ex::testing::FakeGain>());
  ex::BlockQueue audio(4);
  udp->Extract(&audio, nullptr, vesk::udpCommands::ParseStream(d).value(), d);
  auto b = audio.TryRecv();
  // An empty block means that the extractor put nothing out, which is how the fault test sees a
  // refused datagram.
  return b ? *b : ex::Block{};
}

TEST(StreamRole, PacedInterleavedChannelsReachTheListenerAndAreAcknowledged) {
  Radio radio;
  ASSERT_TRUE(radio.Start());
  Vesk v(radio, 2, 48000);
  StreamConfig cfg;
  cfg.cmd = kCmd;
  cfg.rateHz = 48000;
  cfg.channels = 2;
  cfg.generation = 3;
  // The role keeps a reference to the radio. Locals are destroyed in reverse order, so the role
  // goes first, then the listener side, then the radio.
  StreamRole role(radio, v.Port(), cfg, twoTones);
  const auto start = std::chrono::steady_clock::now();
  role.Send(60);
  // 120 datagrams at 2 x 240 per second: the last one is not due before 119 / 480 s.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 119 * 1000ms / 480);
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(c);
    const auto got = v.Take(c, 60);
    ASSERT_EQ(got.size(), 60u);
    for (size_t i = 0; i < got.size(); ++i) {
      const auto h = vesk::udpCommands::ParseStream(got[i]).value();
      ASSERT_EQ(got[i].size(), 1210u);
      // The counter runs over both channels, so datagram i of channel c is number 2 * i + c:
      // channel 1 sees 1, 3, 5 and so on.
      EXPECT_EQ(h.Count, 2 * i + static_cast<size_t>(c));
      EXPECT_EQ(h.Channel, c);
      // Generation 3 sits in the high nibble and the channel count 2 in the low one.
      EXPECT_EQ(h.Channels, 0x32);
      EXPECT_EQ(h.Length, 1200);
      const ex::Block b = extract(got[i]);
      ASSERT_EQ(b.size(), 200u);
      for (size_t k = 0; k < b.size(); k += 37) {
        ASSERT_LT(std::abs(b[k] - twoTones(static_cast<uint8_t>(c), i * 200 + k)), 1.0 / 8388607)
            << i << " " << k;
      }
    }
  }
  // d = 2^0 x 2 channels: one acknowledgement per pair of datagrams, on counters 2, 4, ...
  // 118, each carrying the counter halved.
  ASSERT_TRUE(radio.AwaitStreamReplies(59, 10s));
  const auto acks = role.Acks();
  ASSERT_EQ(acks.size(), 59u);
  for (size_t i = 0; i < acks.size(); ++i) {
    EXPECT_EQ(acks[i].size, 1210u);
    EXPECT_EQ(acks[i].cmd, kCmd);
    EXPECT_EQ(acks[i].count, i + 1);
  }
}

TEST(StreamRole, FaultsOnRequestUnpaced) {
  vesk::logs::Capture cap;
  Radio radio;
  ASSERT_TRUE(radio.Start());
  Vesk v(radio, 1, 48000);
  StreamConfig cfg;
  cfg.cmd = kCmd;
  cfg.channels = 1;
  cfg.paced = false;
  // The counter reaches 65535 at datagram 5, so datagram 6 has counter 0 and the swap of 6 and 7
  // falls right after the wrap.
  cfg.firstCount = 65530;
  cfg.faults.lose = {2};
  cfg.faults.duplicate = {4};
  cfg.faults.swap = {6};
  cfg.faults.payload = {{8, 1199}, {9, 1201}};
  StreamRole role(radio, v.Port(), cfg, twoTones);
  role.Send(12);
  // A lost datagram counts as made and a repeat does not count twice, so this is 12 whatever the
  // faults.
  EXPECT_EQ(role.Made(), 12u);
  const auto got = v.Take(0, 12);
  ASSERT_EQ(got.size(), 12u);
  std::vector<uint16_t> counts;
  std::vector<size_t> sizes;
  for (const auto& d : got) {
    counts.push_back(vesk::udpCommands::ParseStream(d).value().Count);
    sizes.push_back(d.size());
  }
  // Lost 2, repeated 4, 6 after 7, the counter wrapping after 65535.
  EXPECT_EQ(counts,
            (std::vector<uint16_t>{65530, 65531, 65533, 65534, 65534, 65535, 1, 0, 2, 3, 4, 5}));
  // The lost datagram 2 and the repeated datagram 4 cancel out in the arrival order, so places 8
  // and 9 hold datagrams 8 and 9 again: 10 header bytes plus 1199 and 1201.
  EXPECT_EQ(sizes[8], 1209u);
  EXPECT_EQ(sizes[9], 1211u);
  EXPECT_EQ(got[0], role.Datagram(0));
  // The extractor refuses the wrong sizes; the acknowledger logs the gap and the step back.
  EXPECT_TRUE(extract(got[8]).empty());
  EXPECT_TRUE(extract(got[9]).empty());
  EXPECT_EQ(cap.Count("Udp:Extract:invalid frame length 1199"), 1u);
  EXPECT_EQ(cap.Count("Udp:Extract:invalid frame length 1201"), 1u);
  // Every datagram that moves the group number is answered, the step back too; the repeat is
  // not.
  ASSERT_TRUE(radio.AwaitStreamReplies(11, 10s));
  EXPECT_EQ(role.Acks().size(), 11u);
  std::vector<std::string> deltas;
  for (const auto& m : cap.Messages("RxAcknowledger:decide"))
    deltas.push_back(m.substr(m.rfind(' ') + 1));
  // Steps of 1 and the repeat do not appear. 65530 is the first counter; the 2s are 65531 to
  // 65533, 65535 to 1 across the wrap, and 0 to 2. The step back from 1 to 0 is -1 printed as an
  // unsigned 64-bit number.
  EXPECT_EQ(deltas, (std::vector<std::string>{"65530", "2", "2", "18446744073709551615", "2"}));
}

TEST(StreamRole, RunsUntilStopped) {
  Radio radio;
  ASSERT_TRUE(radio.Start());
  Vesk v(radio, 1, 192000);
  StreamConfig cfg;
  cfg.cmd = kCmd;
  cfg.rateHz = 192000;
  StreamRole role(radio, v.Port(), cfg, ToneSignal(192000, 5000, 0.25));
  // No count means no end. At 192000 Hz one channel makes 960 datagrams per second, so the 50
  // awaited next take about 51 ms.
  role.Start();
  ASSERT_EQ(v.Take(0, 50).size(), 50u);
  role.Stop();
  // Stop has joined the sender, so this count is final and can be compared again later.
  const uint64_t made = role.Made();
  EXPECT_GE(made, 50u);
  // Nothing is made after Stop returns, and nothing arrives beyond what was made. A loaded
  // machine may drop datagrams on the listener's full socket, so fewer may come.
  v.Take(0, made - 50);
  EXPECT_EQ(role.Made(), made);
  // At most made datagrams have been taken by now, so one more in the queue would mean that more
  // arrived than were made.
  EXPECT_FALSE(v.queues[0]->TryRecv());
}

// vesk's USB receiver path: the FTDI stream listener over a simulated device and the extractor.
TEST(UsbSource, BlocksReachTheFtdiListenerAndExtractor) {
  struct Case {
    double rate;
    // The two cases cover both sample widths, 24-bit at 48000 Hz and 16-bit at exactly the rate
    // where it begins, and both paced and unpaced pushing.
    bool paced;
  } cases[] = {{48000, true}, {1536000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    common::ftdi::fake::ScopedFake fake;
    auto device = fake.Lib().Add("QZR02A1");
    auto [dev, ok] = vesk::libftd::Open(0);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(dev->SetTimeouts(10000, 200));
    comm::DataListenerFtdi listener(dev);
    auto queue = std::make_shared<comm::Queue>(4096);
    listener.ReceiveChannel(vesk::udpCommands::NewStreamKey(0), 0, queue);
    auto [ctx, cancel] = ::common::WithCancel(::common::Context::Background());
    std::thread task([&listener, c = ctx] { listener.Process(c); });

    // An offset of rate / 48 gives 48 samples per turn at either rate: 1 kHz at 48000 Hz and 32
    // kHz at 1536000 Hz.
    const SignalFn signal = ToneSignal(c.rate, c.rate / 48, 0.7);
    UsbSource source(device, UsbConfig{c.rate, 0x1234, c.paced}, signal);
    const auto start = std::chrono::steady_clock::now();
    // This asks for exactly four transfers, 4 * 84 * 16 = 5376 pairs at 48000 Hz, so nothing is
    // rounded up.
    source.Send(4 * UsbPairs(c.rate) * kUsbBlocksPerTransfer);
    if (c.paced) {
      // The fourth transfer is not due before 3 x 16 x 84 samples at 48 kHz.
      EXPECT_GE(std::chrono::steady_clock::now() - start, 3 * 16 * 84 * 1000ms / 48000);
    }
    auto gain = std::make_shared<ex::testing::FakeGain>();
    auto preamp = std::make_shared<ex::testing::FakePreamp>();
    auto ftdi =
        ex::NewFtdi(gain, std::make_shared<vesk::dsp::filters::DefaultFilters>(c.rate), preamp);
    ftdi->SetSampleRate(c.rate);
    ex::BlockQueue audio(16);
    std::vector<Complex> samples;
    for (int t = 0; t < 4; ++t) {
      auto chunk = queue->RecvFor(10s);
      ASSERT_TRUE(chunk);
      ASSERT_EQ(chunk->size(), 8192u);
      EXPECT_EQ(*chunk, source.Transfer(static_cast<uint64_t>(t)));
      ftdi->Extract(&audio, nullptr, {}, *chunk);
      auto b = audio.TryRecv();
      ASSERT_TRUE(b);
      samples.insert(samples.end(), b->begin(), b->end());
    }
    cancel();
    device->Unplug();
    // The join waits for Process to return, so the cancel and the unplug have to come before it.
    task.join();
    ASSERT_EQ(samples.size(), 4 * 16 * UsbPairs(c.rate));
    const double step = c.rate >= kUsb16BitFromHz ? 1.0 / 32767 : 1.0 / 8388607;
    // k runs on across blocks and transfers, so a pair lost or repeated at a join would shift what
    // follows. 29 shares no factor with 84 or 126, so the checks fall on changing places within
    // the blocks.
    for (size_t k = 0; k < samples.size(); k += 29) {
      ASSERT_LT(std::abs(samples[k] - signal(0, k)), step) << k;
    }
    // One status word is expected per transfer, although each of its 16 blocks carries a copy.
    EXPECT_EQ(preamp->Words(), (std::vector<uint16_t>(4, 0x1234)));
  }
}

}  // namespace
}  // namespace tools::radiosim
