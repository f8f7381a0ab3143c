#pragma once
// Log levels: a higher value means fewer lines.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vesk::logs {

enum class Level : int32_t { DEBUG = 0, INFO = 1, WARN = 2, ERROR = 3 };

// The level's name for 0..3, "LEVEL(n)" for any other value.
std::string LevelName(Level level);
std::string FormatValue(Level level);

// Case-insensitive match of DEBUG, INFO, WARN, ERROR; blanks are not trimmed.
common::Result<Level> ParseLevel(std::string_view text);

}  // namespace vesk::logs
