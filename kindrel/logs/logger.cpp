/*
 * Turns a levelled message into one prefixed line and hands it to the line log, which holds the
 * level, the on/off state and the output. Messages and the counts of left-out lines meet in write,
 * so both get the same tag and local time. The free functions act on one process-wide logger, and
 * one table of names serves both the level setter and the flag value.
 */
#include "kindrel/logs/logger.hpp"

#include <array>
#include <chrono>
#include <ctime>

namespace kindrel::logs {
namespace {

std::string_view Tag(Level level) {
  switch (level) {
    case Level::DEBUG:
      return "[DEBUG] ";
    case Level::INFO:
      return "[INFO] ";
    case Level::WARN:
      return "[WARN] ";
    default:
      return "[ERROR] ";
  }
}

std::string LocalDateTime() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  // Fills a struct of this call's own, so tasks that log at once share no buffer.
  localtime_r(&now, &local);
  char buf[64];
  // tm counts years from 1900 and months from 0: 126 and 11 print as 2026/12. The closing space
  // parts the time from the message.
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

constexpr std::array<std::pair<std::string_view, Level>, 5> kNames{{
    {"INFO", Level::INFO},
    {"DEBUG", Level::DEBUG},
    {"ERROR", Level::ERROR},
    {"FATAL", Level::FATAL},
    {"WARNING", Level::WARN},
}};

}  // namespace

Logger::Logger() = default;

void Logger::SetLevel(Level level) { log_.SetLevel(static_cast<int32_t>(level)); }

Level Logger::GetLevel() const { return static_cast<Level>(log_.Level()); }

void Logger::SetState(bool on) { log_.SetOn(on); }

bool Logger::State() const { return log_.On(); }

void Logger::SetWriter(common::Writer* out) { log_.SetOutput(out); }

common::Writer* Logger::GetWriter() const { return log_.Output(); }

void Logger::write(Level level, const std::string& message) {
  log_.WriteLine(std::string(Tag(level)) + LocalDateTime(), message);
}

// Goes straight to write rather than through Logf, so a count spends no site's budget.
void Logger::report(const common::LimitedSites::LeftOut& leftOut) {
  const auto level = static_cast<Level>(leftOut.level);
  // The level or the state may have changed since the lines were counted.
  if (!log_.Enabled(leftOut.level)) return;
  std::string_view file = leftOut.where.file_name();
  // Without a slash npos + 1 wraps to 0, so the whole name stays.
  file.remove_prefix(file.find_last_of('/') + 1);
  write(level, common::Sprintf("%s:%d: %d more lines like this left out", file,
                               leftOut.where.line(), leftOut.count));
}

Logger& Std() {
  static Logger* logger = new Logger();  // never destroyed: tasks may log during exit
  return *logger;
}

void SetLevel(std::string_view name) {
  Level level = Level::DEBUG;
  for (const auto& [text, value] : kNames) {
    if (text == name) level = value;
  }
  Std().SetLevel(level);
}

void SetLogsState(bool on) { Std().SetState(on); }

std::FILE* GetLoggerOutput() { return stdout; }

common::Status LogLevel::Set(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (const auto& entry : kNames) {
    if (entry.first == upper) {
      text_ = std::move(upper);
      return common::Ok();
    }
  }
  return common::Fail(common::Sprintf(
      "invalid log level: %s, must be one of: INFO, DEBUG, ERROR, WARNING, FATAL", text));
}

}  // namespace kindrel::logs
