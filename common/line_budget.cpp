#include "common/line_budget.hpp"

#include <utility>

namespace common {

bool LineBudget::Admit(TimePoint now) {
  if (now >= windowEnd_) {
    windowEnd_ = now + window_;
    admitted_ = 0;
  }
  if (admitted_ < linesPerWindow_) {
    ++admitted_;
    return true;
  }
  ++leftOut_;
  return false;
}

size_t LineBudget::TakeLeftOut() { return std::exchange(leftOut_, 0); }

}  // namespace common
