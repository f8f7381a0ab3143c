#pragma once
// How a value crosses from the command task to the sample task. A value that the command task
// sets and the sample task reads per sample or per block (a gain, a coefficient, a frequency)
// is a Setting: one lock-free atomic word, so a read in a hot loop costs a load and a setter
// never stalls the samples. Values that must change together (a filter's taps, a coefficient
// set) are built whole by the setter, outside any lock, and swapped in as one snapshot that the
// sample task takes up at its next block. The signal blocks themselves stay plain objects owned
// by one chain; only what crosses tasks follows this rule.
// Thread-safety: Load and Store from any task.

#include <atomic>

namespace vesk::dsp {

template <typename T>
class Setting {
 public:
  static_assert(std::atomic<T>::is_always_lock_free, "a setting is one lock-free word");

  explicit Setting(T value) : value_(value) {}

  // Relaxed: a setting orders nothing else around it; a read sees the newest store of the
  // setter's task within a read or two.
  T Load() const { return value_.load(std::memory_order_relaxed); }
  void Store(T value) { value_.store(value, std::memory_order_relaxed); }

 private:
  std::atomic<T> value_;
};

}  // namespace vesk::dsp
