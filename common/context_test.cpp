/*
 * Exercises cancelation, deadlines, Sleep and callback registration on small trees of contexts.
 * Time moves only through a ManualClock, so the deadline tests step to one millisecond short of
 * the limit and then onto it. Where a sleep or a callback runs on a second thread, the test first
 * waits for that thread to reach its blocking point before acting.
 */
#include "common/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/testing.hpp"

namespace common {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelingAParentEndsItsChildrenButNotTheReverse) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithCancel(child);
  auto [sibling, cancelSibling] = WithCancel(parent);

  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());
  EXPECT_TRUE(Is(grandchild.Err().error(), ErrCanceled));

  cancelParent();
  cancelParent();  // a second cancel changes nothing
  EXPECT_TRUE(sibling.Done());
  EXPECT_TRUE(Is(sibling.Err().error(), ErrCanceled));
  EXPECT_FALSE(Context::Background().Done());
  // An Err() that has a value is an empty Status: no error, because this context never ends.
  EXPECT_TRUE(Context::Background().Err().has_value());
}

TEST(Context, DeadlineOnTheManualClockReachesChildren) {
  ManualClock clock;
  auto [timed, cancel] = WithTimeout(Context::Background(), 8s, clock);
  auto [child, cancelChild] = WithCancel(timed);
  clock.Advance(7999ms);
  EXPECT_FALSE(timed.Done());
  clock.Advance(1ms);
  // ASSERT, because error() below may only be read from a Status that holds one.
  ASSERT_TRUE(timed.Done());
  EXPECT_TRUE(Is(timed.Err().error(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(child.Err().error(), ErrDeadlineExceeded));
  // A context made from one that has ended starts ended.
  auto [late, cancelLate] = WithCancel(timed);
  EXPECT_TRUE(late.Done());
}

TEST(Context, SleepEndsAtItsTimeOrWithItsContext) {
  ManualClock clock;
  Chan<Status> slept(1);
  std::jthread sleeper([&] { (void)slept.TrySend(Sleep(Context(), 2s, clock)); });
  // Wait for the sleep's timer before moving the clock: a sleep begun after the Advance would
  // count its 2s from the later time.
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(1999ms);
  EXPECT_EQ(slept.Len(), 0u);
  clock.Advance(1ms);
  auto woke = slept.RecvFor(testing::kDeadline);
  ASSERT_TRUE(woke);
  EXPECT_TRUE(*woke);

  auto [ctx, cancel] = WithCancel(Context::Background());
  // The thread's copy of ctx shares its state, so cancel() below reaches this sleep.
  std::jthread canceled([&, ctx = ctx] { (void)slept.TrySend(Sleep(ctx, 1h, clock)); });
  ASSERT_TRUE(clock.AwaitPending(1));
  cancel();
  auto ended = slept.RecvFor(testing::kDeadline);
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  EXPECT_TRUE(Is(ended->error(), ErrCanceled));
  // The sleep's timer went with it.
  canceled.join();
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(Context, OnDoneRunsOnceAndNotAfterRelease) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int kept = 0, released = 0;
  // The handle must be kept: a discarded Registration unregisters at once and kept would stay 0.
  auto keep = ctx.OnDone([&] { ++kept; });
  {
    auto drop = ctx.OnDone([&] { ++released; });
  }
  cancel();
  cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(released, 0);
  int late = 0;
  auto now = ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Context, ReleaseWaitsForACallbackRunningOnAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  testing::Watched<bool> entered(false);
  std::atomic<bool> finished{false};
  auto reg = std::make_unique<Context::Registration>(ctx.OnDone([&] {
    entered.Set(true);
    // Long enough that the release below starts while this still runs.
    std::this_thread::sleep_for(30ms);
    finished = true;
  }));
  std::thread canceler([&, c = cancel] { c(); });
  // Without this wait, reset() could unregister the callback before it began, leaving finished
  // false.
  ASSERT_TRUE(entered.Await([](bool e) { return e; }));
  reg.reset();  // returns only once the callback is done with what it uses
  EXPECT_TRUE(finished.load());
  canceler.join();
}

}  // namespace
}  // namespace common
