#pragma once
// Ring: a fixed-capacity first-in first-out queue that moves whole blocks or nothing, for
// re-cutting a task's samples (or bytes) into blocks of another length. Nothing waits: a write
// that does not fit and a read that cannot be filled answer false at once and change nothing, so
// the caller decides whether to drop, count or retry.
// Owned by one task: no method may run beside another.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.hpp"

namespace vesk::dsp::buffers {

template <typename T>
class Ring {
 public:
  // capacity must be a power of two (users pass 2048, 8192, 32768 and 131072).
  explicit Ring(uint32_t capacity) : buffer_(capacity), mask_(capacity - 1) {
    if (!std::has_single_bit(capacity)) {
      common::Fatal("buffers: ring size must be a power of two");
    }
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // Stores all of data and gives true, or stores nothing and gives false when the free room is
  // smaller than data.
  bool Write(std::span<const T> data) {
    if (data.empty()) return true;
    const size_t room = buffer_.size() - filled_;
    if (data.size() > room) return false;
    const uint32_t n = static_cast<uint32_t>(data.size());
    const uint32_t first = std::min<uint32_t>(n, static_cast<uint32_t>(buffer_.size()) - writePtr_);
    std::copy_n(data.begin(), first, buffer_.begin() + writePtr_);
    std::copy(data.begin() + first, data.end(), buffer_.begin());
    writePtr_ = (writePtr_ + n) & mask_;
    filled_ += n;
    return true;
  }

  // Fills dst with the oldest elements and removes them, giving true; gives false, removing
  // nothing and leaving dst untouched, when fewer than dst.size() are stored.
  bool Read(std::span<T> dst) {
    if (dst.empty()) return true;
    if (filled_ < dst.size()) return false;
    const uint32_t n = static_cast<uint32_t>(dst.size());
    const uint32_t first = std::min<uint32_t>(n, static_cast<uint32_t>(buffer_.size()) - readPtr_);
    std::copy_n(buffer_.begin() + readPtr_, first, dst.begin());
    std::copy_n(buffer_.begin(), n - first, dst.begin() + first);
    readPtr_ = (readPtr_ + n) & mask_;
    filled_ -= n;
    return true;
  }

  // The number of stored elements.
  uint32_t SizeForRead() const { return filled_; }

  uint32_t Capacity() const { return static_cast<uint32_t>(buffer_.size()); }

  // Empties the ring and zeroes its storage.
  void Clear() {
    readPtr_ = writePtr_ = filled_ = 0;
    std::fill(buffer_.begin(), buffer_.end(), T{});
  }

 private:
  std::vector<T> buffer_;
  const uint32_t mask_;
  uint32_t readPtr_ = 0;   // the oldest stored element
  uint32_t writePtr_ = 0;  // always (readPtr_ + filled_) & mask_
  uint32_t filled_ = 0;
};

}  // namespace vesk::dsp::buffers
