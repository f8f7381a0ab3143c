#pragma once
// A log site that the network can reach at any rate (a failing accept, a flood of connections,
// a burst of cloud messages). Within each interval the first line of the site is written and the
// rest only counted; the next line written after the interval carries the count of those left
// out, so a flood leaves one line per interval instead of filling the log.
// Thread-safe: all public methods.

#include <chrono>

#include "common/limited_site.hpp"
#include "kindrel/logs/logger.hpp"

namespace kindrel::logs {

inline constexpr auto kLimitedEvery = std::chrono::seconds(1);

class Limited {
 public:
  explicit Limited(common::Duration every = kLimitedEvery) : site_(1, every, 1) {}

  template <typename... Args>
  void Logf(Level level, std::string_view format, const Args&... args) {
    size_t skipped = 0;
    if (!site_.Admit(static_cast<int32_t>(level), {}, &skipped)) return;
    std::string message = common::Sprintf(format, args...);
    if (skipped > 0) message += common::Sprintf(" (%d more like this left out)", skipped);
    Std().Logf(level, "%s", message);
  }
  template <typename... Args>
  void Warnf(std::string_view format, const Args&... args) {
    Logf(Level::WARN, format, args...);
  }
  template <typename... Args>
  void Errorf(std::string_view format, const Args&... args) {
    Logf(Level::ERROR, format, args...);
  }

 private:
  common::LimitedSite site_;  // without a report: the next line written carries the count
};

}  // namespace kindrel::logs
