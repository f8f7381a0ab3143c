#include "vesk/pkg/logs/logger.hpp"

#include <ctime>

namespace vesk::logs {
namespace {

common::DiscardWriter discard;

std::string_view BaseName(const char* path) {
  if (path == nullptr || *path == '\0') return "???";
  std::string_view p(path);
  size_t slash = p.find_last_of('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

std::string Timestamp(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  // Milliseconds are cut, not rounded; floor keeps times before the epoch right too.
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t - secs).count();
  if (ms < 0) {
    secs -= std::chrono::seconds(1);
    ms += 1000;
  }
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm local{};
  localtime_r(&tt, &local);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(ms));
  return buf;
}

}  // namespace

Logger::Logger()
    : Logger(
          Level::INFO, [] { return std::chrono::system_clock::now(); }, nullptr) {}

Logger::Logger(Level level, Clock now, common::Writer* out, common::Clock& limits)
    : now_(std::move(now)),
      log_(
          static_cast<int32_t>(level), true, &discard, out,
          [this](const common::LimitedSites::LeftOut& leftOut) { report(leftOut); }, limits) {}

void Logger::write(Level level, const std::source_location& where, const std::string& message) {
  // A format that ends with its own newline means the line's end, which the log writes anyway.
  log_.WriteLine(common::Sprintf("%s [%s] %s:%d: ", Timestamp(now_()), LevelName(level),
                                 BaseName(where.file_name()), where.line()),
                 message);
}

void Logger::report(const common::LimitedSites::LeftOut& leftOut) {
  const auto level = static_cast<Level>(leftOut.level);
  if (!Enabled(level)) return;
  write(level, leftOut.where,
        leftOut.name.empty()
            ? common::Sprintf("%d more lines like this left out", leftOut.count)
            : common::Sprintf("%s: %d more lines like this left out", leftOut.name, leftOut.count));
}

Logger& Std() {
  // Never destroyed: threads that the program does not own (the WebRTC library's) may log
  // during exit, and a site's count may fall due then.
  static Logger* const logger = new Logger();
  return *logger;
}

}  // namespace vesk::logs
