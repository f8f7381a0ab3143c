#include "vesk/pkg/logs/capture.hpp"

#include "vesk/pkg/logs/limited.hpp"

namespace vesk::logs {

Capture::Capture(Level level) : previousOut_(Std().Output()), previousLevel_(Std().GetLevel()) {
  Std().SetOutput(this);
  Std().SetLevel(level);
  // What another test's lines spent of a site's budget is not this test's.
  ProcessLines().Reset();
}

Capture::~Capture() {
  Std().SetOutput(previousOut_);
  Std().SetLevel(previousLevel_);
}

std::vector<std::string> Capture::Messages(std::string_view needle) const {
  std::vector<std::string> out;
  for (const std::string& line : Lines()) {
    if (line.find(needle) == std::string::npos) continue;
    // "date time [LEVEL] file:line: message": the message follows the first ": " after "] ".
    size_t bracket = line.find("] ");
    size_t colon = bracket == std::string::npos ? std::string::npos : line.find(": ", bracket);
    out.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
  }
  return out;
}

Unlimited::Unlimited() { SetLimitsOff(true); }
Unlimited::~Unlimited() { SetLimitsOff(false); }

}  // namespace vesk::logs
