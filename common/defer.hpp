#pragma once
// Defer runs a function when its scope ends, on every path out of it: the undoing of a step
// written next to the step, in place of a one-off struct with a destructor. Deferred functions
// run in the reverse order of their Defers, and must not throw.
// Thread-safety: a local of the task that made it.

#include <utility>

namespace common {

template <typename F>
class [[nodiscard]] Defer {
 public:
  explicit Defer(F fn) : fn_(std::move(fn)) {}
  ~Defer() { fn_(); }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  F fn_;
};

}  // namespace common
