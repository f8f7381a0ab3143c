#include "vesk/pkg/logs/limited.hpp"

#include <utility>

namespace vesk::logs {

Limited::Limited(std::string name, common::Clock& clock) : name_(std::move(name)), clock_(clock) {}

Limited::~Limited() {
  std::unique_ptr<common::Timer> timer;
  {
    std::lock_guard lock(mu_);
    timer = std::move(report_);
  }
  // Outside the lock: dropping the timer waits for a report that is running, which takes it.
  timer.reset();
  report();
}

bool Limited::admit(Level level) {
  std::lock_guard lock(mu_);
  common::TimePoint now = clock_.Now();
  if (budget_.Admit(now)) return true;
  // The first line left out arms the report. An earlier report's timer has taken its count
  // by then, so replacing it waits at most for its last log line.
  const bool first = budget_.LeftOut() == 1;
  if (first || level > skippedLevel_) skippedLevel_ = level;
  if (first) report_ = clock_.AfterFunc(budget_.WindowEnd() - now, [this] { report(); });
  return false;
}

void Limited::report() {
  size_t skipped = 0;
  Level level = Level::ERROR;
  {
    std::lock_guard lock(mu_);
    skipped = budget_.TakeLeftOut();
    level = skippedLevel_;
  }
  if (skipped > 0) Std().Logf(level, "%s: %d more lines like this left out", name_, skipped);
}

}  // namespace vesk::logs
