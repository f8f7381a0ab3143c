#pragma once
// The version text and build stamp that the build writes into the program, shown by -v and by
// the user command that reports vesk's information.
// Thread-safe: constants.

#include <string>
#include <string_view>

namespace vesk::flag {

extern const std::string_view Version;
extern const std::string_view BuildDate;

struct BuildInfo {
  std::string version;
  std::string buildDate;
};

// Version and BuildDate, each "unknown" when the build left it empty.
BuildInfo Compile();

}  // namespace vesk::flag
