/*
 * Feeds SmartBuffer real libopus packets and checks its counters, its samples and the log lines it
 * leaves. Most tests first write enough packets to reach the threshold, since until then reads
 * give silence and count nothing as concealed.
 */
#include "vesk/internal/dsp/opus/opus_smart_buffer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "vesk/internal/dsp/opus/encoder.hpp"
#include "vesk/pkg/logs/capture.hpp"

namespace vesk::dsp::opus {
namespace {

using Bytes = std::vector<uint8_t>;

// Packets of a 48 kHz mono 10 ms stream of a 500 Hz tone, from libopus.
std::vector<Bytes> packets(size_t count) {
  auto e = CreateEncoder(48000, 1, kApplicationRestrictedLowDelay).value();
  std::vector<Bytes> out;
  for (size_t f = 0; f < count; ++f) {
    std::vector<int16_t> pcm(480);
    for (size_t i = 0; i < pcm.size(); ++i) {
      // Time runs on across frames (f * 480 + i), so the tone has no jump at packet borders.
      const double t = static_cast<double>(f * 480 + i) / 48000;
      pcm[i] = static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * 500 * t));
    }
    out.push_back(e.Encode(pcm).value());
  }
  return out;
}

// Sum of squares: exactly 0 for silence, above 0 as soon as one sample is not zero.
double energy(const std::vector<double>& v) {
  double e = 0;
  for (double x : v) e += x * x;
  return e;
}

// Slots are bufferMs / 10, held to 1..1000 and rounded up to a power of two: 5000 ms gives 500,
// then 512; 20000 ms gives 2000, then 1000, then 1024. The threshold is at most slots - 1, so 1000
// ms with 4 slots becomes 3.
TEST(SmartBuffer, SizesAndThresholds) {
  struct Case {
    uint32_t bufferMs, thresholdMs;
    uint32_t slots, threshold;
  } cases[] = {
      {5000, 20, 512, 2},   {0, 100, 1, 0}, {30, 1000, 4, 3},
      {20000, 20, 1024, 2}, {10, 0, 1, 0},  {150, 150, 16, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bufferMs);
    auto b = NewSmartBuffer(c.bufferMs, c.thresholdMs, false);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->Slots(), c.slots);
    EXPECT_EQ(b->Threshold(), c.threshold);
  }
  auto b = NewSmartBuffer(5000, 20, false);
  b->WriteToBuf(packets(1)[0]);
  b->SetThresholdBufferingMS(150);
  EXPECT_EQ(b->Threshold(), 15u);
  EXPECT_EQ(b->Stored(), 0u);  // everything stored was dropped
  // -20 / 10 is -2, which as unsigned is 4294967294 and is then capped at 512 - 1.
  b->SetThresholdBufferingMS(-20);
  EXPECT_EQ(b->Threshold(), 511u);
  // -5 / 10 truncates to 0, so there is no wrap this time.
  b->SetThresholdBufferingMS(-5);
  EXPECT_EQ(b->Threshold(), 0u);
}

TEST(SmartBuffer, WaitsForTheThresholdThenPlays) {
  logs::Capture cap;
  auto b = NewSmartBuffer(5000, 20, false);
  auto p = packets(40);
  EXPECT_EQ(b->ReadFromBuf(), std::vector<double>(480, 0.0));
  b->WriteToBuf(p[0]);
  EXPECT_FALSE(b->Ready());
  // A read before the threshold takes nothing out: p[0] is still stored and counts towards the 2
  // needed.
  EXPECT_EQ(b->ReadFromBuf(), std::vector<double>(480, 0.0));
  EXPECT_EQ(cap.Count("opus buffer ready"), 0u);
  b->WriteToBuf(p[1]);
  EXPECT_TRUE(b->Ready());
  EXPECT_EQ(cap.Count("opus buffer ready"), 1u);
  EXPECT_EQ(b->Stored(), 2u);
  double total = 0;
  // Each round adds one packet and plays one, so the two stored at the start remain as the delay.
  for (size_t i = 2; i < 30; ++i) {
    b->WriteToBuf(p[i]);
    auto out = b->ReadFromBuf();
    ASSERT_EQ(out.size(), 480u);
    total += energy(out);
  }
  EXPECT_GT(total, 0.01);  // decoded audio, not silence (full scale is 1.0)
  EXPECT_EQ(b->Stored(), 2u);

  // Clear waits for the threshold again.
  b->Clear();
  EXPECT_FALSE(b->Ready());
  EXPECT_EQ(b->Stored(), 0u);
  EXPECT_EQ(b->ReadFromBuf(), std::vector<double>(480, 0.0));
}

TEST(SmartBuffer, ConcealsThenDropsAsManyLatePackets) {
  auto b = NewSmartBuffer(5000, 20, false);
  auto p = packets(20);
  b->WriteToBuf(p[0]);
  b->WriteToBuf(p[1]);
  (void)b->ReadFromBuf();
  (void)b->ReadFromBuf();
  // The two reads before this one emptied the ring; this one and the next raise the recovery
  // counter to 2.
  auto c1 = b->ReadFromBuf();  // empty ring: concealed
  (void)b->ReadFromBuf();
  EXPECT_EQ(b->RecoveryCounter(), 2u);
  EXPECT_GT(energy(c1), 0.0);
  b->WriteToBuf(p[2]);
  b->WriteToBuf(p[3]);
  EXPECT_EQ(b->Stored(), 0u);  // both made up for the concealed frames
  EXPECT_EQ(b->RecoveryCounter(), 0u);
  b->WriteToBuf(p[4]);
  EXPECT_EQ(b->Stored(), 1u);
}

TEST(SmartBuffer, LongPauseCostsAtMostOneBufferOfSpeech) {
  // 16 slots: a pause of 100 reads would, uncapped, drop the next 100 packets (a second).
  auto b = NewSmartBuffer(150, 20, false);
  auto p = packets(40);
  b->WriteToBuf(p[0]);
  b->WriteToBuf(p[1]);
  // The first 2 reads play the stored packets and the other 100 find the ring empty, but the
  // counter stops at the 16 slots.
  for (int i = 0; i < 102; ++i) (void)b->ReadFromBuf();
  EXPECT_EQ(b->RecoveryCounter(), 16u);
  // Packets 2 to 17 are 16 writes, each dropped while lowering the counter by one, so packet 18 is
  // the first to be stored.
  for (int i = 2; i < 18; ++i) b->WriteToBuf(p[static_cast<size_t>(i)]);
  EXPECT_EQ(b->Stored(), 0u);
  EXPECT_EQ(b->RecoveryCounter(), 0u);
  b->WriteToBuf(p[18]);
  EXPECT_EQ(b->Stored(), 1u);
}

TEST(SmartBuffer, BypassAndBadPacketsGiveSilence) {
  logs::Capture cap;
  // Even with threshold 0 the buffer becomes ready only through a write, as the check is made
  // there.
  auto bypass = NewSmartBuffer(5000, 0, true);
  auto p = packets(3);
  bypass->WriteToBuf(p[0]);
  EXPECT_TRUE(bypass->Ready());
  EXPECT_EQ(bypass->ReadFromBuf(), std::vector<double>(480, 0.0));

  auto b = NewSmartBuffer(5000, 0, false);
  b->WriteToBuf(Bytes{0x03, 0xFF, 0x01});  // claims frames it does not carry
  EXPECT_EQ(b->ReadFromBuf(), std::vector<double>(480, 0.0));
  EXPECT_EQ(cap.Count("error decode opus opus decode error: -4"), 1u);
  // An empty packet still takes a slot, so the read tries to decode it instead of concealing a
  // frame.
  b->WriteToBuf(Bytes{});
  EXPECT_EQ(b->ReadFromBuf(), std::vector<double>(480, 0.0));
  EXPECT_EQ(cap.Count("error decode opus opus: no data supplied"), 1u);
  // A 20 ms packet does not fit a 10 ms read.
  auto e = CreateEncoder(48000, 1, kApplicationRestrictedLowDelay).value();
  b->WriteToBuf(e.Encode(std::vector<int16_t>(960, 1000)).value());
  EXPECT_EQ(b->ReadFromBuf(), std::vector<double>(480, 0.0));
  // -2 is libopus's code for an output buffer that is too small: 960 samples against room for 480.
  EXPECT_EQ(cap.Count("error decode opus opus decode error: -2"), 1u);
  // Still playing: a good packet decodes.
  b->WriteToBuf(p[0]);
  // Each failed read had already removed its packet, so p[0] is next in line.
  EXPECT_EQ(b->ReadFromBuf().size(), 480u);
}

}  // namespace
}  // namespace vesk::dsp::opus
