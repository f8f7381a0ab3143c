#include "vesk/internal/dsp/opus/ring_buffer_bytes_frame.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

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

// A user who sends transmit audio faster than it is played fills the ring on purpose: each
// refused packet is no fault of the program's, so no stack trace reaches standard error and the
// line comes a few dozen times in 10 s, with the count of those left out.
TEST(RingBufferBytesFrame, ARefusalFloodLeavesAFewLinesAndNoStackTrace) {
  common::ManualClock clock;
  logs::Capture cap{logs::Level::DEBUG, clock};
  RingBufferBytesFrame ring(4);
  for (int i = 0; i < 4; ++i) ring.Write(Bytes{1});
  std::FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(::fileno(err), STDERR_FILENO), 0);
  constexpr int kSeconds = 20;
  for (int i = 0; i < kSeconds * 1000; ++i) {
    ring.Write(Bytes{2});
    if (i % 1000 == 999) clock.Advance(std::chrono::seconds(1));
  }
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  EXPECT_EQ(std::ftell(err), 0) << "nothing on standard error";
  std::fseek(err, 0, SEEK_END);
  EXPECT_EQ(std::ftell(err), 0);
  std::fclose(err);
  clock.Advance(std::chrono::seconds(10));
  const auto site = cap.AtSiteOf("ringbuffer is filled");
  EXPECT_EQ(site.written, 36u * kSeconds / 10);
  EXPECT_EQ(site.written + site.leftOut, kSeconds * 1000u);
  EXPECT_EQ(ring.SizeForRead(), 4u);
}

}  // namespace
}  // namespace vesk::dsp::opus
