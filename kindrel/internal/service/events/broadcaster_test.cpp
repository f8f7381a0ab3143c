/*
 * Checks the fan-out: which events a full queue keeps, how a subscription ends, and whether
 * publishing can run while subscriptions come and go. Lost events are counted through captured
 * debug lines, because Publish reports nothing to its caller. The id in such a line also shows
 * which subscriber lost the event.
 */
#include "kindrel/internal/service/events/broadcaster.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "kindrel/logs/capture.hpp"

namespace kindrel::service::events {
namespace {

TEST(Broadcaster, ASlowSubscriberKeepsTheFirstEightWhileAnotherGetsAll) {
  logs::Capture capture;
  Broadcaster b;
  b.Publish(Event{"nobody", {}});  // no subscriber: nothing happens
  auto [slow, unsubscribeSlow] = b.Subscribe();
  auto [fast, unsubscribeFast] = b.Subscribe();
  EXPECT_EQ(b.Subscribers(), 2u);
  std::vector<std::string> got;
  // The fast queue is emptied after each event and never holds more than one. The slow one is not
  // read, so events 0 to 7 fill it and 8 to 11 make the four drops counted below.
  for (int i = 0; i < 12; ++i) {
    b.NotifyBanned("ZRN" + std::to_string(i));
    auto e = fast->TryRecv();
    ASSERT_TRUE(e);
    got.push_back(e->data.Text());
  }
  EXPECT_EQ(got.front(), R"({"serial":"ZRN0"})");
  EXPECT_EQ(got.size(), 12u);
  EXPECT_EQ(slow->Len(), kSubscriberQueueSize);
  for (int i = 0; i < 8; ++i) {
    auto e = slow->TryRecv();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->event, "device-blocked");
    EXPECT_EQ(e->data.Text(), R"({"serial":"ZRN)" + std::to_string(i) + "\"}");
  }
  EXPECT_EQ(capture.Count("Broadcaster: subscriber(0) is too slow, event(device-blocked) dropped"),
            4u);
  EXPECT_EQ(capture.Count("subscriber(1)"), 0u);
  EXPECT_EQ(*common::json::Encode(Event{"x", {}}), R"({"event":"x"})");
}

TEST(Broadcaster, UnsubscribingTwiceClosesOnceAndIdsAreNotReused) {
  Broadcaster b;
  auto [q0, u0] = b.Subscribe();
  auto [q1, u1] = b.Subscribe();
  u0();
  EXPECT_TRUE(q0->Closed());
  EXPECT_EQ(b.Subscribers(), 1u);
  u0();
  EXPECT_EQ(b.Subscribers(), 1u);
  EXPECT_FALSE(q1->Closed());
  b.Publish(Event{"e", {}});
  EXPECT_EQ(q1->Len(), 1u);
  EXPECT_EQ(q0->Len(), 0u);
  logs::Capture capture;
  auto [q2, u2] = b.Subscribe();
  // Nine events overfill the new queue of eight by one. q1 already holds one and loses two, but
  // under its own id.
  for (int i = 0; i < 9; ++i) b.Publish(Event{"e", {}});
  EXPECT_EQ(capture.Count("subscriber(2)"), 1u);  // the new id is 2, not the freed 0
  u1();
  u2();
  EXPECT_EQ(b.Subscribers(), 0u);
}

TEST(Broadcaster, PublishingWhileUnsubscribingStaysClean) {
  Broadcaster b;
  std::atomic<bool> stop{false};
  std::jthread publisher([&] {
    while (!stop) b.NotifyBanned("A");
  });
  for (int i = 0; i < 300; ++i) {
    auto [q, unsubscribe] = b.Subscribe();
    // The reader ends when its queue is closed and drained; the threads of a round are joined
    // before the next one starts.
    std::jthread reader([q = q] {
      while (q->RecvFor(std::chrono::seconds(5))) {
      }
    });
    // Two calls race to end the same subscription while the publisher offers events to it.
    std::jthread other([u = unsubscribe] { u(); });
    unsubscribe();
  }
  // Must come before the join, which would otherwise wait forever.
  stop = true;
  publisher.join();
  EXPECT_EQ(b.Subscribers(), 0u);
}

}  // namespace
}  // namespace kindrel::service::events
