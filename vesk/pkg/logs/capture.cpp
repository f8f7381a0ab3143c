#include "vesk/pkg/logs/capture.hpp"

#include "common/text.hpp"
#include "vesk/pkg/logs/limited.hpp"

namespace vesk::logs {

Capture::Capture(Level level) : CapturedLog(Std().Log(), static_cast<int32_t>(level)) {
  // What another test's lines spent of a site's budget is not this test's.
  ProcessLines().Reset();
}

std::vector<std::string> Capture::Messages(std::string_view needle) const {
  return common::LinesWith(Lines(), needle, [](std::string_view line) {
    // "date time [LEVEL] file:line: message": the message follows the first ": " after "] ".
    const size_t bracket = line.find("] ");
    const size_t colon =
        bracket == std::string::npos ? std::string::npos : line.find(": ", bracket);
    return colon == std::string::npos ? colon : colon + 2;
  });
}

Unlimited::Unlimited() { SetLimitsOff(true); }
Unlimited::~Unlimited() { SetLimitsOff(false); }

}  // namespace vesk::logs
