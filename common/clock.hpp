#pragma once
// Time as a dependency: code that waits or times out takes a Clock, so tests drive time with a
// ManualClock instead of waiting for real. A Timer runs its callback once when it expires; it
// can be stopped and re-armed from any thread.
// Threads: the system clock runs every timer's callback on its one timer thread, started with
// the clock and kept for the life of the process; the manual clock runs callbacks on the thread
// that calls Advance. A callback may drop its own timer.
// Callbacks are short: they post into an inbox (TrySend, a feed, a cancelation) and return. They
// never block or wait, since every other timer of the process waits behind them.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace common {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

class Timer {
 public:
  virtual ~Timer() = default;
  // Disarms; true when the timer was armed and had not fired yet.
  virtual bool Stop() = 0;
  // Re-arms to fire once, d from now; true when it was still armed before.
  virtual bool Reset(Duration d) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Arms a timer that calls fn once, d from now. Destroying the timer disarms it and waits
  // for a callback that is running.
  [[nodiscard]] virtual std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;
  // Arms a timer that calls fn every period, the first time one period from now. The clock arms
  // the next call before it runs fn, so a call that fell due while the clock's thread was held
  // up comes late rather than never, and destroying the timer (which waits for a call that is
  // running, as for AfterFunc) leaves nothing armed behind it. Stop ends the calls; Reset(d)
  // makes the next one d from now, and every period after it.
  [[nodiscard]] virtual std::unique_ptr<Timer> Every(Duration period, std::function<void()> fn) = 0;
};

// The steady system clock.
Clock& SystemClock();

// Calls fn every period, the first time one period after construction, on the clock's timer
// thread (the manual clock's Advance), for as long as it lives: a beat that costs one timer and
// no thread (Clock::Every). fn follows the rule of timer callbacks: it posts and returns.
// Destroying the ticker stops it and waits for a tick that is running.
class Ticker {
 public:
  Ticker(Clock& clock, Duration period, std::function<void()> fn)
      : timer_(clock.Every(period, std::move(fn))) {}
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

 private:
  const std::unique_ptr<Timer> timer_;
};

// A clock that moves only when told. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint{} + std::chrono::hours(1));
  ~ManualClock() override;

  TimePoint Now() const override;
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;
  std::unique_ptr<Timer> Every(Duration period, std::function<void()> fn) override;

  // Moves time forward by d, firing every timer that falls due on the way, in time order, on
  // this thread, each with Now() at its due time.
  void Advance(Duration d);
  // The number of armed timers.
  size_t Pending() const;
  // Waits in real time (up to limit) until at least n timers are armed, so a test can let a
  // task arm its timers before it advances the clock. True when they are.
  bool AwaitPending(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // Waits in real time (up to limit) until the armed timers are due in exactly the times left
  // (in any order), so a test sees that a task has set its timers as it should. True when they
  // are.
  [[nodiscard]] bool AwaitArmed(std::vector<Duration> left,
                                std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  class ManualTimer;
  struct Entry {
    TimePoint due;
    std::function<void()>* fn;
    Duration period;  // zero for a timer that fires once
  };
  std::unique_ptr<Timer> newTimer(Duration d, Duration period, std::function<void()> fn);
  void arm(uint64_t id, Entry entry);
  bool disarm(uint64_t id);

  mutable std::mutex mu_;  // guards: now_, armed_, nextId_, firing_
  mutable std::condition_variable changed_;
  TimePoint now_;
  std::map<uint64_t, Entry> armed_;
  uint64_t nextId_ = 1;
  uint64_t firing_ = 0;  // id of the timer whose callback runs now, 0 for none
  std::thread::id firingThread_;
};

}  // namespace common
