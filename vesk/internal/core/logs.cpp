/*
 * Routes the logger to the buffer writer, and also to the error writer once a valid level text is
 * given; that level then caps later requests.
 */
#include "vesk/internal/core/logs.hpp"

#include <algorithm>

#include "common/format.hpp"

namespace vesk::core {

// More detailed levels compare lower: under a WARN cap, ERROR becomes WARN while DEBUG stays
// DEBUG.
void levelCap::SetLevel(logs::Level requested) { logger_.SetLevel(std::min(max_, requested)); }

common::Result<size_t> FanOutWriter::Write(std::string_view bytes) {
  auto first = first_.Write(bytes);
  if (!first) return first;
  return second_.Write(bytes);
}

LogSetup setupLogs(logs::Logger& logger, common::Writer& bufferWriter, common::Writer& errorWriter,
                   std::string_view levelText) {
  LogSetup setup;
  logger.SetOutput(&bufferWriter);
  setup.levels = std::make_unique<LoggerLevels>(logger);
  if (levelText.empty()) return setup;
  auto level = logs::ParseLevel(levelText);
  if (!level) {
    setup.err = common::Errorf("%s: %w", "VESK_LOG_LEVEL", level.error());
    return setup;
  }
  setup.output = std::make_unique<FanOutWriter>(bufferWriter, errorWriter);
  // The fan-out lives on the heap, so this pointer stays valid when setup is returned.
  logger.SetOutput(setup.output.get());
  logger.SetLevel(*level);
  setup.levels = std::make_unique<levelCap>(logger, *level);
  setup.fromEnvironment = true;
  return setup;
}

}  // namespace vesk::core
