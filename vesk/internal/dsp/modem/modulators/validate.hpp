#pragma once
// Checks shared by the modulators' constructors and setters.

#include <string_view>
#include <utility>

namespace vesk::dsp::modem::modulators {

// A finite rate above 0 unchanged; otherwise logged with the constructor's name and 48000.
double usableSampleRate(std::string_view constructor, double rateHz);
// (accepted, value): not finite is refused (logged); below 16 or above 4096 clamped (logged)
// and accepted; anything else accepted as it is, fraction included.
std::pair<bool, double> validTaps(double taps);

}  // namespace vesk::dsp::modem::modulators
