#pragma once
// A bounded queue between tasks whose items may name the setting they set (a user's start or
// stop of the radio, a receiver's tuning): a flood may lose other items, never the newest of a
// setting. A full queue refuses a new item of no setting, which the caller drops; an item of a
// setting takes the place of the newest item of that setting still waiting, after the others,
// or, when none waits, one of settingPlaces places beyond the capacity. So the last word on each
// setting is always taken, after what was sent before it, as long as the settings are fewer than
// those places. While there is room every item waits its turn, so a stop and a start that follow
// each other both arrive.
// Recv, Close and the watchers behave as Chan's (common/chan.hpp).
// Thread-safe: all operations.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/chan.hpp"
#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"

namespace common {

template <typename T>
class SettingQueue {
 public:
  static constexpr size_t kSettingPlaces = 64;

  explicit SettingQueue(size_t capacity, size_t settingPlaces = kSettingPlaces)
      : capacity_(capacity), settingPlaces_(settingPlaces) {}
  SettingQueue(const SettingQueue&) = delete;
  SettingQueue& operator=(const SettingQueue&) = delete;

  // An item of no setting. False when the capacity is taken or the queue is closed; the item is
  // then dropped.
  bool TrySend(T item) { return post({}, std::move(item)); }
  // An item of setting (see above). False when closed, or full with every setting place taken.
  bool Post(std::string_view setting, T item) { return post(setting, std::move(item)); }
  // Waits for room for an item of no setting; ErrClosed when closed, the context's error when it
  // ends first.
  [[nodiscard]] Status Send(const Context& ctx, T item) {
    Context::Registration wake;  // released after the lock: its callback takes the lock
    std::unique_lock lock(mu_);
    if (!closed_ && items_.size() >= capacity_ && !ctx.Done()) {
      wake = wakeOn(lock, ctx);
      notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || ctx.Done(); });
    }
    if (closed_) return Fail(ErrClosed);
    if (items_.size() >= capacity_) return ctx.Err();
    items_.push_back({std::move(item), {}});
    lock.unlock();
    added();
    return {};
  }

  // Waits for an item. Queued items are still delivered after Close; then ErrClosed.
  [[nodiscard]] Result<T> Recv(const Context& ctx) {
    Context::Registration wake;
    std::unique_lock lock(mu_);
    if (items_.empty() && !closed_ && !ctx.Done()) {
      wake = wakeOn(lock, ctx);
      notEmpty_.wait(lock, [&] { return !items_.empty() || closed_ || ctx.Done(); });
    }
    return take(lock, ctx);
  }
  // As Recv, but gives up with ErrTimeout after timeout of real time (for tests and tools).
  [[nodiscard]] Result<T> RecvFor(Duration timeout, const Context& ctx = Context()) {
    Context::Registration wake;
    std::unique_lock lock(mu_);
    if (items_.empty() && !closed_ && !ctx.Done()) {
      wake = wakeOn(lock, ctx);
      if (!notEmpty_.wait_for(lock, timeout,
                              [&] { return !items_.empty() || closed_ || ctx.Done(); })) {
        return Fail(ErrTimeout);
      }
    }
    return take(lock, ctx);
  }
  std::optional<T> TryRecv() {
    std::unique_lock lock(mu_);
    if (items_.empty()) return std::nullopt;
    return pop(lock);
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  // Every item that waits, those in setting places included.
  size_t Len() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Cap() const { return capacity_; }
  // As Chan's: fn after every change of length, for tests.
  [[nodiscard]] WakeListener::Listening OnLengthChange(std::function<void()> fn) const {
    return lengthWatch_.Listen(std::move(fn));
  }

 private:
  struct waiting {
    T item;
    std::string setting;  // empty for an item of no setting
  };

  bool post(std::string_view setting, T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      if (items_.size() >= capacity_) {
        if (setting.empty()) return false;
        auto newest = std::find_if(items_.rbegin(), items_.rend(),
                                   [&](const waiting& w) { return w.setting == setting; });
        if (newest != items_.rend()) {
          items_.erase(std::next(newest).base());
        } else if (items_.size() >= capacity_ + settingPlaces_) {
          return false;
        }
      }
      items_.push_back({std::move(item), std::string(setting)});
    }
    added();
    return true;
  }

  void added() {
    notEmpty_.notify_one();
    lengthWatch_.Notify();
  }

  // Registered with the lock released: a context that has just ended runs the callback at once,
  // and the callback takes the lock.
  Context::Registration wakeOn(std::unique_lock<std::mutex>& lock, const Context& ctx) {
    lock.unlock();
    Context::Registration reg = ctx.OnDone([this] {
      // Taking the lock orders the wake-up after the waiter's check of ctx.Done().
      { std::lock_guard ordered(mu_); }
      notEmpty_.notify_all();
      notFull_.notify_all();
    });
    lock.lock();
    return reg;
  }

  [[nodiscard]] Result<T> take(std::unique_lock<std::mutex>& lock, const Context& ctx) {
    if (items_.empty()) {
      if (closed_) return Fail(ErrClosed);
      return Fail(ctx.Err().error());
    }
    return pop(lock);
  }

  T pop(std::unique_lock<std::mutex>& lock) {
    T item = std::move(items_.front().item);
    items_.pop_front();
    lock.unlock();
    notFull_.notify_one();
    lengthWatch_.Notify();
    return item;
  }

  const size_t capacity_;
  const size_t settingPlaces_;
  mutable std::mutex mu_;  // guards: items_, closed_
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<waiting> items_;
  bool closed_ = false;
  mutable WakeListener lengthWatch_;  // watching leaves the queue as it is
};

}  // namespace common
