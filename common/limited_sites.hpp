#pragma once
// Every log site of a program limited by itself. A site is the place in the code that logs (its
// source location), or a name where one place logs for many (a library's sink names the
// library's own place); each has its own LineBudget, by default 36 lines in any 10 s, which the
// place may change. The lines a site leaves out are counted exactly and their count is handed to
// the program's report, on a timer of the clock, once the site may write again and never twice
// within one window: a flood of one site leaves at most its budget's lines and one count in any
// window, and the lines written plus the counts reported equal the calls. A site that logged
// before is found with two short locks and no allocation; the site of a place reached from
// several translation units (an inline function) is one site.
// Thread-safe: all public methods.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/clock.hpp"
#include "common/line_budget.hpp"

namespace common {

// What a call says of its site: nothing (the place, on the default budget), another budget, or a
// name that is the site instead of the place.
struct SiteLimit {
  constexpr SiteLimit() = default;
  constexpr explicit SiteLimit(Budget lines) : budget(lines) {}
  constexpr explicit SiteLimit(std::string_view site) : name(site) {}

  Budget budget;
  std::string_view name;  // empty: the site is the place in the code
};

class LimitedSites {
 public:
  // Past this many names the rest share one site, so names that outside input could vary never
  // grow the set without bound.
  static constexpr size_t kMaxNamedSites = 1024;

  struct LeftOut {
    size_t count = 0;
    int32_t level = 0;           // the highest among them
    std::source_location where;  // where the first of them was logged
    std::string_view name;       // a named site's name
  };
  // Called on the clock's timer thread; it writes the count's line and must not
  // log through a limited site.
  using Report = std::function<void(const LeftOut& leftOut)>;

  explicit LimitedSites(Report report, Clock& clock = SystemClock());
  // Disarms the reports; a count not yet reported is dropped.
  ~LimitedSites();
  LimitedSites(const LimitedSites&) = delete;
  LimitedSites& operator=(const LimitedSites&) = delete;

  // True when a line of level, logged at where, may be written now; otherwise it is counted.
  // The first call of a site sets its budget.
  bool Admit(const std::source_location& where, int32_t level, const SiteLimit& limit = {});
  // Every site as new, timed by clock from now on; counts not yet reported are dropped.
  void Reset(Clock& clock);
  void Reset() { Reset(*clock_.load()); }

 private:
  struct Site;
  // A place as the compiler gives it: the same place in another translation unit may come with
  // another file pointer, so a place new to the stripes is looked up by its text.
  struct Place {
    const char* file;
    uint_least32_t line;
    uint_least32_t column;
    bool operator==(const Place&) const = default;
  };
  struct PlaceHash {
    size_t operator()(const Place& p) const;
  };
  struct Stripe {
    std::mutex mu;  // guards: sites; the loggers of the places in this stripe meet here
    std::unordered_map<Place, Site*, PlaceHash> sites;
  };
  static constexpr size_t kStripes = 16;

  Site& find(const std::source_location& where, const SiteLimit& limit);
  Site& named(std::string_view name, const Budget& budget);
  void report(Site& site);
  template <typename Fn>
  void forEachSite(Fn fn);

  const Report report_;
  std::atomic<Clock*> clock_;
  std::array<Stripe, kStripes> stripes_;
  std::mutex sitesMu_;  // guards: byText_, byName_, others_; a place's first call meets here
  std::unordered_map<std::string, std::unique_ptr<Site>> byText_;
  std::map<std::string, std::unique_ptr<Site>, std::less<>> byName_;
  std::unique_ptr<Site> others_;  // the names past kMaxNamedSites
};

}  // namespace common
