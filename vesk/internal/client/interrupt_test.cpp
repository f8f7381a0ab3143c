#include "vesk/internal/client/interrupt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace vesk::client {
namespace {

using namespace std::chrono_literals;

// Closes the queue when a test ends early, so a reader still blocked in it returns and its
// future can be joined instead of hanging the test.
struct CloseOnExit {
  common::Chan<int>& queue;
  ~CloseOnExit() { queue.Close(); }
};

TEST(Interrupter, FiresBeforeAReadYieldOneInterrupt) {
  for (int fires : {1, 2, 5}) {
    SCOPED_TRACE(fires);
    Interrupter in;
    common::Chan<int> queue(4);
    for (int i = 0; i < fires; ++i) in.Fire();
    ASSERT_TRUE(queue.TrySend(7));

    auto first = NextFrom(in, queue);
    ASSERT_FALSE(first);
    EXPECT_TRUE(common::Is(first.error(), ErrInterrupted));
    auto second = NextFrom(in, queue);
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_EQ(*second, 7);
  }
}

TEST(Interrupter, WakesABlockedReaderOnceAndTheNextReadWaitsForData) {
  Interrupter in;
  common::Chan<int> queue(4);
  auto reader = std::async(std::launch::async, [&] { return NextFrom(in, queue); });
  CloseOnExit release{queue};
  // Give the reader time to block; if it has not yet, the Fire is consumed by its Arm instead,
  // which must give the same single interrupt.
  std::this_thread::sleep_for(10ms);
  in.Fire();
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  auto woken = reader.get();
  ASSERT_FALSE(woken);
  EXPECT_TRUE(common::Is(woken.error(), ErrInterrupted));

  // The interrupt is spent: the next read blocks until data arrives.
  auto next = std::async(std::launch::async, [&] { return NextFrom(in, queue); });
  CloseOnExit releaseNext{queue};
  EXPECT_EQ(next.wait_for(20ms), std::future_status::timeout);
  ASSERT_TRUE(queue.TrySend(3));
  ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
  auto got = next.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 3);
}

TEST(Interrupter, MessageTakenTogetherWithWakeUpLeavesTheInterruptPending) {
  Interrupter in;
  common::Chan<int> queue(4);
  // The steps of a read in which the message and the wake-up are both ready when it looks.
  Interrupter::Armed armed = in.Arm();
  ASSERT_FALSE(armed.fired);
  ASSERT_TRUE(queue.TrySend(1));
  in.Fire();
  EXPECT_TRUE(armed.wait.Done());
  auto taken = queue.Recv(armed.wait);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 1);

  auto next = NextFrom(in, queue);
  ASSERT_FALSE(next);
  EXPECT_TRUE(common::Is(next.error(), ErrInterrupted));
}

TEST(Interrupter, ClosedQueueIsNotAnInterrupt) {
  Interrupter in;
  common::Chan<int> queue(4);
  queue.Close();
  auto got = NextFrom(in, queue);
  ASSERT_FALSE(got);
  EXPECT_TRUE(common::Is(got.error(), common::ErrClosed));
  EXPECT_FALSE(common::Is(got.error(), ErrInterrupted));
}

}  // namespace
}  // namespace vesk::client
