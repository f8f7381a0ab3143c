#pragma once
// Bounded queues between tasks.
// Chan<T>: multi-producer, multi-consumer, fixed capacity. TrySend never waits (a full queue
// refuses the item, which the caller drops and counts or logs); Send waits for room or for the
// context to end; Recv waits for an item; Close wakes every waiter, refuses new items and lets
// receivers drain what is queued.
// Feed<T>: one slot where the latest value wins; publishing never waits.
// A task that waits on several sources at once has each queue or feed post a wake-up into its
// inbox (OnSend, OnPublish) and takes the items itself, instead of a task per source that copies
// one queue into another.
// Both can be watched (OnLengthChange, OnTake): a test attaches a listener and waits for a queue
// to reach a length, or for a value to be taken, waking when it changes instead of polling it
// (common/testing.hpp). Without a watcher a change costs one atomic load.
// A Chan keeps its items in a ring of slots that grows to the most items it has held at once
// (at most its capacity) and never shrinks, so a queue in steady use allocates nothing per item.
// Thread-safe: all operations.

#include <algorithm>
#include <atomic>
#include <concepts>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"

namespace common {

inline const Error ErrClosed{"channel closed"};
inline const Error ErrTimeout{"timed out"};

// Where a queue posts its wake-ups: one callback at a time, called after the queue's lock is
// released and under the listener's own, so that ending the listening waits for a call that
// runs. Without a listener a wake-up costs one atomic load.
class WakeListener {
 public:
  // Ends the listening when destroyed. Move-only.
  class Listening {
   public:
    Listening() = default;
    explicit Listening(WakeListener* listener) : listener_(listener) {}
    Listening(Listening&& other) noexcept : listener_(std::exchange(other.listener_, nullptr)) {}
    Listening& operator=(Listening&& other) noexcept {
      if (this != &other) {
        Release();
        listener_ = std::exchange(other.listener_, nullptr);
      }
      return *this;
    }
    ~Listening() { Release(); }
    void Release() {
      if (WakeListener* listener = std::exchange(listener_, nullptr)) listener->stop();
    }

   private:
    WakeListener* listener_ = nullptr;
  };

  [[nodiscard]] Listening Listen(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    fn_ = std::move(fn);
    set_.store(true, std::memory_order_release);
    return Listening(this);
  }
  void Notify() {
    if (!set_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu_);
    if (fn_) fn_();
  }

 private:
  void stop() {
    std::lock_guard lock(mu_);
    set_.store(false, std::memory_order_release);
    fn_ = nullptr;
  }

  std::mutex mu_;  // guards: fn_; held across its call, so the poster and the ending meet there
  std::function<void()> fn_;
  std::atomic<bool> set_{false};  // guards: whether fn_ is set, for a Notify that takes no mu_
};

// A Chan's items, first in, first out, over slots that are reused: growing moves the items into
// a ring twice as large, up to the capacity.
template <typename T>
class FifoStore {
 public:
  explicit FifoStore(size_t capacity) : capacity_(capacity) {}
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  template <typename U>
  requires std::convertible_to<U, T>
  void push(U&& value) {
    if (count_ == slots_.size()) grow();
    slots_[(head_ + count_) % slots_.size()].emplace(std::forward<U>(value));
    ++count_;
  }
  T pop() {
    std::optional<T>& slot = slots_[head_];
    T v = std::move(*slot);
    slot.reset();
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return v;
  }

 private:
  static constexpr size_t kFirstSlots = 16;
  void grow() {
    std::vector<std::optional<T>> bigger(
        std::min(capacity_, std::max(kFirstSlots, 2 * slots_.size())));
    for (size_t i = 0; i < count_; ++i) {
      bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    }
    slots_ = std::move(bigger);
    head_ = 0;
  }
  const size_t capacity_;
  std::vector<std::optional<T>> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
};

// Store: where the items wait (FifoStore unless a queue built on this one places its items
// itself, as SettingQueue does): empty, size, push and pop from the front, under the queue's lock.
template <typename T, typename Store = FifoStore<T>>
class Chan {
 public:
  explicit Chan(size_t capacity) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // False when the queue is full or closed; the value is then dropped.
  // The value is made in its slot: a variant moved in from a temporary has GCC's -O2 see the
  // members of its other alternatives as read uninitialised.
  template <typename U = T>
  requires std::convertible_to<U, T>
  bool TrySend(U&& value) {
    return tryPlace([&](Store& items, size_t capacity) {
      if (items.size() >= capacity) return false;
      items.push(std::forward<U>(value));
      return true;
    });
  }

  // Waits for room. ErrClosed when closed (also while waiting), the context's error when it ends.
  Status Send(const Context& ctx, T value) {
    Context::Registration wake;  // released after the lock: its callback takes the lock
    std::unique_lock lock(mu_);
    if (!closed_ && items_.size() >= capacity_ && !ctx.Done()) {
      lock.unlock();
      wake = wakeOn(ctx);
      lock.lock();
      notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || ctx.Done(); });
    }
    if (closed_) return Fail(ErrClosed);
    if (items_.size() >= capacity_) return ctx.Err();
    items_.push(std::move(value));
    lock.unlock();
    notEmpty_.notify_one();
    listener_.Notify();
    lengthWatch_.Notify();
    return {};
  }

  // Calls fn after every item that comes in, on the sending thread, while the listening lives;
  // one listener at a time (a new one replaces the last). fn posts a wake-up, or takes the items
  // and hands them on without waiting: it must not send to this queue or wait. A task that
  // serves several queues takes the items itself.
  [[nodiscard]] WakeListener::Listening OnSend(std::function<void()> fn) {
    return listener_.Listen(std::move(fn));
  }

  // Calls fn after every change of length (an item in or out), on the thread that made it, while
  // the listening lives; one watcher at a time, apart from the OnSend listener. For tests, which
  // read Len() when woken: fn must not use this queue or wait.
  [[nodiscard]] WakeListener::Listening OnLengthChange(std::function<void()> fn) const {
    return lengthWatch_.Listen(std::move(fn));
  }

  // Waits for an item. Queued items are still delivered after Close; then ErrClosed.
  Result<T> Recv(const Context& ctx) {
    Context::Registration wake;  // released after the lock: its callback takes the lock
    std::unique_lock lock(mu_);
    if (items_.empty() && !closed_ && !ctx.Done()) {
      lock.unlock();
      wake = wakeOn(ctx);
      lock.lock();
      notEmpty_.wait(lock, [&] { return !items_.empty() || closed_ || ctx.Done(); });
    }
    Result<T> got = take(ctx);
    lock.unlock();
    if (got) taken();
    return got;
  }

  // As Recv, but gives up with ErrTimeout after timeout of real time (for tests and tools).
  Result<T> RecvFor(Duration timeout, const Context& ctx = Context()) {
    Context::Registration wake;  // released after the lock: its callback takes the lock
    std::unique_lock lock(mu_);
    if (items_.empty() && !closed_ && !ctx.Done()) {
      lock.unlock();
      wake = wakeOn(ctx);
      lock.lock();
      bool ready = notEmpty_.wait_for(lock, timeout,
                                      [&] { return !items_.empty() || closed_ || ctx.Done(); });
      if (!ready) return Fail(ErrTimeout);
    }
    Result<T> got = take(ctx);
    lock.unlock();
    if (got) taken();
    return got;
  }

  std::optional<T> TryRecv() {
    std::unique_lock lock(mu_);
    if (items_.empty()) return std::nullopt;
    T v = items_.pop();
    lock.unlock();
    taken();
    return v;
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Len() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Cap() const { return capacity_; }

 protected:
  // Puts an item in with place(store, capacity), under the lock, which refuses it by returning
  // false; a closed queue refuses every item. The waiters and listeners are woken as for TrySend.
  template <typename Place>
  bool tryPlace(Place&& place) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || !place(items_, capacity_)) return false;
    }
    notEmpty_.notify_one();
    listener_.Notify();
    lengthWatch_.Notify();
    return true;
  }

 private:
  // Wakes the waiters when ctx ends. Called with the lock let go: a context that has just ended
  // runs the callback at once, and the callback takes the lock.
  Context::Registration wakeOn(const Context& ctx) {
    return ctx.OnDone([this] {
      // Taking the lock orders the wake-up after the waiter's check of ctx.Done().
      { std::lock_guard ordered(mu_); }
      notEmpty_.notify_all();
      notFull_.notify_all();
    });
  }

  // Needs mu_: the first item, or why there is none.
  Result<T> take(const Context& ctx) {
    if (items_.empty()) {
      if (closed_) return Fail(ErrClosed);
      return Fail(ctx.Err().error());
    }
    return items_.pop();
  }

  // After an item was taken, with mu_ let go.
  void taken() {
    notFull_.notify_one();
    lengthWatch_.Notify();
  }

  const size_t capacity_;
  mutable std::mutex mu_;  // guards: items_, closed_; the senders and the receivers meet there
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  Store items_{capacity_};
  bool closed_ = false;
  WakeListener listener_;
  mutable WakeListener lengthWatch_;  // watching leaves the queue as it is
};

template <typename T>
class Feed {
 public:
  Feed() = default;
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  // Replaces any unread value without waiting.
  void Publish(T value) {
    {
      std::lock_guard lock(mu_);
      slot_ = std::move(value);
    }
    cv_.notify_all();
    listener_.Notify();
  }

  // Calls fn after every Publish, on the publishing thread, while the listening lives; one
  // listener at a time (a new one replaces the last). fn only posts a wake-up: it must not
  // publish to this feed or wait.
  [[nodiscard]] WakeListener::Listening OnPublish(std::function<void()> fn) {
    return listener_.Listen(std::move(fn));
  }

  // Waits for a value and takes it; the context's error when it ends first.
  Result<T> Recv(const Context& ctx) {
    Context::Registration wake;  // released after the lock: its callback takes the lock
    std::unique_lock lock(mu_);
    if (!slot_ && !ctx.Done()) {
      lock.unlock();
      wake = ctx.OnDone([this] {
        { std::lock_guard l(mu_); }
        cv_.notify_all();
      });
      lock.lock();
      cv_.wait(lock, [&] { return slot_.has_value() || ctx.Done(); });
    }
    if (!slot_) return Fail(ctx.Err().error());
    // Made in place: through a local of T, GCC's -O2 sees an empty optional's value as read.
    Result<T> v(std::move(*slot_));
    slot_.reset();
    lock.unlock();
    takeWatch_.Notify();
    return v;
  }

  // True while a value waits unread.
  bool Pending() const {
    std::lock_guard lock(mu_);
    return slot_.has_value();
  }

  std::optional<T> TryRecv() {
    std::optional<T> v;
    {
      std::lock_guard lock(mu_);
      v = std::move(slot_);
      slot_.reset();
    }
    takeWatch_.Notify();
    return v;
  }

  // Calls fn after every take (Recv, TryRecv), on the taking thread, while the listening lives;
  // one watcher at a time. For tests, which read Pending() when woken: fn must not use this feed
  // or wait.
  [[nodiscard]] WakeListener::Listening OnTake(std::function<void()> fn) const {
    return takeWatch_.Listen(std::move(fn));
  }

 private:
  mutable std::mutex mu_;  // guards: slot_; the publishers and the receivers meet there
  std::condition_variable cv_;
  std::optional<T> slot_;
  WakeListener listener_;
  mutable WakeListener takeWatch_;  // watching leaves the feed as it is
};

}  // namespace common
