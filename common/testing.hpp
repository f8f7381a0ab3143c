#pragma once
// For tests only: waiting on the state a test asserts. A test waits for a value to show up in a
// feed or a queue, for a queue's length, for a state that a production class signals through a
// listener, or for a Watched state that its fake updates, under one deadline, and wakes when the
// state changes instead of polling it. Also counts the process's threads, so a test can
// check that everything it started has ended.
// Thread-safe: all of it.

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/chan.hpp"
#include "common/clock.hpp"
#include "common/context.hpp"

namespace common::testing {

// The one deadline of a wait in a test: generous, since a loaded machine may be slow to let a
// task run, and never reached by a test that passes.
inline constexpr std::chrono::seconds kDeadline{10};

// A value that a fake or a callback updates and a test waits on.
template <typename T>
class Watched {
 public:
  Watched() = default;
  explicit Watched(T initial) : value_(std::move(initial)) {}
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

  void Set(T value) {
    Update([&](T& v) { v = std::move(value); });
  }
  // Changes the value in place and wakes the waiters.
  template <typename Fn>
  void Update(Fn&& fn) {
    {
      std::lock_guard lock(mu_);
      fn(value_);
    }
    changed_.notify_all();
  }
  T Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // Waits until pred(value) holds; false when the deadline passes first.
  template <typename Pred>
  [[nodiscard]] bool Await(Pred&& pred, Duration limit = kDeadline) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return pred(value_); });
  }

 private:
  mutable std::mutex mu_;  // guards: value_
  mutable std::condition_variable changed_;
  T value_{};
};

// Takes values from a Feed or a Chan until one satisfies pred and returns it, dropping the others
// (of a feed, those superseded); nullopt when the deadline passes or a queue closes first.
template <typename Source, typename Pred>
auto AwaitValue(Source& source, Pred&& pred, Duration limit = kDeadline)
    -> std::optional<typename decltype(source.Recv(Context()))::value_type> {
  auto [ctx, cancel] = WithTimeout(Context(), limit);
  for (;;) {
    auto v = source.Recv(ctx);
    if (!v) break;
    if (pred(*v)) {
      cancel();
      return std::move(*v);
    }
  }
  cancel();
  return std::nullopt;
}

// Waits until done() holds, testing it again each time the listener that listen(fn) attaches
// (a class's On... hook, returning its WakeListener::Listening) calls fn; false when limit passes
// first. done() runs with no lock of ours held, so it may take the class's own locks even when
// the class signals while holding them.
template <typename Listen, typename Done>
[[nodiscard]] bool AwaitSignalled(Listen&& listen, Done&& done, Duration limit = kDeadline) {
  std::mutex mu;
  std::condition_variable signalled;
  uint64_t signals = 0;  // guarded by mu
  const WakeListener::Listening listening = listen([&] {
    {
      std::lock_guard lock(mu);
      ++signals;
    }
    signalled.notify_all();
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    uint64_t seen = 0;
    {
      std::lock_guard lock(mu);
      seen = signals;
    }
    if (done()) return true;
    std::unique_lock lock(mu);
    if (!signalled.wait_until(lock, deadline, [&] { return signals != seen; })) break;
  }
  return done();
}

// Waits until pred(queue.Len()) holds; one such wait per queue at a time. For a Chan or another
// queue that is watched the same way (OnLengthChange).
template <typename Queue, typename Pred>
[[nodiscard]] bool AwaitLen(const Queue& queue, Pred&& pred, Duration limit = kDeadline) {
  return AwaitSignalled([&](auto fn) { return queue.OnLengthChange(std::move(fn)); },
                        [&] { return pred(queue.Len()); }, limit);
}

// Waits until a queue holds no item: its consumer has taken every one (and may still be working
// on the last).
template <typename T>
[[nodiscard]] bool AwaitDrained(const Chan<T>& queue, Duration limit = kDeadline) {
  return AwaitLen(
      queue, [](size_t n) { return n == 0; }, limit);
}

// Waits until no value waits unread in a feed; one such wait per feed at a time.
template <typename T>
[[nodiscard]] bool AwaitTaken(const Feed<T>& feed, Duration limit = kDeadline) {
  return AwaitSignalled([&](auto fn) { return feed.OnTake(std::move(fn)); },
                        [&] { return !feed.Pending(); }, limit);
}

// Checks done every few milliseconds until it holds or limit passes: only for a state that
// nothing signals (another process's doing, say); a state of ours is awaited through Watched,
// AwaitSignalled or AwaitLen.
template <typename Done>
bool WaitUntil(Done&& done, Duration limit = kDeadline) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The number of threads of this process. The system clock's timer thread lives as long as the
// process, so it is started here first and counts on both sides of a comparison.
inline size_t ThreadCount() {
  (void)SystemClock();
  size_t n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(dir);
  }
  return n;
}

// Remembers the thread count when made; Ended() is true once it is back there. A thread that was
// joined may stay listed for a moment until the kernel reaps it, and nothing signals that, so the
// count is read again until it matches or the deadline passes.
class ThreadCheck {
 public:
  ThreadCheck() : before_(ThreadCount()) {}
  [[nodiscard]] bool Ended(Duration limit = kDeadline) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (ThreadCount() != before_) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  size_t Before() const { return before_; }

 private:
  size_t before_;
};

// Declared as a fixture's first member, so that it goes last: fails the test when a thread that
// the test started still runs once everything else of the fixture is gone.
class ThreadsEnd {
 public:
  ThreadsEnd() = default;
  ThreadsEnd(const ThreadsEnd&) = delete;
  ThreadsEnd& operator=(const ThreadsEnd&) = delete;
  ~ThreadsEnd() {
    EXPECT_TRUE(check_.Ended()) << "threads before: " << check_.Before()
                                << ", after: " << ThreadCount();
  }

 private:
  ThreadCheck check_;
};

}  // namespace common::testing
