#pragma once
// BlockHistory: the newest n samples of a stream, kept as the blocks they arrived in rather than
// copied into a ring. A reader takes them as runs of those blocks, which it transforms on its way
// out (a spectrum line windows them into its transform), so no sample is copied to be kept; the
// places before the first block, while fewer than n samples have come, are the reader's to fill
// with zeros, as a fresh RingCycle holds. Blocks are moved in and dropped once newer ones cover n.
// Owned by one task: no method may run beside another.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <span>
#include <utility>
#include <vector>

namespace vesk::dsp::buffers {

template <typename T>
class BlockHistory {
 public:
  // Keeps at least the newest n samples.
  explicit BlockHistory(size_t n) : n_(n) {}

  void Push(std::vector<T>&& block) {
    if (block.empty()) return;
    held_ += block.size();
    blocks_.push_back(std::move(block));
    while (held_ - blocks_.front().size() >= n_) {
      held_ -= blocks_.front().size();
      blocks_.pop_front();
    }
  }

  // Calls run(samples, at) for the runs of the newest n samples, newest first, where at is the
  // place of the run's first sample among the n (0 the oldest); returns the count of places at
  // the front that no sample reached yet.
  template <typename Run>
  size_t ForNewest(Run&& run) const {
    size_t end = n_;
    for (auto it = blocks_.rbegin(); it != blocks_.rend() && end > 0; ++it) {
      const size_t take = std::min(end, it->size());
      end -= take;
      run(std::span<const T>(*it).last(take), end);
    }
    return end;
  }

  size_t Size() const { return n_; }

 private:
  size_t n_;
  size_t held_ = 0;  // samples in blocks_
  std::deque<std::vector<T>> blocks_;
};

}  // namespace vesk::dsp::buffers
