#pragma once
// How a value crosses from the command task to the sample task. A value that the command task
// sets and the sample task reads per sample or per block (a gain, a coefficient, a frequency)
// is a Setting: one lock-free atomic word, so a read in a hot loop costs a load and a setter
// never stalls the samples. Values that must change together (a filter's taps, a coefficient
// set) are built whole by the setter, outside any lock, and swapped in as one snapshot that the
// sample task takes up at its next block (a Handover). The signal blocks themselves stay plain
// objects owned by one chain; only what crosses tasks follows this rule. State that the sample
// task reports back every block and that must be read whole (a lock flag with its level) is
// Published.
// Thread-safety: a Setting's Load and Store from any task; a Handover's Edit and Peek from any
// task, its TakeUp from the sample task only; a Published value's Store from one task at a time,
// its Load from any task.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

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

// A change the setters build whole and the sample task takes up at the start of its next block:
// the setters edit the change that waits (so several before a block arrive together, in order)
// under a lock of their own, and a block reads one atomic flag and takes that lock only after a
// change. Nothing of a change is freed under the lock.
template <typename T>
class Handover {
 public:
  // edit(T&) on the change that waits, a T{} when none does.
  template <typename F>
  void Edit(F&& edit) {
    {
      std::lock_guard lock(mu_);
      if (!waiting_) waiting_.emplace();
      edit(*waiting_);
    }
    fresh_.store(true, std::memory_order_release);
  }

  // apply(T&) on the change handed over since the last TakeUp, under the lock (so a Peek never
  // sees it half applied); nothing when there is none.
  template <typename F>
  void TakeUp(F&& apply) {
    if (!fresh_.load(std::memory_order_relaxed) ||
        !fresh_.exchange(false, std::memory_order_acquire)) {
      return;
    }
    std::optional<T> taken;  // freed after the lock is left
    std::lock_guard lock(mu_);
    if (!waiting_) return;  // taken up with an earlier flag
    apply(*waiting_);
    taken.swap(waiting_);
  }

  // read(const T*), the change that waits or null, under the lock.
  template <typename F>
  auto Peek(F&& read) {
    std::lock_guard lock(mu_);
    return read(waiting_ ? &*waiting_ : nullptr);
  }

 private:
  std::mutex mu_;  // guards: waiting_
  std::optional<T> waiting_;
  std::atomic<bool> fresh_{false};  // waiting_ was edited since TakeUp last looked
};

// A value of a few words that one task stores and any task loads whole, with no lock: Store
// makes a sequence count odd, writes the words and makes it even again; a Load that sees an odd
// or a changed count around its reads reads again. So the writer never waits, and a reader
// waits only while a store is under way and never pairs the words of two stores.
template <typename T>
class Published {
 public:
  static_assert(std::is_trivially_copyable_v<T>, "a published value is copied word by word");

  explicit Published(const T& value = T{}) { Store(value); }

  void Store(const T& value) {
    std::array<uint64_t, kWords> words{};
    std::memcpy(words.data(), &value, sizeof(T));
    const uint64_t seq = seq_.load(std::memory_order_relaxed);
    seq_.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (size_t i = 0; i < kWords; ++i) words_[i].store(words[i], std::memory_order_relaxed);
    seq_.store(seq + 2, std::memory_order_release);
  }

  T Load() const {
    std::array<uint64_t, kWords> words;
    for (;;) {
      const uint64_t before = seq_.load(std::memory_order_acquire);
      for (size_t i = 0; i < kWords; ++i) words[i] = words_[i].load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (before % 2 == 0 && seq_.load(std::memory_order_relaxed) == before) break;
    }
    T value;
    std::memcpy(static_cast<void*>(&value), words.data(), sizeof(T));
    return value;
  }

 private:
  static constexpr size_t kWords = (sizeof(T) + sizeof(uint64_t) - 1) / sizeof(uint64_t);

  std::atomic<uint64_t> seq_{0};
  std::array<std::atomic<uint64_t>, kWords> words_{};
};

}  // namespace vesk::dsp
