/*
 * Finds or creates a named site's limited line under one lock, and sends counts of left-out lines
 * to the process logger.
 */
#include "vesk/pkg/logs/limited.hpp"

#include <utility>

namespace vesk::logs {

void SetLimitsOff(bool off) { Std().Log().SetUnlimited(off); }

Limited::Limited(std::string name, common::Clock& clock)
    : name_(std::move(name)),
      site_(kLinesPerSecond, std::chrono::seconds(1), kLinesWhileFlooded, clock,
            [this](const common::LimitedSite::LeftOut& leftOut) { report(leftOut); }) {}

void Limited::report(const common::LimitedSite::LeftOut& leftOut) {
  // Goes to Std() directly, so the count spends none of this site's own budget.
  Std().Logf(static_cast<Level>(leftOut.level),
             Site("%s: %d more lines like this left out", leftOut.where), name_, leftOut.count);
}

Limited& Lines::Line(std::string_view site) {
  std::lock_guard lock(mu_);
  auto line = lines_.find(site);
  // The reference stays valid after the unlock: entries live on the heap and are never erased.
  if (line != lines_.end()) return *line->second;
  // Checked after the lookup, so with 1024 names stored those still get their own line.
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
