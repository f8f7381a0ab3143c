#pragma once
// Start-up glue of the log: where lines go, the level VESK_LOG_LEVEL sets, the cap it puts on
// remote level requests, and the dump of a failed run.
// Owned by start-up; the level setters are thread-safe (the level is atomic).

#include <memory>
#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "common/writer.hpp"
#include "vesk/internal/client/user/dataHandler/deps.hpp"
#include "vesk/pkg/logs/logger.hpp"

namespace vesk::core {

// The run's level control, handed to the user's log streamer as its level setter.
class LogLevels : public client::user::dataHandler::LevelSetter {};

// Sets the logger's level as asked.
class LoggerLevels final : public LogLevels {
 public:
  explicit LoggerLevels(logs::Logger& logger) : logger_(logger) {}
  void SetLevel(logs::Level level) override { logger_.SetLevel(level); }

 private:
  logs::Logger& logger_;
};

// A remote request may make the log more detailed than the environment's level, never less.
class levelCap final : public LogLevels {
 public:
  levelCap(logs::Logger& logger, logs::Level max) : logger_(logger), max_(max) {}
  void SetLevel(logs::Level requested) override;

 private:
  logs::Logger& logger_;
  logs::Level max_;
};

// Hands each write to every writer in turn; a failing writer stops the fan-out for that write.
class FanOutWriter final : public common::Writer {
 public:
  FanOutWriter(common::Writer& first, common::Writer& second) : first_(first), second_(second) {}
  common::Result<size_t> Write(std::string_view bytes) override;

 private:
  common::Writer& first_;
  common::Writer& second_;
};

struct LogSetup {
  std::unique_ptr<LogLevels> levels;
  bool fromEnvironment = false;
  std::optional<common::Error> err;
  std::unique_ptr<common::Writer> output;  // keeps the fan-out alive while the logger uses it
};

// The writers must outlive the logger's use of them.
LogSetup setupLogs(logs::Logger& logger, common::Writer& bufferWriter, common::Writer& errorWriter,
                   std::string_view levelText);

// Prints the log between "vesk: log of this run:" and "vesk: end of log" lines.
template <typename Source>
void dumpLogs(Source& source, common::Writer& out) {
  (void)out.Write("vesk: log of this run:\n");
  if (auto written = source.WriteTo(out); !written) {
    (void)out.Write(common::Sprintf("vesk: dump logs: %v\n", written.error()));
  }
  (void)out.Write("vesk: end of log\n");
}

}  // namespace vesk::core
