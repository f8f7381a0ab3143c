/*
 * Checks the bandscope from packets to finished lines: which views it accepts, how sixteen packets
 * become a frame, where a tone lands, how lines are paced and what is dropped. Some tests build
 * packets and call handle() directly, so the spectrum channel can be read at once; one also goes
 * through ScopeListener's queue, and the last through a simulated radio on loopback, where lines
 * have to be awaited. A ManualClock drives the pacing, so a second line falls due only after a
 * test advances it.
 */
#include "vesk/internal/device/streams/bandscope/bandscope.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "tools/radiosim/bandscope_role.hpp"
#include "vesk/internal/device/streams/receive/test_support.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::device::streams::bandscope {
namespace {

using namespace std::chrono_literals;
using receive::testing::Complex;

// Keeps the queue the bandscope subscribes with, so that a test can push packets into it as the
// stream listener would.
class ScopeListener final : public BandscopeListener {
 public:
  void ReceiveWithCondition(communication::AnswerCondition condition, udpCommands::CommandPtr,
                            communication::QueuePtr queue) override {
    std::lock_guard lock(mu_);
    // The condition is run once on ten zero bytes, and either part of its result counts: acked_
    // stays false only if both are unset.
    auto [cmd, send] = condition(std::vector<uint8_t>(10));
    acked_ = acked_ || send || cmd;
    queue_ = std::move(queue);
  }
  void StopReceiving(udpCommands::CommandPtr, const communication::QueuePtr&) override {
    std::lock_guard lock(mu_);
    queue_.reset();
  }
  // False before a subscription, after StopReceiving has dropped the queue, or when the queue does
  // not take the packet.
  bool Deliver(const std::vector<uint8_t>& p) {
    std::lock_guard lock(mu_);
    return queue_ && queue_->TrySend(p);
  }
  bool Acked() {
    std::lock_guard lock(mu_);
    return acked_;
  }

 private:
  std::mutex mu_;  // guards: queue_, acked_
  communication::QueuePtr queue_;
  bool acked_ = false;
};

constexpr double kB = 80000000;

std::shared_ptr<Bandscope> scope(BandscopeAbilities a, common::Clock& clock) {
  return NewBandscope(std::make_shared<ScopeListener>(), udpCommands::StreamHeader::ForCmd(0xFFFB),
                      a, clock);
}

// One packet of n samples of signal from at, 16-bit IQ.
std::vector<uint8_t> packet(uint16_t count, std::span<const Complex> signal, size_t at, size_t n,
                            uint16_t length) {
  tools::radiosim::Bytes payload;
  for (size_t k = at; k < at + n; ++k) {
    receive::testing::put16(payload, k < signal.size() ? signal[k].real() : 0);
    receive::testing::put16(payload, k < signal.size() ? signal[k].imag() : 0);
  }
  auto p = tools::radiosim::EncodeStream(0xFF12, 0xFFFB, count, 1, 0, payload);
  // The length is written over the encoded one, low byte first, so that a test can announce fewer
  // bytes than the packet carries. A sample takes 4 bytes: 256 samples are 1024.
  p[4] = static_cast<uint8_t>(length);
  p[5] = static_cast<uint8_t>(length >> 8);
  return p;
}

// cycles counts turns per 4096 samples, so a whole number centres the tone on one bin of a frame's
// spectrum.
std::vector<Complex> tone(double cycles, size_t n = 4096) {
  std::vector<Complex> s(n);
  for (size_t k = 0; k < n; ++k) {
    s[k] = std::polar(0.5, 2 * std::numbers::pi * cycles * static_cast<double>(k) / 4096);
  }
  return s;
}

TEST(Bandscope, ViewClampAndZones) {
  common::ManualClock clock;
  logs::Capture cap;
  auto b = scope({kB, true, false}, clock);
  EXPECT_EQ(b->View(), (BandscopeView{false, 40000000, 0}));
  // At decimate 2 the view spans 80 MHz / 4 = 20 MHz, so its centre cannot go below 10 MHz.
  // Decimate 9 is cut to 7: 80 MHz / 128 = 625 kHz, and half of that is 312500 Hz.
  EXPECT_EQ(b->SetView({true, 5000000, 2}), (BandscopeView{true, 10000000, 2}));
  EXPECT_EQ(b->SetView({true, 0, 9}), (BandscopeView{true, 312500, 7}));
  EXPECT_FALSE(b->SwapIQ());

  auto [v, changed] = b->FollowReceiver(7000000);
  EXPECT_FALSE(changed);
  // Zones are 80 MHz wide, so 100 MHz lies in zone 1, whose centre is 80 + 40 = 120 MHz. The
  // change of zone also takes the decimation back to 0.
  std::tie(v, changed) = b->FollowReceiver(100000000);
  EXPECT_TRUE(changed);
  EXPECT_EQ(v, (BandscopeView{true, 120000000, 0}));
  EXPECT_TRUE(b->SwapIQ()) << "zone 1 is odd";
  EXPECT_EQ(b->Limits(), std::make_pair(80000000.0, 160000000.0));
  std::tie(v, changed) = b->FollowReceiver(-100000000);
  EXPECT_FALSE(changed) << "a negative frequency lies in the zone of its size";

  // Huge and non-finite frequencies: defined, or refused with the view kept.
  std::tie(v, changed) = b->FollowReceiver(1e300);
  EXPECT_TRUE(changed);
  EXPECT_TRUE(std::isfinite(v.Frequency));
  EXPECT_EQ(b->FollowReceiver(NAN).second, false);
  EXPECT_EQ(b->SetView({true, INFINITY, 0}), v);
  EXPECT_EQ(cap.Count("Bandscope:SetView:frequency +Inf is not finite"), 1u);
  EXPECT_EQ(cap.Count("Bandscope:FollowReceiver:frequency NaN is not finite"), 1u);

  b->SetPreampCoeff(20);
  // 20 dB is an amplitude factor of 10^(20/20) = 10; NaN leaves the gain as it was.
  EXPECT_NEAR(b->Gain(), 10, 1e-12);
  b->SetPreampCoeff(NAN);
  EXPECT_NEAR(b->Gain(), 10, 1e-12);
}

TEST(BandscopeSeries, GathersSixteenPacketsAndRestarts) {
  const auto s = tone(100, 16 * 4096);
  struct {
    const char* name;
    std::vector<uint16_t> counts;
    size_t perPacket;
    std::vector<size_t> lengths;  // the frames handed on
  } cases[] = {
      {"a full series",
       [] {
         std::vector<uint16_t> c;
         for (uint16_t i = 32; i < 48; ++i) c.push_back(i);
         return c;
       }(),
       256,
       {4096}},
      {"38 missing, next at 48",
       [] {
         // After 37 the series expects number 6, but 39 carries 7: it restarts and passes over 39
         // to 47. Packet 48 has low bits 0 and opens the series that ends at 63, so 31 packets
         // give one frame.
         std::vector<uint16_t> c;
         for (uint16_t i = 32; i < 64; ++i)
           if (i != 38) c.push_back(i);
         return c;
       }(),
       256,
       {4096}},
      {"800-byte payloads",
       [] {
         std::vector<uint16_t> c;
         for (uint16_t i = 0; i < 16; ++i) c.push_back(i);
         return c;
       }(),
       200,
       {3200}},
      {"509 samples each never overrun",
       [] {
         std::vector<uint16_t> c;
         for (uint16_t i = 0; i < 16; ++i) c.push_back(i);
         return c;
       }(),
       509,
       {8144}},
      {"a counter wrap",
       {65520, 65521, 65522, 65523, 65524, 65525, 65526, 65527, 65528, 65529, 65530, 65531, 65532,
        65533, 65534, 65535},
       256,
       {4096}},
  };
  for (const auto& c : cases) {
    bandscopeSeries series;
    std::vector<size_t> got;
    size_t at = 0, start = 0;
    for (uint16_t count : c.counts) {
      // The source position moves on for ignored packets too, so a frame's start is noted at each
      // packet 0; with 38 missing it is 15 * 256 = 3840.
      if ((count & 15) == 0) start = at;
      auto f =
          series.push(packet(count, s, at, c.perPacket, static_cast<uint16_t>(c.perPacket * 4)));
      at += c.perPacket;
      if (f) {
        got.push_back(f->length);
        EXPECT_LE(f->samples.size(), 4096u);
        if (f->length == 4096) {
          EXPECT_NEAR(f->samples[100].real(), s[start + 100].real(), 1e-4) << c.name;
        }
      }
    }
    EXPECT_EQ(got, c.lengths) << c.name;
  }
  // LengthData shorter than the packet cuts the payload; a short packet is ignored.
  bandscopeSeries series;
  EXPECT_FALSE(series.push(std::vector<uint8_t>(9)));
  for (uint16_t i = 0; i < 16; ++i) {
    // Each packet carries 1024 bytes but announces 512, so 128 samples count: 16 * 128 = 2048.
    auto f = series.push(packet(i, s, 0, 256, 512));
    if (i == 15) {
      ASSERT_TRUE(f);
      EXPECT_EQ(f->length, 2048u);
    }
  }
}

TEST(Bandscope, ToneReachesItsBinAtThePacedRate) {
  common::ManualClock clock;
  logs::Capture cap;
  auto listener = std::make_shared<ScopeListener>();
  auto b =
      NewBandscope(listener, udpCommands::StreamHeader::ForCmd(0xFFFB), {kB, false, false}, clock);
  b->SetWidth(4096);
  // A rate of 0 does not switch the lines off; the checks below find 30 a second.
  b->SetFps(0);
  b->Start(common::Context::Background());
  EXPECT_FALSE(listener->Acked());
  // A tone 512 bins above the centre: bin 2048 + 512 of the sorted spectrum, 1536 of the line.
  const auto s = tone(512);
  uint16_t count = 0;
  // count runs on after the loop, so each later group of 16 again begins at a number whose low
  // four bits are 0, as a series must.
  for (size_t p = 0; p < 16; ++p, ++count) {
    ASSERT_TRUE(listener->Deliver(packet(count, s, p * 256, 256, 1024)));
  }
  auto line = b->SpectrumChannel().RecvFor(5s);
  ASSERT_TRUE(line);
  ASSERT_EQ(line->size(), 2048u) << "unresized at width 4096";
  // Levels are signed bytes: compared unsigned, -1 would be 255 and outrank 10.
  const auto peak = std::max_element(line->begin(), line->end(),
                                     [](uint8_t lhs, uint8_t rhs) {
                                       return static_cast<int8_t>(lhs) < static_cast<int8_t>(rhs);
                                     }) -
                    line->begin();
  EXPECT_EQ(peak, 1536);

  b->Stop();
  b->Stop();
  EXPECT_FALSE(listener->Deliver(packet(count, s, 0, 256, 1024))) << "unsubscribed";

  // Paced at 30 lines per second: frames in between only fill the history.
  const auto frame = [&] {
    // handle() works on the test's own thread, after Stop as well, so the channel's length is
    // final when it returns.
    for (size_t p = 0; p < 16; ++p, ++count) b->handle(packet(count, s, p * 256, 256, 1024));
  };
  // A line is due every 1000 / 30 = 33.3 ms: 33 ms after the first one is too early, and the extra
  // millisecond below makes it 34.
  clock.Advance(33ms);
  frame();
  EXPECT_EQ(b->SpectrumChannel().Len(), 0u);
  clock.Advance(1ms);
  frame();
  EXPECT_EQ(b->SpectrumChannel().Len(), 1u);
  b->SetWidth(1024);
  clock.Advance(34ms);
  frame();
  ASSERT_EQ(b->SpectrumChannel().Len(), 2u);
  (void)b->SpectrumChannel().TryRecv();
  EXPECT_EQ(b->SpectrumChannel().TryRecv()->size(), 1024u);
}

TEST(Bandscope, WrongLengthsWarnAndAreDropped) {
  common::ManualClock clock;
  logs::Capture cap;
  auto b = scope({kB, false, false}, clock);
  const auto s = tone(10, 8192);
  for (uint16_t i = 0; i < 16; ++i) b->handle(packet(i, s, 0, 200, 800));
  EXPECT_EQ(cap.Count("Bandscope:process:frame of 3200 samples, want 4096"), 1u);
  for (uint16_t i = 16; i < 32; ++i) b->handle(packet(i, s, 0, 509, 2036));
  EXPECT_EQ(cap.Count("Bandscope:process:frame of 8144 samples, want 4096"), 1u);
  EXPECT_EQ(b->SpectrumChannel().Len(), 0u);
}

TEST(Bandscope, CicTableAndCorrectionOnlyWhenDecimated) {
  auto t = cicCompensation();
  ASSERT_EQ(t.size(), 4096u);
  // The correction in dB is 0 at the centre and grows to both sides. Bins 1024 and 3071 are the
  // ends of the half a line shows; they lie 1024 below and 1023 above the centre, hence the
  // slightly smaller second value.
  EXPECT_NEAR(t[2048], 0, 1e-12);
  EXPECT_NEAR(t[1024], 4.90, 0.01);
  EXPECT_NEAR(t[3071], 4.89, 0.01);
  EXPECT_NEAR(t[0], 18.39, 0.01);

  common::ManualClock clock;
  // The same pseudo-random samples, within 0.05 of zero, feed both lines: they spread level over
  // the whole spectrum, and the lines can differ only by the correction.
  const auto noise = [] {
    std::vector<Complex> s(4096);
    uint32_t x = 1;
    for (auto& v : s) {
      x = x * 1664525 + 1013904223;
      const double a = (x >> 8) / 16777216.0 - 0.5;
      x = x * 1664525 + 1013904223;
      v = {a * 0.1, ((x >> 8) / 16777216.0 - 0.5) * 0.1};
    }
    return s;
  }();
  auto lineAt = [&](uint8_t decimate) {
    // A new bandscope for each line, so that neither the averaging nor the pacing of the previous
    // one touches it.
    auto b = scope({kB, false, true}, clock);
    b->SetWidth(4096);
    b->SetView({true, kB / 2, decimate});
    for (uint16_t i = 0; i < 16; ++i) b->handle(packet(i, noise, i * 256, 256, 1024));
    auto line = b->SpectrumChannel().TryRecv();
    EXPECT_TRUE(line);
    return line.value_or(Bytes(2048));
  };
  const auto plain = lineAt(0), corrected = lineAt(1);
  const auto at = [](const Bytes& l, size_t i) { return static_cast<int8_t>(l[i]); };
  EXPECT_LE(std::abs(at(corrected, 1024) - at(plain, 1024)), 1) << "nothing at the centre";
  // Levels are whole numbers, so the difference of two can be off by up to 1.
  EXPECT_NEAR(at(corrected, 0) - at(plain, 0), 4.9, 1.01) << "about 4.9 dB at the ends";
  EXPECT_NEAR(at(corrected, 2047) - at(plain, 2047), 4.9, 1.01);
}

// A scripted user against the simulated radio over loopback: the radio's series reach the
// bandscope through the real stream listener and come out as lines, and nothing is answered.
TEST(Bandscope, LoopbackSeriesBecomeLines) {
  logs::Capture cap;
  common::ManualClock clock;
  receive::testing::LoopbackRig rig;
  auto& radio = rig.radio;
  const auto& listener = rig.listener;
  const int port = rig.Port();
  // A plain subscription on another command: its answer, once back, follows every earlier one.
  auto probe = std::make_shared<communication::Queue>(4);
  listener->Receive(udpCommands::NewStreamKey(0x0101), probe);

  auto b = NewBandscope(BandscopeListenerOf(listener), udpCommands::StreamHeader::ForCmd(0xFFFB),
                        {kB, false, false}, clock);
  b->SetWidth(512);
  b->Start(rig.ctx);
  // Series 0 carries a tone 512 bins above the centre, series 1 one 512 below (its packet 6 is
  // lost), series 2 one 256 above; series 3 has 800-byte payloads.
  const auto signal = [](uint8_t, uint64_t k) {
    const double cycles[] = {512, -512, 256, 0};
    const double c = cycles[std::min<uint64_t>(k / 4096, 3)];
    return std::polar(
        0.5, 2 * std::numbers::pi * std::fmod(c * static_cast<double>(k % 4096) / 4096, 1.0));
  };
  tools::radiosim::BandscopeConfig config;
  config.lose = {22};
  for (uint64_t n = 48; n < 64; ++n) config.payload[n] = 800;
  tools::radiosim::BandscopeRole role(radio, port, config, signal);
  // Bin c of the 2048 kept bins, in the line of 512.
  const auto bin = [](int c) { return static_cast<size_t>((1024 + c) / 4); };
  const auto at = [](const Bytes& line, size_t i) { return static_cast<int8_t>(line[i]); };

  role.Send(1);
  auto first = b->SpectrumChannel().RecvFor(common::testing::kDeadline);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 512u);
  const auto peak = std::max_element(first->begin(), first->end(), [](uint8_t x, uint8_t y) {
    return static_cast<int8_t>(x) < static_cast<int8_t>(y);
  });
  EXPECT_EQ(static_cast<size_t>(peak - first->begin()), bin(512));

  // The next line is due: it comes from series 2, since series 1 restarted at its gap.
  clock.Advance(1s);
  role.Send(2);
  auto second = b->SpectrumChannel().RecvFor(common::testing::kDeadline);
  ASSERT_TRUE(second);
  // Had the broken series 1 got through, its tone would stand at bin(-512); that bin must stay
  // more than 20 below both others.
  EXPECT_GT(at(*second, bin(256)), at(*second, bin(-512)) + 20);
  EXPECT_GT(at(*second, bin(512)), at(*second, bin(-512)) + 20) << "averaged with series 0";

  role.Send(1);
  // The warning shows that series 3 has been processed, so the empty channel checked below is its
  // result and not a matter of timing.
  EXPECT_TRUE(cap.AwaitCount("Bandscope:process:frame of 3200 samples, want 4096", 1));
  EXPECT_EQ(cap.Count("Bandscope:process:frame of 3200 samples, want 4096"), 1u);
  radio.SendStream(tools::radiosim::EncodeStream(radio.Product(), 0x0101, 0, 1, 0, {}), port);
  ASSERT_TRUE(probe->RecvFor(common::testing::kDeadline));
  ASSERT_TRUE(radio.AwaitStreamReplies(
      [](const std::vector<tools::radiosim::Bytes>& replies) {
        return !replies.empty() && tools::radiosim::Get16(replies.back(), 2) == 0x0101;
      },
      common::testing::kDeadline));
  EXPECT_EQ(role.Answers(), 0u) << "bandscope packets are never acknowledged";
  EXPECT_EQ(b->SpectrumChannel().Len(), 0u);

  b->Stop();
}

}  // namespace
}  // namespace vesk::device::streams::bandscope
