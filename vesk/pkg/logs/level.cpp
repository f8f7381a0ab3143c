/*
 * Converts log levels to names and back through one table whose index is the level's number, so
 * the table must keep the order of the enum.
 */
#include "vesk/pkg/logs/level.hpp"

#include <array>

#include "common/format.hpp"
#include "common/text.hpp"

namespace vesk::logs {
namespace {

constexpr std::array<std::string_view, 4> levelNames = {"DEBUG", "INFO", "WARN", "ERROR"};

}  // namespace

std::string LevelName(Level level) {
  auto v = static_cast<int32_t>(level);
  // Both bounds are needed because a Level can hold any int32_t: -1 gives "LEVEL(-1)".
  if (v >= 0 && v < static_cast<int32_t>(levelNames.size())) return std::string(levelNames[v]);
  return "LEVEL(" + std::to_string(v) + ")";
}

std::string FormatValue(Level level) { return LevelName(level); }

common::Result<Level> ParseLevel(std::string_view text) {
  for (size_t i = 0; i < levelNames.size(); ++i) {
    // "warn" matches index 2 and gives Level::WARN, while " warn" fails.
    if (common::EqualFold(text, levelNames[i])) return static_cast<Level>(i);
  }
  return common::Fail(common::Errorf("unknown log level %q", text));
}

}  // namespace vesk::logs
