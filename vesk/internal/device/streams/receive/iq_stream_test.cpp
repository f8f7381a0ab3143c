#include "vesk/internal/device/streams/receive/iq_stream.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>

#include "common/testing.hpp"
#include "vesk/internal/dsp/opus/decoder.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::device::streams::receive {
namespace {

using IqSamples = dsp::iqcompressor::IqBlock;
using dsp::iqcompressor::kFrameSamples;
using dsp::iqcompressor::kSampleRate;
using IqPacket = dsp::iqcompressor::Packet;

using namespace std::chrono_literals;

// A complex tone at freqHz: in-phase cos, quadrature sin.
IqSamples iqTone(size_t n, size_t start, double freqHz, double amp) {
  IqSamples b(n);
  for (size_t i = 0; i < n; ++i) {
    b[i] = std::polar(amp,
                      2 * std::numbers::pi * freqHz * static_cast<double>(start + i) / kSampleRate);
  }
  return b;
}

IqPacket nextPacket(IqStream& c) {
  auto p = c.Output().RecvFor(5s);
  EXPECT_TRUE(p) << "no packet";
  return p ? *p : IqPacket{};
}

TEST(IqStream, FramesOf480CarryOverBetweenBlocks) {
  IqStream c;
  c.Start(common::Context::Background());
  ASSERT_TRUE(c.Input().TrySend(iqTone(1000, 0, 1000, 0.5)));
  nextPacket(c);
  nextPacket(c);
  ASSERT_TRUE(c.Input().TrySend(iqTone(439, 1000, 1000, 0.5)));  // 40 + 439: one short
  ASSERT_TRUE(c.Input().TrySend(iqTone(1, 1439, 1000, 0.5)));
  nextPacket(c);
  EXPECT_EQ(c.Output().Len(), 0u);  // the 439-sample block gave nothing on its own
  c.Stop();
}

TEST(IqStream, InPhaseIsLeftAndQuadratureRight) {
  IqStream c;
  c.Start(common::Context::Background());
  auto dec = dsp::opus::CreateDecoder(kSampleRate, 2).value();
  const double freq = 1000, amp = 0.5;
  std::vector<float> tail;
  for (size_t f = 0; f < 50; ++f) {
    ASSERT_TRUE(c.Input().TrySend(iqTone(kFrameSamples, f * kFrameSamples, freq, amp)));
    IqPacket p = nextPacket(c);
    std::vector<float> pcm(2 * kFrameSamples);
    ASSERT_EQ(dec.DecodeFloat(p, p.size(), pcm).value(), static_cast<int>(kFrameSamples));
    if (f >= 25) tail.insert(tail.end(), pcm.begin(), pcm.end());
  }
  c.Stop();
  // Project each channel on the tone: I follows cos, Q follows sin, a quarter period behind.
  std::complex<double> left, right;
  const size_t n = tail.size() / 2;
  for (size_t i = 0; i < n; ++i) {
    auto w = std::polar(1.0, -2 * std::numbers::pi * freq * static_cast<double>(i) / kSampleRate);
    left += static_cast<double>(tail[2 * i]) * w;
    right += static_cast<double>(tail[2 * i + 1]) * w;
  }
  EXPECT_NEAR(2 * std::abs(left) / static_cast<double>(n), amp, amp * 0.12);
  EXPECT_NEAR(2 * std::abs(right) / static_cast<double>(n), amp, amp * 0.12);
  double lag = std::arg(left / right);  // +pi/2 when Q lags I by a quarter period
  EXPECT_NEAR(lag, std::numbers::pi / 2, 0.2);
}

TEST(IqStream, DropsWhatDoesNotFit) {
  logs::Capture cap;
  IqStream c;
  c.Start(common::Context::Background());
  ASSERT_TRUE(c.Input().TrySend(IqSamples(9000)));
  ASSERT_TRUE(c.Input().TrySend(IqSamples(kFrameSamples)));
  nextPacket(c);
  EXPECT_EQ(cap.Count("IqCompressor:Process:buffer is full, dropping 9000 samples"), 1u);

  // Nobody reads the output: 1024 packets queue up, the rest are dropped.
  for (size_t i = 0; i < kIqQueueCapacity + 5; ++i) {
    ASSERT_TRUE(c.Input().Send(common::Context::Background(), IqSamples(kFrameSamples)));
  }
  ASSERT_TRUE(cap.AwaitCount("iq compressor output channel is full", 5));
  EXPECT_EQ(c.Output().Len(), kIqQueueCapacity);
  c.Stop();
  EXPECT_EQ(cap.Count("iq compressor output channel is full"), 5u);
}

TEST(IqStream, StartAndStopAreIdempotentWithALine) {
  logs::Capture cap;
  IqStream c;
  c.Stop();
  EXPECT_EQ(cap.Count("IqCompressor already stopped"), 1u);
  c.Start(common::Context::Background());
  c.Start(common::Context::Background());
  EXPECT_EQ(cap.Count("IqCompressor already started"), 1u);
  ASSERT_TRUE(c.Input().TrySend(IqSamples(kFrameSamples)));
  nextPacket(c);
  EXPECT_EQ(c.Output().Len(), 0u);  // one task: one packet

  // A restart begins with an empty sample ring. A task that took a block finishes it before it
  // sees the cancel, so once the input is empty, Stop leaves everything taken processed. 400
  // samples kept over the restart would make 400 + 560 = 960 samples, two frames; a fresh ring
  // makes one of the 560.
  ASSERT_TRUE(c.Input().TrySend(IqSamples(400)));
  ASSERT_TRUE(common::testing::AwaitDrained(c.Input()));
  c.Stop();
  c.Start(common::Context::Background());
  ASSERT_TRUE(c.Input().TrySend(IqSamples(100)));
  ASSERT_TRUE(c.Input().TrySend(IqSamples(460)));
  ASSERT_TRUE(common::testing::AwaitDrained(c.Input()));
  c.Stop();
  EXPECT_EQ(c.Output().Len(), 1u);

  // The context given to Start ends the task too; Stop still has something to stop.
  auto [ctx, cancel] = common::WithCancel(common::Context::Background());
  c.Start(ctx);
  cancel();
  c.Stop();
  EXPECT_EQ(cap.Count("IqCompressor already stopped"), 1u);
}

}  // namespace
}  // namespace vesk::device::streams::receive
