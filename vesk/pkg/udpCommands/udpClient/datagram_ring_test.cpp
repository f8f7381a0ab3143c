#include "vesk/pkg/udpCommands/udpClient/datagram_ring.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

namespace vesk::udpCommands::udpClient {
namespace {

// A producer and a reader on their own threads through a ring far smaller than the stream:
// every datagram arrives once, in order, with its bytes, across many wrap-arounds and with
// both sides sleeping on a full and an empty ring; empty slots are published and skipped.
TEST(DatagramRing, CarriesAStreamInOrderThroughWrapArounds) {
  DatagramRing ring(8, 16);
  EXPECT_EQ(ring.Slots(), 8u);
  constexpr uint32_t kCount = 20000;
  std::jthread producer([&ring] {
    uint32_t next = 0;
    std::span<uint8_t> bufs[5];
    uint32_t lengths[5];
    while (next < kCount) {
      const size_t n = ring.Acquire(std::span(bufs).first(std::min<size_t>(5, kCount - next)));
      ASSERT_GT(n, 0u);
      for (size_t i = 0; i < n; ++i) {
        ASSERT_GE(bufs[i].size(), 16u);
        // Every seventh slot carries nothing, as a datagram the loop filtered out.
        if (next % 7 == 3) {
          lengths[i] = 0;
        } else {
          std::memcpy(bufs[i].data(), &next, sizeof next);
          lengths[i] = 1 + next % 12;
        }
        ++next;
      }
      ring.Publish({lengths, n});
    }
    ring.Stop();
  });
  uint32_t want = 0;
  size_t seen = 0;
  while (const size_t ready = ring.Wait()) {
    for (size_t i = 0; i < ready; ++i, ++want) {
      const auto d = ring.At(i);
      if (want % 7 == 3) {
        EXPECT_TRUE(d.empty());
        continue;
      }
      ASSERT_EQ(d.size(), 1 + want % 12);
      uint32_t got;
      std::memcpy(&got, d.data(), sizeof got);
      ASSERT_EQ(got, want);
      ++seen;
    }
    ring.Release(ready);
  }
  EXPECT_EQ(want, kCount);
  EXPECT_GT(seen, 0u);
}

// Stop releases a producer waiting on a full ring and a reader waiting on an empty one; what
// was published before is still read.
TEST(DatagramRing, StopReleasesBothSides) {
  DatagramRing full(2, 8);
  std::span<uint8_t> bufs[2];
  ASSERT_EQ(full.Acquire(bufs), 2u);
  const uint32_t lengths[2] = {1, 2};
  full.Publish(lengths);
  std::jthread blocked([&full] {
    std::span<uint8_t> more[1];
    EXPECT_EQ(full.Acquire(more), 0u);
  });
  full.Stop();
  blocked.join();
  EXPECT_EQ(full.Wait(), 2u);
  full.Release(2);
  EXPECT_EQ(full.Wait(), 0u);

  DatagramRing empty(4, 8);
  std::jthread reader([&empty] { EXPECT_EQ(empty.Wait(), 0u); });
  empty.Stop();
}

// Receiving into a fresh ring takes no page fault: its memory was touched when it was made,
// not by the first datagrams of a stream, where each fault stalls the receive loop.
TEST(DatagramRing, FillingAFreshRingTakesNoPageFault) {
  auto faults = [] {
    rusage use{};
    getrusage(RUSAGE_THREAD, &use);
    return use.ru_minflt;
  };
  auto fill = [](DatagramRing& ring) {
    std::span<uint8_t> bufs[64];
    uint32_t lengths[64];
    for (size_t filled = 0; filled < ring.Slots();) {
      const size_t n = ring.Acquire(bufs);
      for (size_t i = 0; i < n; ++i) {
        std::memset(bufs[i].data(), 0x5A, bufs[i].size());
        lengths[i] = static_cast<uint32_t>(bufs[i].size());
      }
      ring.Publish({lengths, n});
      ring.Release(ring.Wait());
      filled += n;
    }
  };
  // The first ring brings in the code and the stack that filling runs on.
  DatagramRing warm(64, 2049);
  fill(warm);
  DatagramRing ring(1024, 2049);  // the stream listener's: 2 MiB
  const long before = faults();
  fill(ring);
  EXPECT_EQ(faults() - before, 0);
}

}  // namespace
}  // namespace vesk::udpCommands::udpClient
