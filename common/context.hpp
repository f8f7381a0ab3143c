#pragma once
// Cancelation and deadlines, tree-shaped: canceling a context cancels all contexts made from
// it. A Context is a cheap handle; copies share one state. The cancel function of a context
// may be called any number of times, from any thread.
// Thread-safe: all operations.

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "common/clock.hpp"
#include "common/error.hpp"

namespace common {

inline const Error ErrCanceled{"context canceled"};
inline const Error ErrDeadlineExceeded{"context deadline exceeded"};

using CancelFunc = std::function<void()>;

class Context {
 public:
  struct State;

  // Unregisters its callback when destroyed. Move-only.
  class Registration {
   public:
    Registration() = default;
    Registration(std::shared_ptr<State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
    Registration(Registration&& other) noexcept { *this = std::move(other); }
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { Release(); }
    void Release();

   private:
    std::shared_ptr<State> state_;
    uint64_t id_ = 0;
  };

  // A context that never ends.
  Context();
  static Context Background() { return Context(); }

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once Done, otherwise an empty Status.
  Status Err() const;
  // Blocks until the context ends.
  void Wait() const;
  // Blocks for at most d of real time; true when the context ended.
  bool WaitFor(Duration d) const;
  // Runs fn once when the context ends, on the thread that ends it, or at once on this thread
  // when it has already ended. fn must not block for long.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d,
                                                    Clock& clock);

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Ends with ErrDeadlineExceeded d from now on clock, unless canceled or its parent ends first.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d,
                                           Clock& clock = SystemClock());

// Waits d on clock; ErrCanceled/ErrDeadlineExceeded when ctx ends first.
Status Sleep(const Context& ctx, Duration d, Clock& clock = SystemClock());

}  // namespace common
