#pragma once
// The service's one levelled logger. It is silent until switched on; then every message is one
// line on standard output, "[INFO] 2026/12/15 18:19:21 message\n" (tag, local date and time,
// message, a line end unless the message has one), which the service host keeps as the service's
// log. The level and the on/off state are checked with one atomic load before the message is
// formatted (common/line_log.hpp), so a silent logger costs no formatting. A message is one line
// whatever it holds: control characters are escaped (\n, \r, \t, \xHH) and a message longer
// than kMaxMessageBytes is cut there, so a text from outside can neither forge a line nor fill the
// log in one line. Every site limits itself: the place in the code that logs writes at most 36
// lines in any 10 s, and then the count of those it left out as a line of its own,
// "client.cpp:62: N more lines like this left out" (the place, since the service's lines carry
// none), at the highest level among them; a site that needs another budget says so through
// Logf's SiteLimit (common/limited_sites.hpp). Formats use the placeholders of common/format.hpp
// (%v, %q, %d, ...). Thread-safe: any task may log at any time; lines never interleave.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/format.hpp"
#include "common/line_log.hpp"
#include "common/writer.hpp"

namespace kindrel::logs {

inline constexpr size_t kMaxMessageBytes = common::kMaxLogMessageBytes;

using Site = common::LogSite;
using common::SiteLimit;

// FATAL is never written, so it silences the logger.
enum class Level : int32_t { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3, FATAL = 4 };

class Logger {
 public:
  // Level INFO, off, standard output.
  Logger();

  template <typename... Args>
  void Logf(Level level, Site site, const Args&... args) {
    Logf(level, SiteLimit{}, site, args...);
  }
  template <typename... Args>
  void Logf(Level level, const SiteLimit& limit, Site site, const Args&... args) {
    if (!log_.Enabled(static_cast<int32_t>(level)) ||
        !log_.Admit(static_cast<int32_t>(level), site.location, limit)) {
      return;
    }
    write(level, common::Sprintf(site.format, args...));
  }

  void SetLevel(Level level);
  Level GetLevel() const;
  void SetState(bool on);
  bool State() const;
  // For tests: the sink of the lines; nullptr gives standard output back.
  void SetWriter(common::Writer* out);
  common::Writer* GetWriter() const;
  // The switches, the sites and the output, for a capture.
  common::LineLog& Log() { return log_; }

 private:
  void write(Level level, const std::string& message);
  void report(const common::LimitedSites::LeftOut& leftOut);

  common::FileWriter stdout_{stdout};
  common::LineLog log_{static_cast<int32_t>(Level::INFO), false, &stdout_, nullptr,
                       [this](const common::LimitedSites::LeftOut& leftOut) { report(leftOut); }};
};

// The process's logger, made on first use.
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

// Exact, case-sensitive names: "INFO", "DEBUG", "ERROR", "FATAL", "WARNING"; anything else sets
// DEBUG.
void SetLevel(std::string_view name);
void SetLogsState(bool on);
// Where the lines go: always standard output (the vesk launcher hands it to its children).
std::FILE* GetLoggerOutput();

// The text flag value of --log-level.
class LogLevel {
 public:
  LogLevel() = default;
  explicit LogLevel(std::string text) : text_(std::move(text)) {}

  // Upper-cases text and keeps it when it is one of the five names; otherwise fails with
  // "invalid log level: %s, must be one of: INFO, DEBUG, ERROR, WARNING, FATAL" and keeps the
  // previous value.
  common::Status Set(std::string_view text);
  const std::string& String() const { return text_; }
  std::string Type() const { return "string"; }

 private:
  std::string text_;
};

}  // namespace kindrel::logs
