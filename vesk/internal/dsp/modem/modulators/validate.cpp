/*
 * Decides which sample rates and tap counts the modulators accept: a bad rate is replaced, a bad
 * tap count is refused or pulled into range, and each such case is logged.
 */
#include "vesk/internal/dsp/modem/modulators/validate.hpp"

#include <cmath>
#include <string>

#include "vesk/pkg/logs/logger.hpp"

namespace vesk::dsp::modem::modulators {

double usableSampleRate(std::string_view constructor, double rateHz) {
  if (std::isfinite(rateHz) && rateHz > 0) return rateHz;
  logs::Errorf("modulators:%s:sample rate %v is not usable, using %v", std::string(constructor),
               rateHz, 48000.0);
  return 48000;
}

std::pair<bool, double> validTaps(double taps) {
  // NaN fails both range comparisons below and would otherwise be returned as accepted.
  if (!std::isfinite(taps)) {
    logs::Errorf("modulators:validTaps:taps %v is not finite", taps);
    return {false, taps};
  }
  if (taps < 16 || taps > 4096) {
    const double clamped = taps < 16 ? 16 : 4096;
    logs::Errorf("modulators:validTaps:taps %v is out of range %v-%v, clamped to %v", taps, 16,
                 4096, clamped);
    return {true, clamped};
  }
  return {true, taps};
}

}  // namespace vesk::dsp::modem::modulators
