#pragma once
// The budget of a log site that outside input can reach at any rate: within each window the
// first few lines pass and the rest are only counted, so a flood leaves a few lines per window
// instead of filling the log. A window that comes right after one that left lines out may pass
// fewer, so a flood that goes on leaves fewer lines than its first window did. The loggers'
// limited sites build on it and say how the count of those left out is reported. Not
// thread-safe: its owner holds a lock around it.

#include <cstddef>

#include "common/clock.hpp"

namespace common {

class LineBudget {
 public:
  LineBudget(size_t linesPerWindow, Duration window)
      : LineBudget(linesPerWindow, window, linesPerWindow) {}
  // linesWhileFlooded: what a window passes when it begins within one window of the end of a
  // window that left lines out.
  LineBudget(size_t linesPerWindow, Duration window, size_t linesWhileFlooded)
      : linesPerWindow_(linesPerWindow), linesWhileFlooded_(linesWhileFlooded), window_(window) {}

  // True when a line may be written at now; otherwise it is counted as left out. A window
  // begins with the first line after the last one ended.
  bool Admit(TimePoint now);
  // The lines left out since the last take.
  size_t LeftOut() const { return leftOut_; }
  size_t TakeLeftOut();
  // When the window that holds the last admitted line ends.
  TimePoint WindowEnd() const { return windowEnd_; }
  // As just made: no window open, nothing left out.
  void Reset();

 private:
  const size_t linesPerWindow_;
  const size_t linesWhileFlooded_;
  const Duration window_;
  TimePoint windowEnd_{};
  size_t admitted_ = 0;
  size_t leftOut_ = 0;
  size_t leftOutInWindow_ = 0;
  bool flooded_ = false;
};

}  // namespace common
