#include "vesk/internal/dsp/opus/ring_buffer_bytes_frame.hpp"

#include <gtest/gtest.h>

#include "vesk/pkg/logs/capture.hpp"

namespace vesk::dsp::opus {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(RingBufferBytesFrame, KeepsWholePacketsInOrderAcrossTheWrap) {
  RingBufferBytesFrame ring(4);
  EXPECT_EQ(ring.Read(), Bytes{});  // empty: nothing changes
  EXPECT_EQ(ring.SizeForRead(), 0u);
  EXPECT_EQ(ring.SizeForWrite(), 4u);
  for (uint8_t round = 0; round < 3; ++round) {
    for (uint8_t i = 0; i < 3; ++i) ring.Write(Bytes(i + 1u, static_cast<uint8_t>(round * 10 + i)));
    EXPECT_EQ(ring.SizeForRead() + ring.SizeForWrite(), 4u);
    for (uint8_t i = 0; i < 3; ++i) {
      EXPECT_EQ(ring.Read(), Bytes(i + 1u, static_cast<uint8_t>(round * 10 + i)));
    }
  }
  // Each slot is a copy: changing the source after the write changes nothing stored.
  Bytes p = {1, 2, 3};
  ring.Write(p);
  p[0] = 9;
  EXPECT_EQ(ring.Read(), (Bytes{1, 2, 3}));
}

TEST(RingBufferBytesFrame, DropsWhenFullAndClearStartsOver) {
  logs::Capture cap;
  RingBufferBytesFrame ring(512);
  for (int i = 0; i < 512; ++i) ring.Write(Bytes{static_cast<uint8_t>(i)});
  EXPECT_EQ(cap.Count("ringbuffer is filled"), 0u);
  ring.Write(Bytes{0xAA});  // the 513th
  EXPECT_EQ(cap.Count("ringbuffer is filled"), 1u);
  EXPECT_EQ(cap.Count("[ERROR]"), 1u);
  EXPECT_EQ(ring.SizeForRead(), 512u);
  EXPECT_EQ(ring.Read(), Bytes{0});

  ring.Clear();
  EXPECT_EQ(ring.SizeForRead(), 0u);
  EXPECT_EQ(ring.SizeForWrite(), 512u);
  EXPECT_EQ(ring.Read(), Bytes{});
  ring.Write(Bytes{7});
  EXPECT_EQ(ring.Read(), Bytes{7});
}

}  // namespace
}  // namespace vesk::dsp::opus
