#include "vesk/internal/device/streams/receive/ddc.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vesk/internal/device/extractors/udp.hpp"
#include "vesk/internal/device/streams/receive/test_support.hpp"
#include "vesk/internal/device/streams/switcher.hpp"
#include "vesk/internal/dsp/testsignals/signals.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::device::streams::receive {
namespace {

using namespace std::chrono_literals;
using testing::AudioSink;
using testing::AwaitDrained;
using testing::FakeListener;
using testing::Next;
namespace ts = dsp::testsignals;

using testing::kHeader;

struct DdcRig {
  explicit DdcRig(int count = 1) {
    auto [chans, rx0] = UdpDDCs(listener, kHeader, count, 48000, nullptr);
    for (auto& c : chans) channels.push_back(std::static_pointer_cast<DDC>(c));
  }
  DDC& Ch(int i = 0) { return *channels[static_cast<size_t>(i)]; }
  // One datagram of 200 samples of a tone for channel ch.
  static communication::Datagram Datagram(uint8_t ch = 0, uint16_t count = 0) {
    auto tone = ts::ComplexTone(200, 48000, 1000, 0.25);
    return testing::Datagrams(tone, 0xFF32, 0x0040, ch, count)[0];
  }

  common::ManualClock clock;
  std::shared_ptr<FakeListener> listener = std::make_shared<FakeListener>();
  std::vector<std::shared_ptr<DDC>> channels;
  common::Context ctx;
};

TEST(DDC, StartAndStopTwice) {
  logs::Capture cap;
  DdcRig r;
  r.Ch().Stop();
  r.Ch().Start(r.ctx);
  r.Ch().Start(r.ctx);
  EXPECT_EQ(cap.Messages("already"),
            (std::vector<std::string>{"Receiver:Stop:channel 0 already stopped",
                                      "Receiver:Start:channel 0 already started"}));
  EXPECT_EQ(r.listener->Subscriptions(), 1);
  EXPECT_EQ(r.listener->KeyCommands(), std::vector<uint16_t>{0x0040});
  EXPECT_EQ(r.listener->Running(), 0);  // the network radios' loop runs elsewhere
  r.Ch().Stop();
  EXPECT_EQ(r.listener->Subscribed(), 0u);
  EXPECT_FALSE(r.Ch().MainRx()->Running());
}

TEST(DDC, BadBuffersAreLoggedAndDropped) {
  logs::Capture cap;
  DdcRig r;
  r.Ch().Handle(communication::Datagram(9, 0x40));
  EXPECT_EQ(cap.Count("Receiver:process:read header: "), 1u);
  auto wrong = DdcRig::Datagram();
  wrong.push_back(0);
  r.Ch().Handle(wrong);
  EXPECT_EQ(cap.Messages("invalid frame"),
            std::vector<std::string>{"Udp:Extract:invalid frame length 1201"});
  EXPECT_EQ(r.Ch().MainRx()->AudioInput().Len(), 0u);
  EXPECT_EQ(r.Ch().MainRx()->SpectrumInput().Len(), 0u);
}

TEST(DDC, RoutesEachBlockToTheMainReceiverAndACopyToARunningSubReceiver) {
  DdcRig r;
  auto& ch = r.Ch();
  ch.Handle(DdcRig::Datagram());
  EXPECT_EQ(ch.MainRx()->AudioInput().Len(), 1u);
  EXPECT_EQ(ch.MainRx()->SpectrumInput().Len(), 1u);
  EXPECT_EQ(ch.Sub()->AudioInput().Len(), 0u);

  // A running sub-receiver in pass-through gets copies: 5 blocks make 1000 samples of audio.
  ch.Sub()->Start(r.ctx);
  for (uint16_t n = 1; n <= 5; ++n) ch.Handle(DdcRig::Datagram(0, n));
  EXPECT_EQ(ch.MainRx()->AudioInput().Len(), 6u);
  EXPECT_EQ(ch.MainRx()->SpectrumInput().Len(), 6u);
  ASSERT_TRUE(Next(ch.Sub()->AudioChannel()));
  ch.Sub()->Stop();
}

// At 768 kHz a datagram is 260 us of signal: the audio task gets whole chunks (16 datagrams of
// 200 samples make one at 48 kHz); nothing is lost on the way to either task.
TEST(DDC, HighRatesHandBlocksOnInBatches) {
  DdcRig r;
  auto& ch = r.Ch();
  ch.MainRx()->SetSampleRate(768000);
  ch.Start(r.ctx);  // sizes the batches for the new rate
  ch.Stop();
  for (uint16_t n = 0; n < 20; ++n) ch.Handle(DdcRig::Datagram(0, n));
  ASSERT_EQ(ch.MainRx()->AudioInput().Len(), 1u);
  EXPECT_EQ(ch.MainRx()->AudioInput().TryRecv()->size(), 3200u);
  size_t spectrumSamples = 0;
  while (auto b = ch.MainRx()->SpectrumInput().TryRecv()) spectrumSamples += b->size();
  EXPECT_EQ(spectrumSamples, 4000u);
  for (uint16_t n = 20; n < 32; ++n) ch.Handle(DdcRig::Datagram(0, n));
  EXPECT_EQ(ch.MainRx()->AudioInput().Len(), 1u);  // the 4 left over and 12 more
}

// While no line is due the spectrum task is left alone (its batches gather up to 4 ms), yet a
// line still comes with the first datagram after its 14 ms: at 768 kHz every 54th, 71 a second
// (batches of a millisecond gave one every 56th, 68). The clock moves a datagram at a time, as a
// live stream's does, and waits for a line that is due, so the task reads the time of the
// datagram that made it due.
TEST(DDC, SpectrumLinesComeWithTheFirstDatagramAfterTheirInterval) {
  common::ManualClock clock;  // the lines' pace
  const double rate = 768000;
  auto filters = std::make_shared<dsp::filters::DefaultFilters>(rate);
  auto [mainGain, subGain] = NewChainGains();
  std::shared_ptr<ChainGain> gain = std::move(mainGain);
  auto extractor = extractors::NewUdp(filters, gain);
  auto ddc = NewDDC(std::make_shared<FakeListener>(), kHeader, 0, extractor,
                    NewRx(filters, gain, nullptr, extractor, rate, clock),
                    NewSubRx(filters, std::move(subGain), rate));
  Rx& rx = *ddc->MainRx();
  common::Context ctx;
  rx.Start(ctx);
  const auto datagram = DdcRig::Datagram();
  const auto step = std::chrono::nanoseconds(200 * 1000000000LL / 768000);
  common::TimePoint lastLine = clock.Now();  // the receiver's making: its first line is 14 ms on
  size_t lines = 0;
  for (int n = 0; n < 3840; ++n) {
    clock.Advance(step);
    ddc->Handle(datagram);
    if (clock.Now() - lastLine >= 14ms) {
      ASSERT_TRUE(Next(rx.SpectrumChannel())) << "datagram " << n;
      ++lines;
      lastLine = clock.Now();
    }
  }
  ASSERT_TRUE(AwaitDrained(rx.SpectrumInput()));
  rx.Stop();
  EXPECT_EQ(lines, 71u);
  EXPECT_EQ(rx.SpectrumChannel().Len(), 0u);  // no line out of its time
}

TEST(DDC, FullQueuesLoseBlocksWithALine) {
  logs::Capture cap;
  DdcRig r;
  auto& ch = r.Ch();
  for (size_t i = 0; i < kQueueSize; ++i) {
    ASSERT_TRUE(ch.MainRx()->AudioInput().TrySend(IqBlock(1)));
  }
  ch.Handle(DdcRig::Datagram());
  EXPECT_EQ(cap.Count("Receiver:distribute:rx audio is full"), 1u);
  EXPECT_EQ(cap.Count("Receiver:distribute:rx spectrum is full"), 0u);
  EXPECT_EQ(ch.MainRx()->SpectrumInput().Len(), 1u);
}

// Receivers that stop reading leave their queues full for every block: 10 s of 48 kHz blocks
// (2400) give 36 lines per queue, and the counts account for every block (the sub-receiver's
// ended task may still have taken some of its queue, so its blocks are not counted).
TEST(DDC, LaggingReadersLeaveAFewLinesNotOnePerBlock) {
  DdcRig r;
  logs::Capture cap{logs::Level::DEBUG, r.clock};
  auto& ch = r.Ch();
  // Running, with a task that ended at once: nothing reads its queue.
  auto [ended, cancel] = common::WithCancel(r.ctx);
  cancel();
  ch.Sub()->Start(ended);
  for (size_t i = 0; i < kQueueSize; ++i) {
    ASSERT_TRUE(ch.MainRx()->AudioInput().TrySend(IqBlock(1)));
    ASSERT_TRUE(ch.MainRx()->SpectrumInput().TrySend(IqBlock(1)));
    ASSERT_TRUE(ch.Sub()->AudioInput().TrySend(IqBlock(1)));
  }
  constexpr size_t kBlocks = 2400;  // of 200 samples
  for (size_t n = 0; n < kBlocks; ++n) {
    ch.Handle(DdcRig::Datagram(0, static_cast<uint16_t>(n)));
    r.clock.Advance(std::chrono::microseconds(200 * 1000000 / 48000));
  }
  r.clock.Advance(1s);
  struct Site {
    std::string line;
    bool counted;
  };
  for (const Site& site : {Site{"Receiver:distribute:rx audio is full", true},
                           Site{"Receiver:distribute:rx spectrum is full", true},
                           Site{"Receiver:distribute:sub rx audio is full", false}}) {
    SCOPED_TRACE(site.line);
    const auto lines = cap.AtSiteOf(site.line);
    EXPECT_EQ(lines.written, 36u);
    if (site.counted) {
      EXPECT_EQ(lines.written + lines.leftOut, kBlocks);
    }
  }
  ch.Sub()->Stop();
}

TEST(DDC, UdpChannelsAreNumberedWithTheirOwnFiltersAndGains) {
  DdcRig r(2);
  auto& a = r.Ch(0);
  auto& b = r.Ch(1);
  EXPECT_NE(&a.Control().Filters(), &b.Control().Filters());
  EXPECT_EQ(&a.Control().Filters(), &a.MainRx()->FilterControl());
  EXPECT_NE(&a.Control().Gain(0), &b.Control().Gain(0));
  EXPECT_NE(&a.Control().Gain(0), &a.Control().Gain(1));
  EXPECT_NE(&a.Control().Modem(0), &a.Control().Modem(1));

  // Each subscribes its own channel on the one listener; channel 1's datagrams reach only it.
  a.MainRx()->SetSpectrumFps(2000);
  b.MainRx()->SetSpectrumFps(2000);
  a.Start(r.ctx);
  b.Start(r.ctx);
  for (uint16_t n = 0; n < 3; ++n) EXPECT_EQ(r.listener->Deliver(1, DdcRig::Datagram(1, n)), 1);
  ASSERT_TRUE(Next(b.Rx()->AudioChannel()));  // its blocks were metered
  EXPECT_EQ(r.listener->Deliver(1, DdcRig::Datagram(1, 3)), 1);
  auto smeter = Next(b.Rx()->JsonChannel());
  ASSERT_TRUE(smeter);
  EXPECT_NE(std::string(smeter->begin(), smeter->end()).find(R"("receiver":1,"channel":0)"),
            std::string::npos);
  EXPECT_EQ(a.Rx()->SpectrumChannel().Len(), 0u);
  a.Stop();
  b.Stop();
}

TEST(DDC, ListenerLoopRunsOnlyWhileTheChannelRuns) {
  auto filters = std::make_shared<dsp::filters::DefaultFilters>(48000);
  auto [main, sub] = NewChainGains();
  std::shared_ptr<ChainGain> gain = std::move(main);
  auto extractor = extractors::NewUdp(filters, gain);
  auto listener = std::make_shared<FakeListener>();
  auto ddc = NewDDC(listener, udpCommands::StreamHeader{}, 0, extractor,
                    NewRx(filters, gain, nullptr, extractor, 48000),
                    NewSubRx(filters, std::move(sub), 48000), WithListenerLoop());
  common::Context ctx;
  for (int i = 0; i < 5; ++i) {
    ddc->Start(ctx);
    ASSERT_TRUE(listener->AwaitRunning(1));
    ddc->Stop();
    EXPECT_EQ(listener->Running(), 0);  // Stop joined the loop
  }
  EXPECT_EQ(listener->MaxRunning(), 1);
}

class keyingRecorder final : public TxSwitcher {
 public:
  void SetTxEnable(bool on) override {
    std::lock_guard lock(mu);
    calls.push_back(on);
  }
  std::vector<bool> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::mutex mu;  // guards: calls
  std::vector<bool> calls;
};

// The loudest 10 ms of each 10 ms window of a stream, as RMS.
std::vector<double> Envelope(const std::vector<double>& x) {
  std::vector<double> out;
  for (size_t at = 0; at + 480 <= x.size(); at += 480) {
    out.push_back(ts::Rms(std::span(x).subspan(at, 480)));
  }
  return out;
}

// Receiver 0's audio passes the switcher: it fades to silence around a switch to transmit and
// back after it; receiver 1's audio goes on untouched.
TEST(DDC, OnlyReceiverZeroIsSwitched) {
  keyingRecorder driver;
  auto switcher = std::make_shared<RxToTxSwitcher>(&driver, nullptr);
  auto listener = std::make_shared<FakeListener>();
  auto [chans, rx0] = UdpDDCs(listener, kHeader, 2, 48000, switcher);
  common::Context ctx;
  std::vector<std::shared_ptr<DDC>> ch;
  for (auto& c : chans) ch.push_back(std::static_pointer_cast<DDC>(c));
  dsp::audioformat::Format pcm;
  pcm.Codec = dsp::audioformat::Codec::Pcm;
  pcm.Channels = 1;
  for (auto& c : ch) {
    c->Control().Modem(0).SetModulation(4);
    c->Control().Filters().SetLow(100, 0, 48000);
    c->Control().Filters().SetHigh(3000, 0, 48000);
    c->Control().Gain(0).SetMaxGain(0);
    c->Rx()->SetAudioFormat(pcm);
    c->Start(ctx);
  }
  const auto tone = ts::ComplexTone(48000 * 3, 48000, 1000, 0.3);
  size_t sent = 0;
  auto send = [&](double seconds) {
    const auto until = sent + static_cast<size_t>(seconds * 48000);
    for (; sent + 200 <= until; sent += 200) {
      for (uint8_t c = 0; c < 2; ++c) {
        auto d =
            testing::Datagram(tone, sent, 0xFF32, 0x0040, c, static_cast<uint16_t>(sent / 200));
        ASSERT_EQ(listener->Deliver(c, d), 1);
      }
    }
  };
  AudioSink a0, a1;
  auto collect = [&](AudioSink& s, std::shared_ptr<DDC>& c, double seconds) {
    while (s.Seconds() + 1e-9 < seconds) {
      auto a = Next(c->Rx()->AudioChannel());
      ASSERT_TRUE(a);
      s.Add(*a);
    }
  };
  send(0.5);
  collect(a0, ch[0], 0.5);
  switcher->TX();
  send(1.0);
  auto keyed = Next(*switcher->DoneTx());
  ASSERT_TRUE(keyed);
  switcher->RX();
  send(1.0);
  collect(a0, ch[0], 2.5);
  collect(a1, ch[1], 2.5);
  ASSERT_TRUE(Next(*switcher->DoneRx()));
  EXPECT_EQ(driver.Calls(), (std::vector<bool>{true, false}));
  for (auto& c : ch) c->Stop();

  const auto e0 = Envelope(a0.samples), e1 = Envelope(a1.samples);
  const double full = 0.3 / std::sqrt(2);
  size_t silent = 0;
  for (double v : e0) silent += v < 1e-4;
  // 500 ms of silence each way (the transmit side's audio is not here), the fades around them.
  EXPECT_GE(silent, 95u);
  EXPECT_NEAR(e0.back(), full, 0.05 * full);
  EXPECT_NEAR(e0[40], full, 0.05 * full);
  for (size_t i = 10; i < e1.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_NEAR(e1[i], full, 0.05 * full);
  }
}

}  // namespace
}  // namespace vesk::device::streams::receive
