#include "common/limited_sites.hpp"

#include <algorithm>
#include <vector>

#include "common/format.hpp"

namespace common {

struct LimitedSites::Site {
  Site(const Budget& limits, std::string siteName) : budget(limits), name(std::move(siteName)) {}

  std::mutex mu;  // guards: all below; the loggers of the site and its report's timer meet here
  LineBudget budget;
  const std::string name;
  int32_t level = 0;
  std::source_location where;
  bool armed = false;  // a report of the count is due
  TimePoint reported = TimePoint::min();
  std::unique_ptr<Timer> timer;
};

size_t LimitedSites::PlaceHash::operator()(const Place& p) const {
  const size_t h = std::hash<const void*>()(p.file);
  return h ^ ((static_cast<size_t>(p.line) << 16 | p.column) * 0x9e3779b97f4a7c15ULL);
}

LimitedSites::LimitedSites(Report report, Clock& clock)
    : report_(std::move(report)), clock_(&clock) {}

LimitedSites::~LimitedSites() {
  // Drops every site's timer, after a report that runs now.
  forEachSite([](Site&) {});
}

bool LimitedSites::Admit(const std::source_location& where, int32_t level, const SiteLimit& limit) {
  Site& site = limit.name.empty() ? find(where, limit) : named(limit.name, limit.budget);
  std::lock_guard lock(site.mu);
  // Read under the site's lock, so a Reset that changes it also finds this site's timer.
  Clock& clock = *clock_.load();
  const TimePoint now = clock.Now();
  if (site.budget.Admit(now)) return true;
  if (site.budget.LeftOut() == 1) {
    site.level = level;
    site.where = where;
  }
  site.level = std::max(site.level, level);
  if (!site.armed) {
    site.armed = true;
    const TimePoint due =
        std::max(site.budget.NextFree(), site.reported + site.budget.Limits().window);
    const Duration in = std::max(due - now, Duration::zero());
    if (site.timer) {
      site.timer->Reset(in);
    } else {
      site.timer = clock.AfterFunc(in, [this, &site] { report(site); });
    }
  }
  return false;
}

LimitedSites::Site& LimitedSites::find(const std::source_location& where, const SiteLimit& limit) {
  const Place place{where.file_name(), where.line(), where.column()};
  const size_t hash = PlaceHash()(place);
  Stripe& stripe = stripes_[hash % kStripes];
  {
    std::lock_guard lock(stripe.mu);
    if (auto it = stripe.sites.find(place); it != stripe.sites.end()) return *it->second;
  }
  Site* site;
  {
    std::lock_guard lock(sitesMu_);
    auto& held = byText_[Sprintf("%s:%d:%d", where.file_name(), where.line(), where.column())];
    if (!held) held = std::make_unique<Site>(limit.budget, std::string());
    site = held.get();
  }
  std::lock_guard lock(stripe.mu);
  return *stripe.sites.emplace(place, site).first->second;
}

LimitedSites::Site& LimitedSites::named(std::string_view name, const Budget& budget) {
  std::lock_guard lock(sitesMu_);
  if (auto it = byName_.find(name); it != byName_.end()) return *it->second;
  if (byName_.size() >= kMaxNamedSites) {
    if (!others_) others_ = std::make_unique<Site>(budget, "other sites");
    return *others_;
  }
  return *byName_.emplace(std::string(name), std::make_unique<Site>(budget, std::string(name)))
              .first->second;
}

void LimitedSites::report(Site& site) {
  LeftOut leftOut;
  {
    std::lock_guard lock(site.mu);
    site.armed = false;
    site.reported = clock_.load()->Now();
    leftOut = {site.budget.TakeLeftOut(), site.level, site.where, site.name};
  }
  if (leftOut.count > 0) report_(leftOut);
}

void LimitedSites::Reset(Clock& clock) {
  clock_.store(&clock);
  forEachSite([](Site& site) {
    site.budget.Reset();
    site.level = 0;
    site.armed = false;
    site.reported = TimePoint::min();
  });
}

template <typename Fn>
void LimitedSites::forEachSite(Fn fn) {
  std::vector<std::unique_ptr<Timer>> timers;
  {
    std::lock_guard lock(sitesMu_);
    auto each = [&](Site& site) {
      std::lock_guard siteLock(site.mu);
      fn(site);
      timers.push_back(std::move(site.timer));
    };
    for (auto& [text, site] : byText_) each(*site);
    for (auto& [name, site] : byName_) each(*site);
    if (others_) each(*others_);
  }
  // Outside the locks: dropping a timer waits for its report if that runs now, which takes the
  // site's lock.
  timers.clear();
}

}  // namespace common
