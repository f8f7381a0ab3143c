#pragma once
// The newest value of a state that one task writes and other tasks look at when they need it: a
// radio's latest telemetry record, its front-panel word. Unlike a Feed, reading leaves the value
// in place, so every reader sees the newest one as often as it asks, and nobody is woken by a new
// one. The value is copied in and out under a short lock: T is a small record, or a shared_ptr to
// one that is never changed once set.
// Thread-safety: all operations.

#include <mutex>
#include <utility>

namespace common {

template <typename T>
class Latest {
 public:
  Latest() = default;
  explicit Latest(T initial) : value_(std::move(initial)) {}
  Latest(const Latest&) = delete;
  Latest& operator=(const Latest&) = delete;

  void Set(T value) {
    {
      std::lock_guard lock(mu_);
      std::swap(value_, value);
    }
    // The replaced value dies here, after the lock: readers never wait for its destructor.
  }
  T Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;  // guards: value_; the writing task and its readers meet there
  T value_{};
};

}  // namespace common
