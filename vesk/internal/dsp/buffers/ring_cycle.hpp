#pragma once
// RingCycle: an overwriting history of the most recent elements, read without being consumed.
// It always holds exactly Size() elements (zeros until written), so a reader can take the newest
// frame of any length up to the size at any time; a writer never waits and is never refused.
// Owned by one task: no method may run beside another.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace vesk::dsp::buffers {

template <typename T>
class RingCycle {
 public:
  // size is rounded up to a power of two; size <= 0 is a programming error.
  explicit RingCycle(int64_t size)
      : buf_(roundedSize(size)), mask_(static_cast<int64_t>(buf_.size()) - 1) {}
  RingCycle(const RingCycle&) = delete;
  RingCycle& operator=(const RingCycle&) = delete;

  // Appends data as the newest elements, overwriting the oldest.
  void Write(std::span<const T> data) {
    if (data.empty()) return;
    const int64_t size = static_cast<int64_t>(buf_.size());
    if (static_cast<int64_t>(data.size()) > size) {
      // Only the last Size() elements survive; the write position ends where writing them all
      // would have left it.
      ptrWrite_ = (ptrWrite_ + static_cast<int64_t>(data.size()) - size) & mask_;
      data = data.last(static_cast<size_t>(size));
    }
    const int64_t n = static_cast<int64_t>(data.size());
    const int64_t first = std::min(n, size - ptrWrite_);
    std::copy_n(data.begin(), first, buf_.begin() + ptrWrite_);
    std::copy(data.begin() + first, data.end(), buf_.begin());
    ptrWrite_ = (ptrWrite_ + n) & mask_;
  }

  // Copies the newest dst.size() elements into dst, oldest first; removes nothing. A dst longer
  // than Size() is a programming error.
  void Read(std::span<T> dst) const {
    const auto [older, newer] = Newest(dst.size());
    std::copy(older.begin(), older.end(), dst.begin());
    std::copy(newer.begin(), newer.end(), dst.begin() + static_cast<std::ptrdiff_t>(older.size()));
  }

  // The newest n elements, oldest first, in place: the two runs of the buffer they lie in (the
  // second empty unless they wrap), valid until the next Write, for a reader that transforms
  // them on its way out instead of copying them first. n above Size() is a programming error.
  std::pair<std::span<const T>, std::span<const T>> Newest(size_t n) const {
    if (n > buf_.size()) common::Fatal("buffer is too small");
    const size_t start = static_cast<size_t>((ptrWrite_ - static_cast<int64_t>(n)) & mask_);
    const size_t first = std::min(n, buf_.size() - start);
    const std::span<const T> all(buf_);
    return {all.subspan(start, first), all.first(n - first)};
  }

  int64_t Size() const { return static_cast<int64_t>(buf_.size()); }

  // Back to the fresh state: all zeros.
  void Clear() {
    ptrWrite_ = 0;
    std::fill(buf_.begin(), buf_.end(), T{});
  }

 private:
  static size_t roundedSize(int64_t size) {
    if (size <= 0) common::Fatal("buffers: ring cycle size must be positive");
    return std::bit_ceil(static_cast<uint64_t>(size));
  }

  std::vector<T> buf_;
  const int64_t mask_;
  int64_t ptrWrite_ = 0;  // where the next element goes; the one before it is the newest
};

}  // namespace vesk::dsp::buffers
