#include "common/limited_site.hpp"

#include <utility>

namespace common {

LimitedSite::LimitedSite(size_t linesPerWindow, Duration window, size_t linesWhileFlooded,
                         Clock& clock, Report report)
    : clock_(clock),
      report_(std::move(report)),
      budget_(linesPerWindow, window, linesWhileFlooded) {}

LimitedSite::~LimitedSite() {
  std::unique_ptr<Timer> timer;
  {
    std::lock_guard lock(mu_);
    timer = std::move(timer_);
  }
  // Outside the lock: dropping the timer waits for a report that is running, which takes it.
  timer.reset();
  report();
}

void LimitedSite::Reset() {
  std::unique_ptr<Timer> timer;
  {
    std::lock_guard lock(mu_);
    budget_.Reset();
    skipped_ = {};
    timer = std::move(timer_);
  }
  timer.reset();
}

bool LimitedSite::Admit(int32_t level, const std::source_location& where, size_t* leftOut) {
  std::lock_guard lock(mu_);
  TimePoint now = clock_.Now();
  if (budget_.Admit(now)) {
    if (!report_) {
      const size_t taken = budget_.TakeLeftOut();
      if (leftOut) *leftOut = taken;
    }
    return true;
  }
  const bool first = budget_.LeftOut() == 1;
  if (first || level > skipped_.level) skipped_.level = level;
  if (first) skipped_.where = where;
  // The first line left out arms the report. An earlier report's timer has taken its count
  // by then, so replacing it waits at most for its last log line.
  if (first && report_) timer_ = clock_.AfterFunc(budget_.WindowEnd() - now, [this] { report(); });
  return false;
}

void LimitedSite::report() {
  if (!report_) return;
  LeftOut skipped;
  {
    std::lock_guard lock(mu_);
    skipped = skipped_;
    skipped.count = budget_.TakeLeftOut();
  }
  if (skipped.count > 0) report_(skipped);
}

}  // namespace common
