#include "kindrel/logs/capture.hpp"

#include "common/text.hpp"

namespace kindrel::logs {

Capture::Capture(Level level, bool on, common::Clock& clock)
    : CapturedLog(Std().Log(), static_cast<int32_t>(level), on, clock) {}

std::vector<std::string> Capture::Messages(std::string_view needle) const {
  return common::LinesWith(Lines(), needle, [](std::string_view line) {
    // "[TAG] yyyy/mm/dd hh:mm:ss message": the message follows the third space.
    size_t pos = 0;
    for (int i = 0; i < 3 && pos != std::string::npos; ++i) pos = line.find(' ', pos + 1);
    return pos == std::string::npos ? pos : pos + 1;
  });
}

}  // namespace kindrel::logs
