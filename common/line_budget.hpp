#pragma once
// The budget of one log site: at most `lines` lines in any `window` (a sliding window over the
// times of the lines it passed), the rest only counted, so a site that outside input can reach at
// any rate leaves a few dozen lines a window instead of filling the log. The loggers' limited
// sites (common/limited_sites.hpp) build on it and report the count. Not thread-safe: its owner
// holds a lock around it.

#include <chrono>
#include <cstddef>
#include <vector>

#include "common/clock.hpp"

namespace common {

struct Budget {
  size_t lines = 36;  // at least 1
  Duration window = std::chrono::seconds(10);
};

class LineBudget {
 public:
  explicit LineBudget(Budget budget = {});

  // True when fewer than budget.lines lines passed in the window that ends at now; otherwise the
  // line is counted as left out.
  bool Admit(TimePoint now);
  // The lines left out since the last take.
  size_t LeftOut() const { return leftOut_; }
  size_t TakeLeftOut();
  // The earliest time at which a line passes again.
  TimePoint NextFree() const;
  const Budget& Limits() const { return budget_; }
  // As just made: nothing passed, nothing left out.
  void Reset();

 private:
  const Budget budget_;
  std::vector<TimePoint> passed_;  // a ring of the last budget_.lines lines' times
  size_t oldest_ = 0;              // index in passed_ once it is full
  size_t leftOut_ = 0;
};

}  // namespace common
