#pragma once
// A log line that outside input can repeat at any rate (one failure per relay message). Within
// each second the first kLinesPerSecond lines of one site are logged and the rest only counted;
// when that second is over one line gives the count of those left out, at the highest level
// among them. A flood thus leaves a few
// lines a second instead of pushing everything else out of the log ring.
// Thread-safe: all public methods.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "common/clock.hpp"
#include "common/line_budget.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::logs {

inline constexpr size_t kLinesPerSecond = 5;

class Limited {
 public:
  // name begins the line of the count: "<name>: 12 more lines like this left out".
  explicit Limited(std::string name, common::Clock& clock = common::SystemClock());
  // A count not yet reported is logged here.
  ~Limited();
  Limited(const Limited&) = delete;
  Limited& operator=(const Limited&) = delete;

  template <typename... Args>
  void Logf(Level level, Site site, const Args&... args) {
    if (Std().Enabled(level) && admit(level)) Std().Logf(level, site, args...);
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

 private:
  bool admit(Level level);
  void report();

  const std::string name_;
  common::Clock& clock_;
  std::mutex mu_;  // guards: budget_, skippedLevel_, report_
  common::LineBudget budget_{kLinesPerSecond, std::chrono::seconds(1)};
  Level skippedLevel_ = Level::DEBUG;
  std::unique_ptr<common::Timer> report_;
};

}  // namespace vesk::logs
