#pragma once
// The process-wide levelled line logger. Every line is
// "YYYY-MM-DD hh:mm:ss.mmm [LEVEL] file.cpp:123: message\n", written to the output in one call
// under the line log's lock (common/line_log.hpp), so lines from different tasks never
// interleave. A disabled level costs one atomic load. Messages carry texts from outside (user
// commands, SDP, radio answers), so a line can neither be forged nor fill the log ring: a newline
// that ends the message is the line's own, other control characters are escaped (\n, \r, \t,
// \xHH), and a message longer than kMaxMessageBytes is cut there. Every site limits itself: the
// place in the code that logs writes at most 36 lines in any 10 s, and then the count of those
// it left out, "N more lines like this left out", at that place and at the highest level among
// them; a site that needs another budget says so through Logf's SiteLimit. Formats use the
// placeholders of common/format.hpp (%v, %q, %d, ...). Thread-safe: any task may log at any time.

#include <chrono>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

#include "common/format.hpp"
#include "common/line_log.hpp"
#include "common/writer.hpp"
#include "vesk/pkg/logs/level.hpp"

namespace vesk::logs {

inline constexpr size_t kMaxMessageBytes = common::kMaxLogMessageBytes;

// A format text with the place of the code that logged it: its site, which the logger limits
// (common/limited_sites.hpp).
using Site = common::LogSite;
using common::SiteLimit;

class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Level INFO, the system clock, output discarded.
  Logger();
  // now: the lines' time stamps; limits: the time of the sites' budgets.
  Logger(Level level, Clock now, common::Writer* out,
         common::Clock& limits = common::SystemClock());

  void SetLevel(Level level) { log_.SetLevel(static_cast<int32_t>(level)); }
  Level GetLevel() const { return static_cast<Level>(log_.Level()); }
  // The writer must outlive its use; nullptr discards.
  void SetOutput(common::Writer* out) { log_.SetOutput(out); }
  common::Writer* Output() { return log_.Output(); }
  // The switches and the output, for a capture and the tests' unlimited switch.
  common::LineLog& Log() { return log_; }

  bool Enabled(Level level) const { return log_.Enabled(static_cast<int32_t>(level)); }

  template <typename... Args>
  void Logf(Level level, Site site, const Args&... args) {
    Logf(level, SiteLimit{}, site, args...);
  }
  template <typename... Args>
  void Logf(Level level, const SiteLimit& limit, Site site, const Args&... args) {
    if (!Enabled(level) || !log_.Admit(static_cast<int32_t>(level), site.location, limit)) return;
    write(level, site.location, common::Sprintf(site.format, args...));
  }

 private:
  void write(Level level, const std::source_location& where, const std::string& message);
  void report(const common::LimitedSites::LeftOut& leftOut);

  Clock now_;
  common::LineLog log_;
};

// The one logger all of vesk logs through; it discards everything until start-up sets it up.
Logger& Std();

template <typename... Args>
void Debugf(Site site, const Args&... args) {
  Std().Logf(Level::DEBUG, site, args...);
}
template <typename... Args>
void Infof(Site site, const Args&... args) {
  Std().Logf(Level::INFO, site, args...);
}
template <typename... Args>
void Warnf(Site site, const Args&... args) {
  Std().Logf(Level::WARN, site, args...);
}
template <typename... Args>
void Errorf(Site site, const Args&... args) {
  Std().Logf(Level::ERROR, site, args...);
}

}  // namespace vesk::logs
