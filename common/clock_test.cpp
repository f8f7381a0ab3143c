#include "common/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "common/chan.hpp"
#include "common/testing.hpp"

namespace common {
namespace {

using namespace std::chrono_literals;

// A task's timers as a test awaits them: the times left, whatever the order of arming.
TEST(Timer, AwaitArmedSeesTheTimesLeftOfAnotherThreadsTimers) {
  ManualClock clock;
  std::unique_ptr<Timer> a, b;
  EXPECT_TRUE(clock.AwaitArmed({}, 1ms));
  std::jthread task([&] {
    a = clock.AfterFunc(20s, [] {});
    b = clock.AfterFunc(8s, [] {});
  });
  EXPECT_TRUE(clock.AwaitArmed({8s, 20s}));
  task.join();
  clock.Advance(3s);
  EXPECT_FALSE(clock.AwaitArmed({8s, 20s}, 1ms));
  EXPECT_TRUE(clock.AwaitArmed({17s, 5s}, 1ms));
  a->Stop();
  EXPECT_TRUE(clock.AwaitArmed({5s}, 1ms));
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
  EXPECT_TRUE(timer->Reset(8s));  // now due at 13s
  clock.Advance(7s);
  EXPECT_EQ(fired, 0);
  clock.Advance(10s);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(firedAt - start, 13s);
  EXPECT_FALSE(timer->Stop());
  EXPECT_FALSE(timer->Reset(1s));
  EXPECT_TRUE(timer->Stop());
  clock.Advance(5s);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(Timer, ASystemTimerRearmedFromAnotherThreadFiresOnce) {
  Chan<TimePoint> at(4);
  auto timer = SystemClock().AfterFunc(1h, [&] { (void)at.TrySend(SystemClock().Now()); });
  const TimePoint armed = SystemClock().Now();
  std::thread other([&] { EXPECT_TRUE(timer->Reset(20ms)); });
  other.join();
  auto when = at.RecvFor(testing::kDeadline);
  ASSERT_TRUE(when);
  EXPECT_GE(*when - armed, 20ms);
  EXPECT_FALSE(timer->Stop());  // it fired, so nothing was armed any more
  EXPECT_EQ(at.Len(), 0u);
}

// One thread serves every timer, in the order of their deadlines, whatever the order of arming.
TEST(Timer, SystemTimersFireInDeadlineOrderOnOneThread) {
  struct Fired {
    int id;
    std::thread::id thread;
  };
  Chan<Fired> fired(8);
  const int order[] = {4, 1, 3, 0, 2};
  std::vector<std::unique_ptr<Timer>> timers;
  for (int id : order) {
    timers.push_back(SystemClock().AfterFunc(id * 15ms, [&fired, id] {
      (void)fired.TrySend({id, std::this_thread::get_id()});
    }));
  }
  std::set<std::thread::id> threads;
  for (int want = 0; want < 5; ++want) {
    auto got = fired.RecvFor(testing::kDeadline);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, want);
    threads.insert(got->thread);
  }
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

// Many threads arm, re-arm, stop and drop timers at once, with deadlines close enough that many
// fire meanwhile. A callback touches state owned by its timer's arming thread, so one that ran
// after its timer was dropped is a use after free the sanitizers report. Each thread's last
// timer is left to fire, and must.
TEST(Timer, SystemTimersOfManyThreadsArmedResetAndDroppedConcurrently) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      std::mt19937 rng(t);
      std::uniform_int_distribution<int> us(0, 500);
      for (int round = 0; round < kRounds; ++round) {
        auto hits = std::make_unique<std::atomic<int>>(0);
        auto timer = SystemClock().AfterFunc(std::chrono::microseconds(us(rng)),
                                             [h = hits.get()] { h->fetch_add(1); });
        int arms = 1;
        switch (round % 4) {
          case 0:
            // A timer that fired already is armed again by Reset, so it may fire once more.
            (void)timer->Reset(std::chrono::microseconds(us(rng)));
            arms = 2;
            break;
          case 1:
            (void)timer->Stop();
            break;
          case 2:
            std::this_thread::sleep_for(std::chrono::microseconds(us(rng)));
            break;
          default:
            break;
        }
        timer.reset();
        // The timer is gone: its callback has run at most once per arming and never runs again.
        EXPECT_LE(hits->load(), arms);
      }
      Chan<int> fired(1);
      auto last = SystemClock().AfterFunc(1ms, [&fired] { (void)fired.TrySend(1); });
      EXPECT_TRUE(fired.RecvFor(testing::kDeadline));
    });
  }
  threads.clear();
}

TEST(Timer, ACallbackMayDropOrRearmItsOwnTimer) {
  // Dropped from inside its own callback: the callback finishes normally.
  Chan<int> done(4);
  std::unique_ptr<Timer> own;
  std::mutex mu;  // guards: own, until the callback takes it
  {
    std::lock_guard lock(mu);
    own = SystemClock().AfterFunc(1ms, [&] {
      std::unique_ptr<Timer> self;
      {
        std::lock_guard held(mu);
        self = std::move(own);
      }
      self.reset();
      (void)done.TrySend(1);
    });
  }
  auto first = done.RecvFor(testing::kDeadline);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1);

  // Re-armed from inside its callback: it fires again.
  std::atomic<int> fired{0};
  Timer* raw = nullptr;
  std::unique_ptr<Timer> again;
  {
    std::lock_guard lock(mu);
    again = SystemClock().AfterFunc(1ms, [&] {
      if (fired.fetch_add(1) == 0) {
        std::lock_guard held(mu);
        EXPECT_FALSE(raw->Reset(1ms));
      }
      (void)done.TrySend(2);
    });
    raw = again.get();
  }
  ASSERT_TRUE(done.RecvFor(testing::kDeadline));
  ASSERT_TRUE(done.RecvFor(testing::kDeadline));
  again.reset();
  EXPECT_EQ(fired.load(), 2);
}

TEST(Timer, DestroyingASystemTimerWaitsForItsRunningCallback) {
  testing::Watched<bool> entered(false);
  std::atomic<bool> finished{false};
  auto timer = SystemClock().AfterFunc(0ms, [&] {
    entered.Set(true);
    // Long enough that the destruction below starts while this still runs.
    std::this_thread::sleep_for(30ms);
    finished = true;
  });
  ASSERT_TRUE(entered.Await([](bool e) { return e; }));
  timer.reset();
  EXPECT_TRUE(finished.load());
}

// A beat on the manual clock: one tick per period on the grid of the start, ticks that fall
// due within one Advance all come, and none after the ticker goes.
TEST(Ticker, TicksEveryPeriodUntilDestroyed) {
  ManualClock clock;
  std::vector<Duration> at;
  const TimePoint start = clock.Now();
  auto ticker = std::make_unique<Ticker>(clock, 2s, [&] { at.push_back(clock.Now() - start); });
  clock.Advance(1999ms);
  EXPECT_TRUE(at.empty());
  clock.Advance(1ms);
  EXPECT_EQ(at, std::vector<Duration>({2s}));
  clock.Advance(5s);
  EXPECT_EQ(at, std::vector<Duration>({2s, 4s, 6s}));
  EXPECT_EQ(clock.Pending(), 1u);
  ticker.reset();
  EXPECT_EQ(clock.Pending(), 0u);
  clock.Advance(10s);
  EXPECT_EQ(at.size(), 3u);
}

// On the system clock ticks never overlap, and the ticker's destruction waits for one that runs.
TEST(Ticker, DestroyingASystemTickerWaitsForItsRunningTick) {
  testing::Watched<int> ticks(0);
  std::atomic<bool> running{false};
  std::atomic<bool> overlapped{false};
  auto ticker = std::make_unique<Ticker>(SystemClock(), 1ms, [&] {
    if (running.exchange(true)) overlapped = true;
    // Long enough that the destruction below starts while this still runs.
    std::this_thread::sleep_for(5ms);
    running = false;
    ticks.Set(ticks.Get() + 1);
  });
  ASSERT_TRUE(ticks.Await([](int n) { return n >= 3; }));
  ticker.reset();
  EXPECT_FALSE(running.load());
  EXPECT_FALSE(overlapped.load());
}

}  // namespace
}  // namespace common
