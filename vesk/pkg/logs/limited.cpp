#include "vesk/pkg/logs/limited.hpp"

#include <atomic>
#include <utility>

namespace vesk::logs {
namespace {
std::atomic<bool> limitsOff{false};  // guards: the tests' switch; read by every limited line
}  // namespace

void SetLimitsOff(bool off) { limitsOff.store(off, std::memory_order_relaxed); }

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

void Limited::Reset() {
  std::unique_ptr<common::Timer> timer;
  {
    std::lock_guard lock(mu_);
    budget_.Reset();
    skippedLevel_ = Level::DEBUG;
    timer = std::move(report_);
  }
  timer.reset();
}

bool Limited::admit(Level level, const std::source_location& where) {
  if (limitsOff.load(std::memory_order_relaxed)) return true;
  std::lock_guard lock(mu_);
  common::TimePoint now = clock_.Now();
  if (budget_.Admit(now)) return true;
  // The first line left out arms the report. An earlier report's timer has taken its count
  // by then, so replacing it waits at most for its last log line.
  const bool first = budget_.LeftOut() == 1;
  if (first || level > skippedLevel_) skippedLevel_ = level;
  if (first) skippedAt_ = where;
  if (first) report_ = clock_.AfterFunc(budget_.WindowEnd() - now, [this] { report(); });
  return false;
}

void Limited::report() {
  size_t skipped = 0;
  Level level = Level::ERROR;
  std::source_location where;
  {
    std::lock_guard lock(mu_);
    skipped = budget_.TakeLeftOut();
    level = skippedLevel_;
    where = skippedAt_;
  }
  if (skipped > 0) {
    Std().Logf(level, Site("%s: %d more lines like this left out", where), name_, skipped);
  }
}

Limited& Lines::Line(std::string_view site) {
  std::lock_guard lock(mu_);
  auto line = lines_.find(site);
  if (line != lines_.end()) return *line->second;
  if (lines_.size() >= kMaxSites) return others_;
  return *lines_.emplace(std::string(site), std::make_unique<Limited>(std::string(site)))
              .first->second;
}

void Lines::Reset() {
  std::lock_guard lock(mu_);
  for (auto& [site, line] : lines_) line->Reset();
  others_.Reset();
}

Lines& ProcessLines() {
  static Lines* const lines = new Lines();
  return *lines;
}

Limited& Line(std::string_view site) { return ProcessLines().Line(site); }

}  // namespace vesk::logs
