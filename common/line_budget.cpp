#include "common/line_budget.hpp"

#include <utility>

namespace common {

bool LineBudget::Admit(TimePoint now) {
  if (now >= windowEnd_) {
    flooded_ = leftOutInWindow_ > 0 && now < windowEnd_ + window_;
    windowEnd_ = now + window_;
    admitted_ = 0;
    leftOutInWindow_ = 0;
  }
  if (admitted_ < (flooded_ ? linesWhileFlooded_ : linesPerWindow_)) {
    ++admitted_;
    return true;
  }
  ++leftOut_;
  ++leftOutInWindow_;
  return false;
}

size_t LineBudget::TakeLeftOut() { return std::exchange(leftOut_, 0); }

void LineBudget::Reset() {
  windowEnd_ = {};
  admitted_ = 0;
  leftOut_ = 0;
  leftOutInWindow_ = 0;
  flooded_ = false;
}

}  // namespace common
