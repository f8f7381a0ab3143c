#pragma once
// How the modem manager's values cross between the command task and the sample tasks (the other
// blocks take their commands through their owner's inbox, common/inbox.hpp). A value that the
// command task sets and a sample task reads per block (the mode, the stereo choice) is a
// Setting: one lock-free atomic word, so a read in a hot loop costs a load and a setter never
// stalls the samples. State that the sample task reports back every block and that must be read
// whole (a lock flag with its level) is Published.
// Thread-safety: a Setting's Load and Store from any task; a Published value's Store from one
// task at a time, its Load from any task.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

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
