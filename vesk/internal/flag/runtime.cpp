#include "vesk/internal/flag/runtime.hpp"

// The build defines both; a build without them reports "unknown".
#ifndef VESK_VERSION
#define VESK_VERSION ""
#endif
#ifndef VESK_BUILD_DATE
#define VESK_BUILD_DATE ""
#endif

namespace vesk::flag {

const std::string_view Version = VESK_VERSION;
const std::string_view BuildDate = VESK_BUILD_DATE;

BuildInfo Compile() {
  auto orUnknown = [](std::string_view s) {
    return s.empty() ? std::string("unknown") : std::string(s);
  };
  return BuildInfo{orUnknown(Version), orUnknown(BuildDate)};
}

}  // namespace vesk::flag
