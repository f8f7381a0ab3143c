#pragma once
// A log line that outside input can repeat at any rate (one failure per relay message, per user
// command, per datagram). Within each second the first kLinesPerSecond lines of one site are
// logged and the rest only counted; while the flood goes on, kLinesWhileFlooded a second; when
// a second that left lines out is over, one line gives their count, at the highest level among
// them and at the place of the code that logged them. A flood thus leaves a few lines a second
// instead of pushing everything else out of the log ring. Every such site has one Limited: a member
// of the object that logs, or, for a site no object owns (a signal block's setter, the WebRTC
// library's lines), the process's own by the site's name (Line). Thread-safe: all public methods.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/limited_site.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::logs {

inline constexpr size_t kLinesPerSecond = 5;
inline constexpr size_t kLinesWhileFlooded = 1;

class Limited {
 public:
  // name begins the line of the count: "<name>: 12 more lines like this left out".
  explicit Limited(std::string name, common::Clock& clock = common::SystemClock());
  // A count not yet reported is logged here.
  ~Limited() = default;
  Limited(const Limited&) = delete;
  Limited& operator=(const Limited&) = delete;

  template <typename... Args>
  void Logf(Level level, Site site, const Args&... args) {
    if (Std().Enabled(level) &&
        (Std().Log().Unlimited() || site_.Admit(static_cast<int32_t>(level), site.location))) {
      Std().Logf(level, site, args...);
    }
  }
  template <typename... Args>
  void Debugf(Site site, const Args&... args) {
    Logf(Level::DEBUG, site, args...);
  }
  template <typename... Args>
  void Infof(Site site, const Args&... args) {
    Logf(Level::INFO, site, args...);
  }
  template <typename... Args>
  void Warnf(Site site, const Args&... args) {
    Logf(Level::WARN, site, args...);
  }
  template <typename... Args>
  void Errorf(Site site, const Args&... args) {
    Logf(Level::ERROR, site, args...);
  }

  // The budget of a new one; a count not yet reported is dropped.
  void Reset() { site_.Reset(); }

 private:
  // The count's line names the place of the first line left out, at the highest level of them.
  void report(const common::LimitedSite::LeftOut& leftOut);

  const std::string name_;
  common::LimitedSite site_;  // after name_, which its last report names
};

// The limited lines of sites named as they first log (a handler's site, a place in the WebRTC
// library's code): one Limited per name. Past kMaxSites names the rest share one, so names that
// outside input could vary never grow the set without bound.
class Lines {
 public:
  static constexpr size_t kMaxSites = 1024;

  Limited& Line(std::string_view site);
  // Every site as new (see Limited::Reset).
  void Reset();

 private:
  std::mutex mu_;  // guards: lines_; every task that logs at a named site meets here
  std::map<std::string, std::unique_ptr<Limited>, std::less<>> lines_;
  Limited others_{"other sites"};
};

// For tests (see Unlimited, capture.hpp): while on, every limited site logs every line.
void SetLimitsOff(bool off);

// The process's line of a site that no object owns. Never destroyed, so such a site may log
// until the process ends; a Capture (a test's) begins with every one of them as new.
Limited& Line(std::string_view site);
Lines& ProcessLines();

}  // namespace vesk::logs
