#include "common/line_budget.hpp"

#include <utility>

namespace common {

LineBudget::LineBudget(Budget budget) : budget_(budget) { passed_.reserve(budget_.lines); }

bool LineBudget::Admit(TimePoint now) {
  if (passed_.size() < budget_.lines) {
    passed_.push_back(now);
    return true;
  }
  if (budget_.lines > 0 && now >= passed_[oldest_] + budget_.window) {
    passed_[oldest_] = now;
    oldest_ = (oldest_ + 1) % passed_.size();
    return true;
  }
  ++leftOut_;
  return false;
}

size_t LineBudget::TakeLeftOut() { return std::exchange(leftOut_, 0); }

TimePoint LineBudget::NextFree() const {
  if (passed_.size() < budget_.lines) return TimePoint::min();
  return budget_.lines == 0 ? TimePoint::max() : passed_[oldest_] + budget_.window;
}

void LineBudget::Reset() {
  passed_.clear();
  oldest_ = 0;
  leftOut_ = 0;
}

}  // namespace common
