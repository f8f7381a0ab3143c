#include "common/chan.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "common/testing.hpp"

namespace common {
namespace {

using namespace std::chrono_literals;

TEST(Chan, TrySendOnAFullQueueDropsAndCloseDrains) {
  Chan<int> q(2);
  EXPECT_TRUE(q.TrySend(1));
  EXPECT_TRUE(q.TrySend(2));
  EXPECT_FALSE(q.TrySend(3));
  EXPECT_EQ(q.Len(), 2u);
  q.Close();
  EXPECT_FALSE(q.TrySend(4));
  EXPECT_EQ(*q.Recv(Context()), 1);
  EXPECT_EQ(*q.Recv(Context()), 2);
  auto end = q.Recv(Context());
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), ErrClosed));
}

// Whether the cancelation comes before the send starts waiting or while it waits, the send ends
// with the context's error and queues nothing.
TEST(Chan, ASendThatWaitsIsReleasedByCancelation) {
  Chan<int> q(1);
  ASSERT_TRUE(q.TrySend(1));
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status result;
  std::thread sender([&, ctx = ctx] { result = q.Send(ctx, 2); });
  cancel();
  sender.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), ErrCanceled));
  EXPECT_EQ(q.Len(), 1u);
}

TEST(Chan, WaitingSendAndRecvMeetAndCloseWakesAReceiver) {
  Chan<int> q(1);
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(q.Send(Context(), i));
  });
  for (int i = 0; i < 100; ++i) EXPECT_EQ(*q.Recv(Context()), i);
  producer.join();

  Result<int> got = 0;
  std::thread receiver([&] { got = q.Recv(Context()); });
  q.Close();
  receiver.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrClosed));
  auto timedOut = Chan<int>(1).RecvFor(1ms);
  EXPECT_TRUE(Is(timedOut.error(), ErrTimeout));
}

// The ring of slots wraps and grows while items wait: order holds across both, up to the
// capacity, and a move-only item comes out whole.
TEST(Chan, KeepsOrderAcrossWrapAndGrowth) {
  Chan<std::unique_ptr<int>> q(40);
  int next = 0, expect = 0;
  // Runs of pushes and pops of different lengths: the head sits mid-ring when the ring grows.
  for (int run : {10, 3, 20, 7, 40, 1, 33}) {
    while (static_cast<int>(q.Len()) < run) ASSERT_TRUE(q.TrySend(std::make_unique<int>(next++)));
    for (int k = 0; k < run / 2 + 1 && q.Len() > 0; ++k) {
      auto v = q.TryRecv();
      ASSERT_TRUE(v && *v);
      EXPECT_EQ(**v, expect++);
    }
  }
  while (q.TrySend(std::make_unique<int>(next++))) {
  }
  EXPECT_EQ(q.Len(), 40u);
  while (auto v = q.TryRecv()) EXPECT_EQ(**v, expect++);
  EXPECT_EQ(expect, next - 1);  // the refused last one was dropped
}

// A watcher wakes on every change of length, whoever makes it, and a receiver beside it still
// gets every item.
TEST(Chan, LengthWatchWakesOnChangesAndGivesUpAtItsLimit) {
  Chan<int> q(8);
  EXPECT_FALSE(testing::AwaitLen(
      q, [](size_t n) { return n == 1; }, 1ms));
  std::jthread producer([&] {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.Send(Context(), i));
  });
  EXPECT_TRUE(testing::AwaitLen(
      q, [](size_t n) { return n == 3; }, 10s));
  std::jthread consumer([&] {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(*q.Recv(Context()), i);
  });
  EXPECT_TRUE(testing::AwaitLen(
      q, [](size_t n) { return n == 0; }, 10s));
  consumer.join();
  ASSERT_TRUE(q.TrySend(7));
  std::jthread taker([&] { EXPECT_EQ(q.TryRecv(), 7); });
  EXPECT_TRUE(testing::AwaitLen(
      q, [](size_t n) { return n == 0; }, 10s));
}

// A task that serves several queues hears of every item that comes, whether sent with or
// without waiting, and of none once its listening ends; a refused item wakes nobody.
TEST(Chan, SendsWakeTheListenerUntilItsListeningEnds) {
  Chan<int> q(2);
  int wakes = 0;
  WakeListener::Listening listening = q.OnSend([&] { ++wakes; });
  ASSERT_TRUE(q.TrySend(1));
  ASSERT_TRUE(q.Send(Context(), 2));
  EXPECT_EQ(wakes, 2);
  EXPECT_FALSE(q.TrySend(3));
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(q.TryRecv(), 1);
  listening.Release();
  ASSERT_TRUE(q.TrySend(4));
  EXPECT_EQ(wakes, 2);
}

TEST(Feed, KeepsOnlyTheNewestValue) {
  Feed<int> feed;
  feed.Publish(1);
  feed.Publish(2);
  feed.Publish(3);
  EXPECT_EQ(*feed.Recv(Context()), 3);
  EXPECT_FALSE(feed.TryRecv().has_value());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread later([&, c = cancel] { c(); });
  auto none = feed.Recv(ctx);
  later.join();
  EXPECT_TRUE(Is(none.error(), ErrCanceled));
}

TEST(Feed, TakenWatchWakesWhenTheValueIsTaken) {
  Feed<int> feed;
  EXPECT_TRUE(testing::AwaitTaken(feed, 1ms));
  feed.Publish(1);
  EXPECT_FALSE(testing::AwaitTaken(feed, 1ms));
  std::jthread reader([&] { EXPECT_EQ(*feed.Recv(Context()), 1); });
  EXPECT_TRUE(testing::AwaitTaken(feed, 10s));
}

// A task that waits on an inbox sees each publication as a wake-up and takes the newest value;
// once the listening ends, publishing wakes nobody.
TEST(Feed, PublishWakesTheListenerUntilItsListeningEnds) {
  Feed<int> feed;
  Chan<char> inbox(1);
  WakeListener::Listening listening = feed.OnPublish([&] { inbox.TrySend('w'); });
  feed.Publish(1);
  feed.Publish(2);  // the inbox is full: the wake-up is dropped, the value is not
  ASSERT_TRUE(inbox.TryRecv());
  EXPECT_EQ(feed.TryRecv(), 2);
  EXPECT_FALSE(inbox.TryRecv());
  std::jthread publisher([&] { feed.Publish(3); });
  ASSERT_TRUE(inbox.RecvFor(10s));
  EXPECT_EQ(feed.TryRecv(), 3);
  publisher.join();
  listening.Release();
  feed.Publish(4);
  EXPECT_FALSE(inbox.TryRecv());
  EXPECT_EQ(feed.TryRecv(), 4);
}

}  // namespace
}  // namespace common
