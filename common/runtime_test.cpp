/*
 * Checks cancelable contexts, queues, timers and signal handling against each other. Tests of
 * exact instants use a ManualClock that moves only through Advance, so they need no real waiting.
 * The tests with real threads use an atomic flag or a short sleep to let one side start waiting
 * before the other acts. What another thread produced is read after its join, through an atomic or
 * from a queue.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "common/chan.hpp"
#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/signal.hpp"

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
  // Err of a context that has not ended holds a value, which here means no error.
  EXPECT_TRUE(Context::Background().Err().has_value());
}

TEST(Context, DeadlineOnTheManualClockReachesChildren) {
  ManualClock clock;
  auto [timed, cancel] = WithTimeout(Context::Background(), 8s, clock);
  auto [child, cancelChild] = WithCancel(timed);
  // The deadline itself counts as passed: at 7999 ms the context is live, and one millisecond
  // later, at exactly 8 s, it has ended.
  clock.Advance(7999ms);
  EXPECT_FALSE(timed.Done());
  clock.Advance(1ms);
  ASSERT_TRUE(timed.Done());
  EXPECT_TRUE(Is(timed.Err().error(), ErrDeadlineExceeded));
  // The child inherits the parent's reason, not ErrCanceled, though it was made by WithCancel.
  EXPECT_TRUE(Is(child.Err().error(), ErrDeadlineExceeded));
  // A context made from one that has ended starts ended.
  auto [late, cancelLate] = WithCancel(timed);
  EXPECT_TRUE(late.Done());
}

TEST(Context, OnDoneRunsOnceAndNotAfterRelease) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int kept = 0, released = 0;
  auto keep = ctx.OnDone([&] { ++kept; });
  {
    // The registration is dropped at the end of this block, before the cancel, so its callback
    // must not run.
    auto drop = ctx.OnDone([&] { ++released; });
  }
  cancel();
  cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(released, 0);
  int late = 0;
  // On a context that has already ended, the callback runs before OnDone returns, so late is 1
  // with no further cancel.
  auto now = ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Context, ReleaseWaitsForACallbackRunningOnAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> entered{false}, finished{false};
  auto reg = std::make_unique<Context::Registration>(ctx.OnDone([&] {
    entered = true;
    // Keeps the callback running while the main thread releases the registration; a release that
    // did not wait would find finished still false.
    std::this_thread::sleep_for(30ms);
    finished = true;
  }));
  std::thread canceler([&, c = cancel] { c(); });
  while (!entered) std::this_thread::yield();
  reg.reset();  // returns only once the callback is done with what it uses
  EXPECT_TRUE(finished.load());
  canceler.join();
}

TEST(Chan, TrySendOnAFullQueueDropsAndCloseDrains) {
  Chan<int> q(2);
  EXPECT_TRUE(q.TrySend(1));
  EXPECT_TRUE(q.TrySend(2));
  EXPECT_FALSE(q.TrySend(3));
  EXPECT_EQ(q.Len(), 2u);
  q.Close();
  // A closed queue refuses new values but still hands out the two it holds; ErrClosed comes only
  // once it is empty.
  EXPECT_FALSE(q.TrySend(4));
  EXPECT_EQ(*q.Recv(Context()), 1);
  EXPECT_EQ(*q.Recv(Context()), 2);
  auto end = q.Recv(Context());
  ASSERT_FALSE(end);
  EXPECT_TRUE(Is(end.error(), ErrClosed));
}

TEST(Chan, ASendThatWaitsIsReleasedByCancelation) {
  Chan<int> q(1);
  ASSERT_TRUE(q.TrySend(1));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> entered{false};
  Status result;
  std::thread sender([&] {
    entered = true;
    result = q.Send(ctx, 2);
  });
  while (!entered) std::this_thread::yield();
  // entered is set just before Send, so this pause gives the sender time to block on the full
  // queue.
  std::this_thread::sleep_for(10ms);
  cancel();
  sender.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), ErrCanceled));
  // The canceled value 2 was not queued; only the first value is there.
  EXPECT_EQ(q.Len(), 1u);
}

TEST(Chan, WaitingSendAndRecvMeetAndCloseWakesAReceiver) {
  // With room for one value, 100 sends and receives make the two sides wait for each other, and
  // the order must still hold.
  Chan<int> q(1);
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(q.Send(Context(), i));
  });
  for (int i = 0; i < 100; ++i) EXPECT_EQ(*q.Recv(Context()), i);
  producer.join();

  // Starts as a success, so the failure checked below can only come from Recv.
  Result<int> got = 0;
  std::thread receiver([&] { got = q.Recv(Context()); });
  std::this_thread::sleep_for(10ms);
  q.Close();
  receiver.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrClosed));
  // An open but empty queue gives ErrTimeout, which callers can tell from ErrClosed.
  auto timedOut = Chan<int>(1).RecvFor(1ms);
  EXPECT_TRUE(Is(timedOut.error(), ErrTimeout));
}

TEST(Feed, KeepsOnlyTheNewestValue) {
  Feed<int> feed;
  feed.Publish(1);
  feed.Publish(2);
  feed.Publish(3);
  EXPECT_EQ(*feed.Recv(Context()), 3);
  // Recv took the value, so nothing is left, and the older 1 and 2 were replaced rather than
  // queued.
  EXPECT_FALSE(feed.TryRecv().has_value());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread later([&] {
    std::this_thread::sleep_for(5ms);
    cancel();
  });
  auto none = feed.Recv(ctx);
  later.join();
  EXPECT_TRUE(Is(none.error(), ErrCanceled));
}

TEST(Timer, ARearmedManualTimerFiresOnceAtTheNewTime) {
  ManualClock clock;
  int fired = 0;
  TimePoint firedAt{};
  auto timer = clock.AfterFunc(8s, [&] {
    ++fired;
    firedAt = clock.Now();
  });
  const TimePoint start = clock.Now();
  clock.Advance(5s);
  // Reset counts from the current time, 5 s + 8 s = 13 s, and returns true because the timer was
  // still pending. At 12 s the first due time of 8 s has passed without a call.
  EXPECT_TRUE(timer->Reset(8s));  // now due at 13s
  clock.Advance(7s);
  EXPECT_EQ(fired, 0);
  clock.Advance(10s);
  EXPECT_EQ(fired, 1);
  // The advance went from 12 s to 22 s, yet the callback saw 13 s: the manual clock shows each
  // timer its own due time.
  EXPECT_EQ(firedAt - start, 13s);
  EXPECT_FALSE(timer->Stop());
  // Returns false because the timer had already fired, but arms it again, which the Stop below
  // confirms by returning true.
  EXPECT_FALSE(timer->Reset(1s));
  EXPECT_TRUE(timer->Stop());
  clock.Advance(5s);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(Timer, ASystemTimerRearmedFromAnotherThreadFiresOnce) {
  std::atomic<int> fired{0};
  Chan<TimePoint> at(4);
  auto timer = SystemClock().AfterFunc(1h, [&] {
    ++fired;
    at.TrySend(SystemClock().Now());
  });
  // Taken before the Reset, so the 20 ms lower bound holds however late the other thread runs.
  const TimePoint armed = SystemClock().Now();
  std::thread other([&] { EXPECT_TRUE(timer->Reset(20ms)); });
  other.join();
  auto when = at.RecvFor(5s);
  ASSERT_TRUE(when);
  EXPECT_GE(*when - armed, 20ms);
  // Waits a little longer to catch a second firing.
  EXPECT_FALSE(at.RecvFor(50ms));
  EXPECT_EQ(fired.load(), 1);
}

TEST(SignalContext, TerminationEndsTheContext) {
  IgnoreSigpipe();
  EXPECT_EQ(raise(SIGPIPE), 0);  // ignored: the process lives on
  // Must exist before SIGTERM is raised, whose default action would end the test process.
  SignalContext signals(Context::Background());
  EXPECT_FALSE(signals.Ctx().Done());
  raise(SIGTERM);
  EXPECT_TRUE(signals.Ctx().WaitFor(5s));
  EXPECT_EQ(signals.Received(), SIGTERM);
  EXPECT_TRUE(Is(signals.Ctx().Err().error(), ErrCanceled));
}

}  // namespace
}  // namespace common
